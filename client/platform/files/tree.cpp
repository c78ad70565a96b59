#include "platform/files/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "host/node_fixity.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_breach.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t removal_entry_bound = 250000;

std::string error_text(int error) { return "error " + std::to_string(error) + ", " + std::strerror(error); }

// The entry's own status; false when nothing is there.
bool own_status(const fs::path& path, struct stat& status) {
    const std::string text = path_utf8(path);
    if (::lstat(text.c_str(), &status) == 0) return true;
    const int error = errno;
    require(error == ENOENT, "file_read",
            "Cannot look at " + text + " (" + error_text(error) +
                "); make its folder accessible to you, or remove it as its owner, then try again");
    return false;
}

// A folder of the user's own that they could not empty or list is theirs to
// open up; one of another user stays as it is.
void open_owned_folder(const fs::path& path, const struct stat& status) {
    constexpr mode_t owner_all = S_IRWXU;
    if (status.st_uid != ::geteuid() || (status.st_mode & owner_all) == owner_all) return;
    const std::string text = path_utf8(path);
    if (host::file_calls().set_mode_at(AT_FDCWD, text.c_str(), (status.st_mode & 07777) | owner_all) != 0) {
        const int error = errno;
        throw Error("permissions", "Cannot make " + text + " writable to remove it (" + error_text(error) +
                                       "); remove it yourself, then try again");
    }
}

// The mount a node lies on; 0 when the system cannot tell, which then
// compares equal to any other it cannot tell.
std::uint64_t mount_of(const fs::path& path) {
    std::uint64_t mount = 0;
    return host::node_mount(path_utf8(path.empty() ? fs::path(".") : path).c_str(), mount) == 0 ? mount : 0;
}

// What is mounted inside a folder being removed is not the folder's: its
// files may be anyone's, and removing them is never this removal's business.
void refuse_other_volume(const fs::path& path) {
    const std::string text = path_utf8(path);
    throw Error("file_remove", "Cannot remove " + text +
                                   ": another file system is mounted there; unmount it (umount " + shell_word(path) +
                                   ") or move it out of the folder, then try again");
}

void require_same_volume(const fs::path& path) {
    if (mount_of(path) != mount_of(path.parent_path())) refuse_other_volume(path);
}

// A node that neither it nor, for a folder, its entries can be removed from.
void require_not_fixed(const fs::path& path, const struct stat& status) {
    if (S_ISLNK(status.st_mode) || S_ISSOCK(status.st_mode)) return;
    const std::string text = path_utf8(path);
    const int node = ::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (node < 0) return;
    bool fixed = false;
    const int error = host::node_fixed(node, fixed);
    ::close(node);
    if (error == 0 && fixed) {
        throw Error("file_remove", "Cannot remove " + text +
                                       ": it is immutable or append-only; clear that as an administrator (chattr -ia " +
                                       shell_word(path) + "), then try again");
    }
}

// Removes through the file layer's calls, deepest entries first, never
// following a link: a link is removed itself, not what it points to, and a
// folder of another file system is never entered.
void remove_recursively(const fs::path& path) {
    struct stat status{};
    if (!own_status(path, status)) return;
    if (S_ISDIR(status.st_mode)) {
        require_same_volume(path);
        open_owned_folder(path, status);
        for (const std::string& name : folder_names(path)) remove_recursively(path / name);
    }
    remove_entry(path);
}

// A folder this check opened, with the mode to give back should it refuse.
using OpenedFolders = std::vector<std::pair<fs::path, mode_t>>;

void check_removable(const fs::path& path, OpenedFolders& opened) {
    struct stat status{};
    if (!own_status(path, status)) return;
    require_same_volume(path);
    require_not_fixed(path, status);
    if (!S_ISDIR(status.st_mode)) return;
    const std::string text = path_utf8(path);
    if (status.st_uid == ::geteuid()) {
        if ((status.st_mode & S_IRWXU) != S_IRWXU) opened.emplace_back(path, status.st_mode & 07777);
        open_owned_folder(path, status);
    } else {
        if (::faccessat(AT_FDCWD, text.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
            const int error = errno;
            throw Error("file_remove", "Cannot remove " + text + " (" + error_text(error) +
                                           "): it belongs to another user; remove it as that user or as an "
                                           "administrator, then try again");
        }
    }
    for (const std::string& name : folder_names(path)) check_removable(path / name, opened);
}

}  // namespace

fs::path tree_root(const fs::path& root) {
    fs::path absolute = fs::absolute(root).lexically_normal();
    return absolute.has_filename() ? absolute : absolute.parent_path();
}

void walk_tree(const fs::path& root, std::uint64_t max_entries, const std::string& too_many, const TreeVisit& visit,
               const char* link_refusal) {
    std::uint64_t entries = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        require(++entries <= max_entries, "size_limit", too_many);
        if (link_refusal != nullptr) require(!entry.is_symlink(), "unsafe_path", link_refusal);
        // Manifests compare keys byte for byte with "/" between components.
        const std::string text = path_utf8(entry.path().lexically_relative(root));
        // Refuses unportable names and a link at the entry or any folder above it.
        safe_join(root, text, true);
        visit(entry, text);
    }
}

bool remove_entry(const fs::path& path) {
    const std::string text = path_utf8(path);
    std::error_code error;
    fs::file_status own = fs::symlink_status(path, error);
    if (own.type() == fs::file_type::not_found) return false;
    int removed = fs::is_directory(own) ? host::file_calls().remove_directory(AT_FDCWD, text.c_str())
                                        : host::file_calls().unlink(text.c_str());
    if (removed == 0) return true;
    const int failure = errno;
    require(failure == ENOENT, "file_remove", "Cannot remove " + text + removal_breach(path, failure));
    return false;
}

std::uint64_t tree_bytes(const fs::path& root, std::uint64_t max_entries) {
    fs::file_status status = fs::status(root);
    if (status.type() == fs::file_type::not_found) return 0;
    require(fs::is_directory(status) && !fs::is_symlink(fs::symlink_status(root)), "unsafe_path",
            "Expected a plain directory");

    std::uint64_t total = 0;
    walk_tree(root, max_entries, "Directory entry count exceeds bounds",
              [&](const fs::directory_entry& entry, const std::string&) {
                  fs::file_status own = entry.symlink_status();
                  require(!fs::is_symlink(own) && (fs::is_directory(own) || fs::is_regular_file(own)), "unsafe_path",
                          "Tree contains a link or special file");
                  if (fs::is_regular_file(own)) {
                      std::uint64_t size = entry.file_size();
                      require(size <= std::numeric_limits<std::uint64_t>::max() - total, "size_limit",
                              "Tree size overflowed");
                      total += size;
                  }
              });
    return total;
}

void remove_plain_tree(const fs::path& root) {
    fs::file_status status = fs::symlink_status(root);
    if (status.type() == fs::file_type::not_found) return;
    require(fs::is_directory(status), "unsafe_path", "Tree cleanup requires an ordinary directory");
    // Everything is checked before anything is deleted.
    tree_bytes(root, removal_entry_bound);
    remove_recursively(root);
    sync_directory(tree_root(root).parent_path());
}

std::vector<std::string> folder_names(const fs::path& folder) {
    const std::string text = path_utf8(folder);
    std::vector<std::string> names;
    if (host::file_calls().list_directory(AT_FDCWD, text.c_str(), &names) != 0) {
        const int error = errno;
        throw Error("file_read", "Cannot list the folder " + text + " (" + error_text(error) +
                                     "); make it readable to you, or remove it as its owner, then try again");
    }
    return names;
}

void remove_tree(const fs::path& path) { remove_recursively(path); }

void open_owned_folder(const fs::path& path) {
    struct stat status{};
    if (own_status(path, status) && S_ISDIR(status.st_mode)) open_owned_folder(path, status);
}

void require_removable_tree(const fs::path& path) {
    OpenedFolders opened;
    try {
        const fs::path parent = path.parent_path();
        struct stat folder{};
        if (own_status(parent, folder)) require_not_fixed(parent, folder);
        struct statvfs volume{};
        if (::statvfs(path_utf8(parent).c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
            throw Error("file_remove", "Cannot remove " + path_utf8(path) +
                                           ": it lies on a read-only file system; make that writable, then try again");
        }
        check_removable(path, opened);
    } catch (...) {
        // A refusal leaves every folder as it found it.
        for (auto at = opened.rbegin(); at != opened.rend(); ++at) {
            host::file_calls().set_mode_at(AT_FDCWD, path_utf8(at->first).c_str(), at->second);
        }
        throw;
    }
}

void clear_for_file(const fs::path& path) {
    struct stat status{};
    if (!own_status(path, status) || S_ISREG(status.st_mode)) return;
    remove_recursively(path);
}

bool remove_path_quietly(const fs::path& path) {
    try {
        remove_recursively(path);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace zarnu
