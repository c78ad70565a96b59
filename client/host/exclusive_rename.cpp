/*
 * Forwards both operations, arguments in order, to the shared call table; its -1 result and errno
 * reach the caller unchanged, with no retry.
 */
#include "host/exclusive_rename.hpp"

#include "host/file_calls.hpp"

namespace zarnu::host {

int rename_exclusive(int from_directory, const char* from, int to_directory, const char* to) {
    return file_calls().rename_exclusive(from_directory, from, to_directory, to);
}

int exchange_entries(int left_directory, const char* left, int right_directory, const char* right) {
    return file_calls().exchange(left_directory, left, right_directory, right);
}

}  // namespace zarnu::host
