/*
 * Lays out an installed game in dependency order: the program is copied first because the manifest
 * states its size, and the manifest is finished before the record because the record names it by
 * digest.
 */
#include "installed_game.hpp"

#include <nlohmann/json.hpp>

#include "domain/crypto.hpp"
#include "package_documents.hpp"
#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

fs::path install_game(const fs::path& data, const std::string& game_id, const fs::path& program) {
    const std::string executable = "game/bin/" + game_id;
    // The folder name "v1" must equal the active version written in the record below.
    const fs::path installed = data / "games" / game_id / "versions" / "v1" / executable;
    fs::create_directories(installed.parent_path());
    fs::copy_file(program, installed, fs::copy_options::overwrite_existing);
    // The copy takes over the source's mode; replacing it with 0700 makes the program executable
    // whatever the source had.
    fs::permissions(installed, fs::perms::owner_all, fs::perm_options::replace);

    auto manifest = snapshot_document({{executable, fs::file_size(installed), 493}}, executable);
    manifest["minimum_launcher"] = 1;
    manifest["game_id"] = game_id;
    manifest["display_name"] = game_id;
    manifest["platform"] = "macos-aarch64";
    manifest = reparsed(manifest);
    // Stored under the digest of its compact form, as the platform stores it.
    const std::string reference = digest(manifest.dump(), "sha256");
    fs::create_directories(data / "verified-manifests");
    write_text(data / "verified-manifests" / ("application-" + reference + ".json"), manifest.dump());

    const nlohmann::json record = {{"schema_version", 1},
                                   {"installed", true},
                                   {"game_id", game_id},
                                   {"active", {{"version", "v1"}, {"manifest_ref", reference}}}};
    write_text(data / "games" / game_id / "record.json", record.dump());
    return installed;
}

}  // namespace zarnu::testing
