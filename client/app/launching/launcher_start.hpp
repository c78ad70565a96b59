#pragma once

// What the bootstrap's launch logic needs to start a launcher version: its
// command line, its entry program, the GUI start marker that counts starts
// which never confirmed themselves, the cleared startup variables and the
// list of versions to try.
//
// Only `confirm_launcher_start` is meant for the platform's executables (a
// launcher that came up calls it); the rest serves the bootstrap alone.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/store/launcher_store.hpp"

namespace zarnu {

// "--data-dir", the data folder absolute and lexically normal, then the
// forwarded arguments unchanged.
std::vector<std::string> launcher_arguments(const std::filesystem::path& data_root,
                                            std::vector<std::string> arguments);

// The version's command-line entry for the interface "cli", its window entry
// for any other, once its size matches the descriptor's inventory.
std::filesystem::path present_entry(const LauncherStore& store, const nlohmann::json& reference,
                                    const LauncherManifest& manifest, std::string_view interface);

// DATA/launcher/start-attempt.json.
std::filesystem::path start_marker(const std::filesystem::path& data_root);

// Counts a direct GUI start of a version. Best effort: a marker that cannot
// be written only leaves the attempt uncounted, it never stops the start.
void mark_start(const std::filesystem::path& data_root, std::string_view manifest_sha256,
                std::int32_t attempts) noexcept;

// Clears the count of unconfirmed starts; a missing marker is fine.
void confirm_launcher_start(const std::filesystem::path& data_root) noexcept;

// The five variables that carry a candidate's startup authority, each empty,
// as overrides for a directly started launcher.
std::map<std::string, std::string> cleared_startup_environment();

// Adds a launcher reference to the versions to try, once per identity; a
// value that is no object (an empty slot of the store's record) adds nothing.
void add_candidate(std::vector<nlohmann::json>& candidates, const nlohmann::json& reference);

}  // namespace zarnu
