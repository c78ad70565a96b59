#pragma once

// The checks the private file layer makes again and again on the paths it is
// given and on the nodes those paths name.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zarnu::posix_files {

// The longest path text the layer accepts, and the deepest chain of folders
// it walks one descriptor at a time.
inline constexpr std::size_t path_text_bound = 4096;
inline constexpr std::size_t ancestry_bound = 128;

// The flags that open a folder without following a link in its last
// component, as every step of a walk from the root down does.
inline constexpr int walk_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// At most `path_text_bound` bytes and no NUL byte, which the system would
// take for the end of the path.
bool bounded_path_text(std::string_view text);

// Whether two statuses describe one node: the same inode of the same device.
inline bool same_node(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// Whether a status describes the node recorded earlier by its device and inode.
inline bool same_node(const struct stat& status, std::uint64_t device, std::uint64_t inode) {
    return static_cast<std::uint64_t>(status.st_dev) == device && static_cast<std::uint64_t>(status.st_ino) == inode;
}

// Whether two paths name one node, a link in either's last component taken
// as itself. A path that cannot be looked at names no node here.
bool same_entry(const std::filesystem::path& left, const std::filesystem::path& right);

// Whether every prefix of `folder`, from its root down, is a folder that is
// not a link. Looks only; follows nothing.
bool ordinary_ancestry(const std::filesystem::path& folder);

// Whether `path` names an existing folder and is not itself a link (folders
// above it are not looked at). What cannot be inspected is no such folder.
bool plain_folder(const std::filesystem::path& path);

}  // namespace zarnu::posix_files
