#pragma once

// Stands in for what macOS tells of a node before a removal: the volume it
// lies on (statfs's f_fsid and mount point; a folder with a volume mounted on
// it is a mount point) and its immutable and append-only flags (st_flags'
// UF_IMMUTABLE, SF_IMMUTABLE, UF_APPEND, SF_APPEND). Here the mount is
// statx's mount id, which a bind mount of a folder of the same file system
// has its own of, and the flags are the inode flags of FS_IOC_GETFLAGS.

#include <cstdint>

namespace zarnu::host {

// The mount that the node at `path` (its last component not followed) lies
// on. 0 and the id, or the error number (ENOTSUP when the kernel does not
// tell mount ids).
int node_mount(const char* path, std::uint64_t& mount);

// Whether the node open at `descriptor` is immutable or append-only, so that
// it cannot be removed, nor, for a folder, its entries. 0 and the answer, or
// the error number; a file system without inode flags answers false.
int node_fixed(int descriptor, bool& fixed);

}  // namespace zarnu::host
