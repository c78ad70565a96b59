#pragma once

// Stands in for macOS's space preallocation (fcntl F_PREALLOCATE with
// F_ALLOCATEALL from the physical end of the file). Here the blocks of
// [0, length) are reserved with fallocate(FALLOC_FL_KEEP_SIZE), which never
// writes zeros and leaves the file's size alone, so a failed reservation leaves
// the size unchanged; posix_fallocate is not used because it falls back to
// writing zeros on file systems that cannot reserve. A volume that cannot
// reserve answers EOPNOTSUPP or ENOSYS. Either all of the range is reserved or
// the call fails; there is no short reservation as on macOS.

#include <cstdint>

namespace zarnu::host {

// 0, or -1 with errno set. One attempt through the fault seam; the caller
// repeats it on EINTR.
int reserve_file_space(int descriptor, std::uint64_t length);

}  // namespace zarnu::host
