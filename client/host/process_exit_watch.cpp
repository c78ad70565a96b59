#include "host/process_exit_watch.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zarnu::host {

int open_process_exit_watch(std::uint64_t pid, int& descriptor) {
    if (pid == 0 || pid > INT_MAX) return EINVAL;
    // pidfds are always close-on-exec.
    long result = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (result < 0) return errno;
    descriptor = static_cast<int>(result);
    return 0;
}

}  // namespace zarnu::host
