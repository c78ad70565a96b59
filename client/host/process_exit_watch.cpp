#include "host/process_exit_watch.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "host/process_table.hpp"

namespace zarnu::host {

int open_process_exit_watch(std::uint64_t pid, int& descriptor) {
    if (pid == 0 || pid > INT_MAX) return EINVAL;
    // pidfds are always close-on-exec.
    long result = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (result < 0) {
        int error = errno;
        // The kernel refuses a thread that does not lead its group with an
        // error that differs between versions; it is no process either way.
        std::uint64_t group = 0;
        if (error != ESRCH && read_thread_group(pid, group) == 0 && group != pid) return ESRCH;
        return error;
    }
    descriptor = static_cast<int>(result);
    return 0;
}

}  // namespace zarnu::host
