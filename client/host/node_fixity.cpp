/*
 * Asks the kernel for a node's mount and for its inode flags, returning error numbers and setting
 * the output only on success.
 */
#include "host/node_fixity.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

namespace zarnu::host {

int node_mount(const char* path, std::uint64_t& mount) {
    struct statx facts {};
    if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &facts) != 0) return errno;
    // statx may succeed without filling in a requested field; only the returned mask tells.
    if ((facts.stx_mask & STATX_MNT_ID) == 0) return ENOTSUP;
    mount = facts.stx_mnt_id;
    return 0;
}

int node_fixed(int descriptor, bool& fixed) {
    int flags = 0;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
        // Other errors are passed on, so that a failed query is not taken for a node without
        // flags.
        if (errno != ENOTTY && errno != ENOTSUP && errno != EINVAL) return errno;
        fixed = false;
        return 0;
    }
    fixed = (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    return 0;
}

}  // namespace zarnu::host
