#pragma once

// An installed game in a data folder as the platform's other executables
// leave it, for the direct game start: its record under `games/`, its active
// version folder holding `program` as the game's program, and the verified
// manifest the record names under `verified-manifests/`.

#include <filesystem>
#include <string>

namespace zarnu::testing {

// Returns the installed program's path.
std::filesystem::path install_game(const std::filesystem::path& data, const std::string& game_id,
                                   const std::filesystem::path& program);

}  // namespace zarnu::testing
