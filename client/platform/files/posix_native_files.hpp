#pragma once

// The file moves and removals and the temporary folder that the installer,
// the updaters and the maintenance runtime need in a form that differs per
// platform; this is the POSIX form.

#include <filesystem>

namespace zarnu::native_files {

// Moves a finished file or folder into place: renames `from` over `to`,
// replacing an existing `to` atomically, then flushes the folder the name
// left (first, so that after a power cut the entry never reappears under its
// old name once the new folder has lost it) and the folder it entered. The
// one durable move of the file layer: every caller that makes a file or a
// tree live by a rename goes through it.
// Throws "file_write" naming `from`, or "file_sync".
void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes one entry (a file, a link or an empty folder); true when it is gone.
// POSIX can always remove an entry in use, so the trash folder is not needed.
bool remove_or_trash(const std::filesystem::path& path, const std::filesystem::path& trash);

// Removes the path recursively at once, ignoring errors; nothing is deferred.
void remove_after_exit(const std::filesystem::path& path);

// The user's private temporary folder; the base is not used on POSIX.
std::filesystem::path temporary_directory(const std::filesystem::path& base);

}  // namespace zarnu::native_files
