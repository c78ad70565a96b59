#pragma once

// Why a node breaks the private rule, in words a user can act on: which
// node, what is wrong with it and what to run to put it right. The sentences
// of the private file layer add this to their own opening words, so that no
// refusal leaves the user to guess which file it meant.

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace zarnu {

// What a node is meant to be: a private folder (0700), a private file (no
// group or other bits), an operation's lock file (0600) or a native
// installation's lock file (0600 and empty).
enum class PrivateNode { folder, file, lock, empty_lock };

// ": PATH is a pipe, not a file; remove it, then try again", or "" when the
// status keeps the rule as far as type, owner, links, mode and size go.
std::string private_breach(const std::filesystem::path& path, const struct stat& status, PrivateNode node);

// "a folder", "a pipe", "a symbolic link", ... for the node's type.
std::string node_kind(mode_t mode);

// What stopped a removal of `path` with `error`, and what the user can do
// about it: " (error 16, Device or resource busy); it is a mount point ...".
std::string removal_breach(const std::filesystem::path& path, int error);

// The same for a node that could not be opened or looked at: its path, the
// error and what to do.
std::string unreachable_breach(const std::filesystem::path& path, int error);

// The same for a folder on the way to a private folder that could not be
// entered: a link or another kind of node in its place, or one closed to the user.
std::string ancestry_breach(const std::filesystem::path& path, int error);

// The path an open descriptor names, for a sentence; "an open file" when the
// system cannot tell.
std::filesystem::path descriptor_name(int descriptor);

// A path quoted for a shell command the user may copy.
std::string shell_word(const std::filesystem::path& path);

}  // namespace zarnu
