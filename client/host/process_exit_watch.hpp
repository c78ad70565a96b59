#pragma once

#include <cstdint>

namespace zarnu::host {

// Stands in for a kqueue with an EVFILT_PROC/NOTE_EXIT registration: a
// pidfd, opened close-on-exec, that polls readable (POLLIN) once the process
// has exited, zombies included. Unlike the one-shot kernel event it stays
// readable afterwards. Returns 0 and the descriptor, or the error number
// (ESRCH when the process is gone, or when the id names a thread of another
// process, which the native registration refuses as no process).
int open_process_exit_watch(std::uint64_t pid, int& descriptor);

}  // namespace zarnu::host
