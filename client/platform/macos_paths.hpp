#pragma once

// Volume-stable path keys: one text per place in the file system, whatever
// spelling leads there (relative, dotted, through the system's own links),
// built from the identity of its volume and the normalised names below the
// volume's root. A place that does not exist yet has a key as long as its
// deepest existing ancestor is a folder. Keys begin with "macos-apfs-v1/";
// every failure is "unsafe_path".

#include <filesystem>
#include <string>

namespace zarnu::macos_paths {

// The key of a folder; the place, if it exists, must be a folder.
std::string directory_key(const std::filesystem::path& path);

// The key of a folder or a regular file.
std::string path_key(const std::filesystem::path& path);

}  // namespace zarnu::macos_paths
