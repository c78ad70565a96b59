#pragma once

// Private folders, exclusive commits and folder exchange. Trees are built in a
// fresh private folder and moved into place in one step of the file system;
// before that step the operations prove that the names still designate the
// objects that the caller's verification looked at.

#include <filesystem>
#include <functional>

namespace zarnu {

// Makes a folder exist and be private (see posix_files::private_directory).
void private_directory(const std::filesystem::path& path);

// Creates a new, empty private folder below existing ordinary parents; the
// folder must not exist yet.
void private_directory_new(const std::filesystem::path& path);

// Moves a private file or folder to a destination that must not exist, in one
// rename, after running `verify` (may be empty) and proving the source did not
// change meanwhile. "already_installed" when the destination exists.
void commit_private_path_new(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const std::function<void()>& verify);

// Swaps two private folders on one volume in one rename, after running
// `verify` (may be empty) and proving neither they nor their private parents
// changed; both parents are flushed afterwards.
void exchange_private_directories(const std::filesystem::path& left, const std::filesystem::path& right,
                                  const std::function<void()>& verify);

}  // namespace zarnu
