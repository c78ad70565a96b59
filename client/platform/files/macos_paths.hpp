#pragma once

// Volume-stable path keys: one text per place in the file system, whatever
// spelling leads there (relative, dotted, through the system's own links),
// built from the identity of its volume and the normalised names below the
// volume's root. A place that does not exist yet has a key as long as its
// deepest existing ancestor is a folder. Keys begin with "macos-apfs-v1/";
// every failure is "unsafe_path".

#include <filesystem>
#include <string>
#include <string_view>

namespace zarnu::macos_paths {

// The key of a folder; the place, if it exists, must be a folder.
std::string directory_key(const std::filesystem::path& path);

// The key of a folder or a regular file.
std::string path_key(const std::filesystem::path& path);

// Whether the place keyed `place_key` is the folder keyed `folder_key` or lies below it.
bool key_at_or_below(std::string_view place_key, std::string_view folder_key);

}  // namespace zarnu::macos_paths
