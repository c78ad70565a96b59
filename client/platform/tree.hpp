#pragma once

// Plain trees: folders the system made for itself, holding only folders and
// regular files with portable names. They are measured and removed without
// following links; anything else in them stops the operation first.

#include <cstdint>
#include <filesystem>

namespace zarnu {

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
