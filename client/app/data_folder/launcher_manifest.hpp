#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/snapshot_manifest.hpp"

namespace zarnu {

// A launcher release descriptor ("zarnu-launcher-release"): a snapshot whose
// `executable` is the command-line entry, plus the contracts that bind the
// launcher to the native bootstrap that starts it.
struct LauncherManifest : SnapshotManifest {
    std::string gui_executable;
    // Helper program path to its role: "crash-handler", "maintenance" or "maintenance-gui".
    std::map<std::string, std::string> runtime_helpers;
    std::uint64_t runtime_lease_abi = 0;
    std::uint64_t staging_abi = 0;
    std::uint64_t console_interrupt_abi = 0;

    static LauncherManifest parse(const nlohmann::json& document);

    // The startup health record a launcher of this build writes, and whether a
    // record is exactly that record. Defined with the startup health contract.
    nlohmann::json startup_health(const nlohmann::json& attempt, std::uint64_t pid, std::string_view interface,
                                  bool console_interrupt) const;
    bool matches_startup_health(const nlohmann::json& record, const nlohmann::json& attempt, std::uint64_t pid,
                                std::string_view interface, bool console_interrupt) const;
};

// The repository target of this platform's launcher descriptor.
std::string launcher_manifest_target();

// The largest launcher descriptor a store takes in and reads back, in bytes.
inline constexpr std::uint64_t launcher_descriptor_limit = 524288;

// The largest launcher archive, packed or expanded, in bytes; a download
// receipt of an archive is held to the same bound.
inline constexpr std::uint64_t launcher_archive_limit = 1073741824;

}  // namespace zarnu
