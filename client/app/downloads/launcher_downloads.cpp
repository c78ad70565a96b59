/*
 * Removes receipts from the launcher store once they have served their purpose. retire works on
 * the receipts this keeper holds and throws at the first check that fails, before that receipt's
 * group is touched. reclaim_superseded works on a fresh scan of the store and skips the held ones.
 * Both hand the group found by the scan to reclaim_download_group, which does the removal.
 */
#include "app/downloads/launcher_downloads.hpp"

#include "app/data_folder/launcher_manifest.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/data_folder/launcher_store_entries.hpp"
#include "app/downloads/download_receipts.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"
#include "tuf/tuf_verification.hpp"

namespace zarnu {

namespace store = store_entries;

namespace {

[[noreturn]] void uncertain(const std::string& message) { throw Error("launcher_download_uncertain", message); }

// A descriptor receipt is matched by length alone here; retire compares the cached file's SHA-256
// afterwards. An archive receipt must agree with the manifest in reference, target, length and
// SHA-256. A receipt still in phase "prepared" has no authority, so holding one stops the
// retirement.
bool has_authority(const nlohmann::json& receipt, const nlohmann::json& reference, const std::string& descriptor,
                   const LauncherManifest& manifest) {
    if (receipt.at("phase") != "complete") return false;
    const auto& authorization = receipt.at("authorization");
    if (receipt.at("target") == launcher_manifest_target()) return authorization.at("length") == descriptor.size();
    const auto& hashes = authorization.at("hashes");
    return receipt.at("reference") == reference && receipt.at("target") == manifest.archive_target &&
           authorization.at("length") == manifest.archive_length && hashes.contains("sha256") &&
           hashes.at("sha256") == manifest.archive_sha256;
}

}  // namespace

void LauncherDownloads::retire(const nlohmann::json& reference) {
    const auto version = LauncherVersionReference::from_json(reference);
    const std::string& sha256 = version.manifest_sha256;
    const std::string descriptor =
        read_file(store::in_folder(root, store::manifests, sha256 + ".json"), launcher_descriptor_limit);
    const auto manifest = LauncherManifest::parse(parse_json(descriptor, launcher_descriptor_limit));
    // The stored file is named after its SHA-256, so hashing its bytes shows whether it still is
    // the descriptor the reference means.
    if (digest(descriptor, "sha256") != sha256 || version.build_id != manifest.build_id ||
        manifest.platform != native_platform())
        uncertain("Download retirement requires durable matching native manifest authority");
    for (const auto& [nonce, receipt] : receipts) {
        if (!has_authority(receipt, reference, descriptor, manifest))
            uncertain("Download retirement lost its immutable authority");
        const auto partial = store::in_folder(root, store::downloads, receipt.at("temporary").get<std::string>());
        // A partial file beside a complete receipt contradicts that receipt, so it is reported and
        // left in place.
        if (entry_exists(partial)) uncertain("A completed download temporary file reappeared");
        const auto target = store::in_folder(root, store::downloads, receipt.at("target").get<std::string>());
        verify_target_file(target, receipt.at("authorization"), nullptr);
        if (receipt.at("target") == launcher_manifest_target() && digest_file(target, "sha256") != sha256)
            uncertain("Descriptor cache differs from its durable manifest");
        const auto path = store::in_folder(root, store::download_intents, nonce + ".json");
        // The comparison is byte for byte: a file with the same JSON but different spacing is
        // refused too.
        if (read_file(path, download_receipt_limit) != receipt.dump())
            uncertain("Download receipt changed before retirement");
        // Scanned again for each receipt, because the previous pass removed a group and the folder
        // may have changed since. The scan also supplies the group's current files for the
        // removal.
        const auto groups = target_download_receipts(root);
        const auto group = groups.find(nonce);
        if (group == groups.end() || group->second.at("receipt") != receipt)
            uncertain("Download ownership changed before retirement");
        // The download is published and its partial file gone: a checkpoint
        // its run could not retire, and the temporaries of writes that a stop
        // cut short, serve nothing now and go with the receipt.
        reclaim_download_group(root, nonce, group->second);
    }
    // Reached only after each held receipt has passed and gone; a throw above leaves the map
    // uncleared.
    receipts.clear();
}

void LauncherDownloads::reclaim_superseded(const nlohmann::json& descriptor, const std::string& descriptor_sha256) {
    // Only these two keys are taken, since a valid receipt's authorization holds exactly them and
    // an extra key would make equal descriptions compare as different.
    const nlohmann::json authorization = {{"hashes", descriptor.at("hashes")}, {"length", descriptor.at("length")}};
    for (const auto& [nonce, group] : target_download_receipts(root)) {
        // A receipt held here belongs to the running staging, and retire still needs its file on
        // disk.
        if (receipts.contains(nonce)) continue;
        const auto& receipt = group.at("receipt");
        // Torn writes of a receipt whose creation never finished: no byte
        // of theirs ever moved.
        bool superseded = receipt.is_null();
        // The phase is not consulted, so a completed download is reclaimed like an interrupted one
        // once its authorization differs.
        if (!superseded && receipt.at("target") == launcher_manifest_target()) {
            superseded = receipt.at("authorization") != authorization;
        } else if (!superseded && !descriptor_sha256.empty()) {
            // An archive is resumed only for the release that names it.
            const auto release = LauncherVersionReference::from_json(receipt.at("reference"));
            // With an empty descriptor_sha256 this branch is not entered, and archive groups keep
            // superseded at false.
            superseded = release.manifest_sha256 != descriptor_sha256;
        }
        if (superseded) reclaim_download_group(root, nonce, group);
    }
}

std::string launcher_download_resume_scope(std::string_view target, const nlohmann::json& reference) {
    return target_download_resume_scope(target, reference);
}

std::map<std::string, nlohmann::json> launcher_download_receipts(const std::filesystem::path& folder) {
    return target_download_receipts(folder);
}

}  // namespace zarnu
