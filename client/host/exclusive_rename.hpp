#pragma once

// Stands in for macOS's renamex_np(RENAME_EXCL) and renameatx_np(RENAME_SWAP):
// here renameat2 with RENAME_NOREPLACE and RENAME_EXCHANGE. Both go through the
// fault seam. A file system that cannot do either answers EINVAL (macOS:
// ENOTSUP); a destination on another volume answers EXDEV on both.

namespace zarnu::host {

// Moves from_directory/from to to_directory/to unless the destination exists
// (EEXIST). 0, or -1 with errno set.
int rename_exclusive(int from_directory, const char* from, int to_directory, const char* to);

// Swaps two existing entries in one step. 0, or -1 with errno set.
int exchange_entries(int left_directory, const char* left, int right_directory, const char* right);

}  // namespace zarnu::host
