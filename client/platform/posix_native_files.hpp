#pragma once

// File removals and the temporary folder that the installer and the
// maintenance runtime need in a form that differs per platform; this is the
// POSIX form. Moves into place are `move_into_place` (platform/files.hpp).

#include <filesystem>

namespace zarnu::native_files {

// Removes one entry (a file, a link or an empty folder); true when it is gone.
// POSIX can always remove an entry in use, so the trash folder is not needed.
bool remove_or_trash(const std::filesystem::path& path, const std::filesystem::path& trash);

// Removes the path recursively at once, ignoring errors; nothing is deferred.
void remove_after_exit(const std::filesystem::path& path);

// The user's private temporary folder; the base is not used on POSIX.
std::filesystem::path temporary_directory(const std::filesystem::path& base);

}  // namespace zarnu::native_files
