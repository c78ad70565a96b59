#pragma once

// A platformed game ships the platform's executables in its own folder and
// names itself in `zarnu-platform.json` beside them. The file is read once
// per process; without it the process serves no platformed game.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

struct PlatformedGame {
    std::string game_id;
    std::string name;
    std::string build;
    std::string channel;              // "stable" unless the file names one
    std::filesystem::path directory;  // the folder of the running executable, absolute and normal
    std::filesystem::path executable;
    std::string crash_service;        // a plain https:// origin
    std::filesystem::path ca_bundle;  // empty unless the file names one
};

// The process-wide description; empty when no platform file lies beside the
// running executable. A failed first reading stores nothing, so the next
// call reads the file again; a stored answer never changes.
const std::optional<PlatformedGame>& platformed_game();

// The platformed game when its id is exactly `id`, else null.
const PlatformedGame* platformed_game(std::string_view id);

// The game's own folder below the per-user data root.
std::filesystem::path platformed_data_root(const PlatformedGame& game);

// Validates a parsed platform file found in `folder`.
PlatformedGame parse_platformed_game(const nlohmann::json& json, const std::filesystem::path& folder);

}  // namespace zarnu
