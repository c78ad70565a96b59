#include "platform/files/entry_presence.hpp"

#include <sys/stat.h>

#include <system_error>

namespace zarnu {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path, UnreadableEntry unreadable) {
    if (unreadable == UnreadableEntry::raise) return fs::symlink_status(path).type() != fs::file_type::not_found;
    // An unreadable status comes back as file_type::none, which is not absence.
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

bool exists_following_links(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace zarnu
