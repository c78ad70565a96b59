/*
 * Answers yes-or-no questions about paths from their text or from the nodes they name, reporting a
 * failed look as false instead of throwing.
 */
#include "platform/paths/path_checks.hpp"

#include <string>
#include <system_error>

#include "platform/paths/paths.hpp"

namespace zarnu::posix_files {

namespace fs = std::filesystem;

bool bounded_path_text(std::string_view text) {
    return text.size() <= path_text_bound && text.find('\0') == std::string_view::npos;
}

bool same_entry(const fs::path& left, const fs::path& right) {
    struct stat left_status{};
    struct stat right_status{};
    return ::lstat(path_utf8(left).c_str(), &left_status) == 0 &&
           ::lstat(path_utf8(right).c_str(), &right_status) == 0 && same_node(left_status, right_status);
}

bool ordinary_ancestry(const fs::path& folder) {
    fs::path prefix = folder.root_path();
    struct stat status{};
    if (::lstat(path_utf8(prefix).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    for (const fs::path& component : folder.relative_path()) {
        // A trailing separator, as in "/a/b/", yields an empty last component; appending it would
        // make lstat follow a link there.
        if (component.empty()) continue;
        prefix /= component;
        if (::lstat(path_utf8(prefix).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    }
    return true;
}

bool plain_folder(const fs::path& path) {
    std::error_code error;
    // `status` follows links, so a link to a folder passes the first test and only
    // `symlink_status` tells it apart.
    return fs::is_directory(fs::status(path, error)) && !fs::is_symlink(fs::symlink_status(path, error));
}

}  // namespace zarnu::posix_files
