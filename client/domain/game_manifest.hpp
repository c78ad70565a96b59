#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/game_presentation.hpp"
#include "domain/snapshot_manifest.hpp"

namespace zarnu {

// The encrypted form of a game's snapshot archive and its 32-byte key.
struct EncryptedArchive {
    std::string format;  // decoder name, 1 to 80 bytes
    std::string artifact_target;
    std::string artifact_sha256;
    std::string key_target;
    std::string key_sha256;
    std::uint64_t artifact_length = 0;
};

// A patch that turns the full archive of an older build into this build.
struct DirectPatch {
    std::string format;
    std::string source_build_id;
    std::string source_target;
    std::string source_sha256;
    std::string artifact_target;
    std::string artifact_sha256;
    std::uint64_t source_length = 0;
    std::uint64_t artifact_length = 0;
};

// A game manifest: a snapshot manifest plus the game's identity and display,
// its SDK requirement, an optional encrypted archive and direct patches.
struct GameManifest : SnapshotManifest {
    std::string game_id;
    std::string display_name;
    std::string release_notes;
    GamePresentation presentation;
    bool sdk_required = false;
    std::vector<DirectPatch> patches;
    std::optional<EncryptedArchive> encrypted;

    static GameManifest parse(const nlohmann::json& document);
};

}  // namespace zarnu
