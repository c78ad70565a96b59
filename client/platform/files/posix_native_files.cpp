/*
 * Moves finished files into place by rename and folder flush, and passes removals and the
 * temporary folder on to shared helpers.
 */
#include "platform/files/posix_native_files.hpp"

#include <string>

#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "host/temporary_folder.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu::native_files {

namespace fs = std::filesystem;

void rename_replace(const fs::path& from, const fs::path& to) {
    const std::string from_text = path_utf8(from);
    require(host::file_calls().rename(from_text.c_str(), path_utf8(to).c_str()) == 0, "file_write",
            "Cannot move " + from_text + " into place");
    // Made absolute first because a bare name such as x.tmp has an empty parent. Moving /d/x.tmp
    // to /d/x gives /d twice, so one flush covers both names.
    const fs::path left = fs::absolute(from).parent_path().lexically_normal();
    const fs::path entered = fs::absolute(to).parent_path().lexically_normal();
    if (left != entered) sync_directory(left);
    sync_directory(entered);
}

bool remove_or_trash(const fs::path& path, const fs::path&) {
    // False only means already missing; a failed removal throws.
    remove_entry(path);
    return true;
}

void remove_after_exit(const fs::path& path) { remove_path_quietly(path); }

fs::path temporary_directory(const fs::path&) { return host::user_temporary_directory(); }

}  // namespace zarnu::native_files
