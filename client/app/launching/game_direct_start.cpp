#include "app/launching/game_direct_start.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "app/data_folder/data_folder_layout.hpp"
#include "app/launching/platformed.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/game_manifest.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/child_process.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t record_limit = 524288;
constexpr std::uint64_t manifest_limit = 4194304;

nlohmann::json read_json(const fs::path& path, std::uint64_t limit) {
    return parse_json(read_file(path, limit), limit);
}

InstalledGame platformed_program(const PlatformedGame& game) {
    std::error_code unknown;
    require(fs::status(game.executable, unknown).type() == fs::file_type::regular, "missing_file",
            "The game's program is missing");
    return {game.executable, game.directory, game.build};
}

// The manifest is stored under the digest of its compact form, the form every
// write of the platform produces, so white space and key order in the file
// may differ while every value must not.
GameManifest verified_manifest(const fs::path& root, const std::string& reference) {
    require(reference.size() == 64, "invalid_state", "Installed manifest reference is malformed");
    validate_identifier(reference);
    const auto document =
        read_json(root / data_entries::verified_manifests / ("application-" + reference + ".json"), manifest_limit);
    require(digest(document.dump(), "sha256") == reference, "content_mismatch", "The stored game manifest changed");
    return GameManifest::parse(document);
}

// The record belongs to the platform's other executables; a field that is
// missing or of another type is left to the JSON library's own exception.
GameManifest active_manifest(const fs::path& root, const nlohmann::json& active) {
    const auto reference = active.find("manifest_ref");
    if (reference != active.end()) return verified_manifest(root, reference->get_ref<const std::string&>());
    return GameManifest::parse(active.at("manifest"));
}

}  // namespace

InstalledGame locate_installed_game(const fs::path& data_root, std::string_view game_id) {
    validate_identifier(game_id);
    if (const PlatformedGame* game = platformed_game(game_id)) return platformed_program(*game);

    const std::string game(game_id);
    const fs::path root = fs::absolute(data_root).lexically_normal();
    const auto record = read_json(root / data_entries::games / game / "record.json", record_limit);
    const bool installed = record.at("installed").get<bool>();
    const auto& recorded_id = record.at("game_id").get_ref<const std::string&>();
    require(installed && recorded_id == game, "not_installed", "The game is not installed");
    const auto& active = record.at("active");
    const auto& version = active.at("version").get_ref<const std::string&>();
    validate_identifier(version);

    const GameManifest manifest = active_manifest(root, active);
    require(manifest.platform == native_platform(), "platform_mismatch",
            "Installed game build is for another platform");

    InstalledGame located;
    located.directory =
        safe_join(root, std::string(data_entries::games) + "/" + game + "/versions/" + version, true);
    located.program = safe_join(located.directory, manifest.executable, true);
    located.build = manifest.build_id;

    // Size only: a start must not wait for a whole build to be hashed.
    std::error_code unreadable;
    const auto size = fs::file_size(located.program, unreadable);
    const auto listed = manifest.files.find(manifest.executable);
    require(!unreadable && listed != manifest.files.end() && listed->second.length == size, "content_mismatch",
            "The game's program is missing or changed");
    return located;
}

void start_installed_game(const fs::path& data_root, std::string_view game_id, bool replace) {
    const InstalledGame game = locate_installed_game(data_root, game_id);
    // The game runs as the player's own program would: its inherited
    // environment untouched, loader variables included.
    if (replace) exec_process(game.program, {}, game.directory, {});
    ChildProcess detached({.executable = game.program, .directory = game.directory, .group = ChildGroup::own});
    // Destroying the handle never signals the child: the game runs on unwatched.
}

bool local_storage_failure(std::string_view code) {
    return code == "file_sync" || code == "file_write" || code == "permissions" || code == "journal_write" ||
           code == "insufficient_space";
}

}  // namespace zarnu
