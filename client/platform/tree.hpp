#pragma once

// Plain trees: folders the system made for itself, holding only folders and
// regular files with portable names. They are measured and removed without
// following links; anything else in them stops the operation first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zarnu {

// The root as an absolute path without a trailing separator, so that climbing
// from a file below it meets it exactly and its parent is a real folder.
std::filesystem::path tree_root(const std::filesystem::path& root);

// Walks the tree below root without following links and hands every entry,
// folders included, to `visit` with its text relative to root. Before that
// each entry counts against max_entries ("size_limit" with `too_many`) and its
// text must be a portable managed path with no link on the way ("unsafe_path").
// With `link_refusal` a link itself is refused with that sentence before its
// name is looked at.
using TreeVisit = std::function<void(const std::filesystem::directory_entry&, const std::string&)>;
void walk_tree(const std::filesystem::path& root, std::uint64_t max_entries, const std::string& too_many,
               const TreeVisit& visit, const char* link_refusal = nullptr);

// Total bytes of the regular files below root; 0 when root does not exist.
// More than max_entries entries fail "size_limit".
std::uint64_t tree_bytes(const std::filesystem::path& root, std::uint64_t max_entries);

// Checks the whole tree, then removes it and flushes its parent. A missing
// root is no error.
void remove_plain_tree(const std::filesystem::path& root);

// Removes one file, link or empty folder, never following a link; true when
// something was removed, false when nothing was there. Throws "file_remove"
// naming the path.
bool remove_entry(const std::filesystem::path& path);

// Best-effort recursive removal: true when nothing went wrong (a missing path
// included). Never throws.
bool remove_path_quietly(const std::filesystem::path& path);

}  // namespace zarnu
