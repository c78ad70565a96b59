#pragma once

// Starting an installed game without any launcher version: the bootstrap's
// last resort when no version of the launcher can run. What starts is a
// platformed game's own program, or the program of the data folder's active
// build once it matches the verified manifest that the game's record names.

#include <filesystem>
#include <string>
#include <string_view>

namespace zarnu {

struct InstalledGame {
    std::filesystem::path program;
    std::filesystem::path directory;  // the game's working folder
    std::string build;
};

// Reads only; refuses whatever does not match and repairs nothing.
InstalledGame locate_installed_game(const std::filesystem::path& data_root, std::string_view game_id);

// With `replace` the process becomes the game and the call returns only by
// throwing; otherwise the game runs on as a detached child, unwatched.
void start_installed_game(const std::filesystem::path& data_root, std::string_view game_id, bool replace);

// Whether an error code tells of local storage that failed (a write, a
// flush, room or permissions) rather than of the data it held.
bool local_storage_failure(std::string_view code);

}  // namespace zarnu
