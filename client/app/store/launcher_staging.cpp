// LauncherStore::stage: the launcher release the repository publishes becomes
// the store's candidate while the running version stays untouched.
//
// Every step leaves something the next staging can take up, and only the last
// step changes the record:
// - downloads resume from their checkpoints, their receipts say what the
//   partial files belong to;
// - the descriptor is stored once, under its digest, and never rewritten;
// - the tree is extracted into staging/<nonce>, announced by an intent, and
//   reaches versions/ by one rename, so versions/ never holds half a tree;
// - a tree that reached versions/ before a crash is verified and adopted;
// - the record names the version only once all of it is in place.
// Before any cap is counted, the store keeps only what it names (see
// launcher_reclaim.cpp): whatever a killed, cancelled or failed staging
// left, and whatever else stands in the store's folders, goes unless the
// record, the release being staged or a download that can continue names
// it. A forced quit or a cancel never blocks the updates after it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <functional>
#include <utility>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/downloads/launcher_downloads.hpp"
#include "app/store/launcher_admission.hpp"
#include "app/store/launcher_capacity.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/posix_native_files.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf/tuf_verification.hpp"

namespace zarnu {
namespace fs = std::filesystem;

namespace {

// A new version folder is added only while versions/ holds fewer entries than
// this, so staging never takes it past eight; a folder already there is
// re-verified whatever the count.
constexpr std::size_t retained_versions = 8;

void tell(const StagingEvents& events, std::string_view phase, bool cancellable) {
    if (events) events(phase, cancellable);
}

nlohmann::json skipped(std::string_view reason) { return {{"skipped", reason}, {"staged", false}}; }

nlohmann::json already_current(const std::string& build_id) {
    return {{"already_current", true}, {"build_id", build_id}, {"staged", false}};
}

// The descriptor's authorized SHA-256. Without one an unattended check cannot
// compare the release with the installed versions, and treating it as new
// would stage a release that already failed again and again.
std::string authorized_sha256(const nlohmann::json& description) {
    const auto& hashes = description.at("hashes");
    const auto found = hashes.find("sha256");
    require(found != hashes.end() && found->is_string(), "content_mismatch",
            "Launcher descriptor is not authorized with a SHA-256 hash");
    return found->get<std::string>();
}

bool names_content(const std::optional<LauncherVersionReference>& reference, const std::string& sha256) {
    return reference && reference->manifest_sha256 == sha256;
}

std::size_t entry_count(const fs::path& folder) {
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++count;
    return count;
}

// One staging under the owner lock: the record as loaded and what the steps
// learn on the way.
struct Staging {
    LauncherStore& store;
    TufClient& tuf;
    ProgressCallback progress;
    const StagingEvents& events;
    LauncherStoreRecord record;
    LauncherDownloads downloads;
    // What the repository signs for the descriptor now, and its SHA-256 when
    // the signature names one.
    nlohmann::json descriptor_description;
    std::string descriptor_sha256;

    LauncherStoreLayout layout{store.launcher};

    std::optional<nlohmann::json> unattended_outcome();
    void require_preconditions();
    std::optional<StagedRelease> published_release(const nlohmann::json& description) const;
    void keep_only_what_is_named(const nlohmann::json& description);
    fs::path download(const std::string& target, const nlohmann::json& reference,
                      std::function<void(const DownloadAdmission&)> admission);
    std::string fetch_descriptor();
    LauncherManifest check_descriptor(const std::string& descriptor);
    std::optional<nlohmann::json> check_slots(const LauncherVersionReference& release,
                                              const LauncherManifest& manifest);
    void require_version_room(const fs::path& version, const LauncherManifest& manifest);
    fs::path fetch_archive(const nlohmann::json& reference, const LauncherManifest& manifest);
    void store_descriptor(const nlohmann::json& reference, const std::string& descriptor);
    void extract(const nlohmann::json& reference, const LauncherManifest& manifest, const fs::path& archive,
                 const fs::path& version);
    nlohmann::json activate(const nlohmann::json& reference);
};

// What an unattended check answers without staging, or nothing when it goes
// on as an explicit request would. Nothing is downloaded here.
std::optional<nlohmann::json> Staging::unattended_outcome() {
    if (!record.installed()) return skipped("not_installed");
    if (entry_exists(layout.cleanup())) return skipped("cleanup_pending");
    if (record.attempt) return skipped("startup_pending");
    nlohmann::json description;
    try {
        description = tuf.target(launcher_manifest_target());
    } catch (const Error& error) {
        if (error.code == "target_not_found") return skipped("not_published");
        throw;
    }
    const std::string published = authorized_sha256(description);
    if (names_content(record.active, published))
        return already_current(record.active->build_id);
    if (record.candidate) return skipped("candidate_pending");
    // A failure that names no version holds nothing back.
    if (names_content(record.failed_reference(), published)) return skipped("failed_before");
    return std::nullopt;
}

void Staging::require_preconditions() {
    require(!entry_exists(layout.cleanup()), "launcher_cleanup_pending",
            "Finish the recorded Zarnu cleanup before staging another update", {"self cleanup"});
    require(!record.attempt, "busy", "A launcher startup must finish before another update is staged");
    downloads.root = store.launcher;
}

// The release the repository signs now, as far as the store already holds
// its descriptor: the descriptor's finished download when it matches the
// signature, else the stored descriptor of the signed SHA-256. An extraction
// or a download of it that a stop interrupted is then kept for this staging
// to take up.
std::optional<StagedRelease> Staging::published_release(const nlohmann::json& description) const {
    std::string bytes;
    const fs::path cached = layout.download(launcher_manifest_target());
    try {
        verify_target_file(cached, description, nullptr);
        bytes = read_file(cached, launcher_descriptor_limit);
    } catch (const std::exception&) {
        bytes.clear();
    }
    const std::string sha256 = bytes.empty() ? descriptor_sha256 : digest(bytes, "sha256");
    if (!is_lower_hex(sha256, 64)) return std::nullopt;
    StagedRelease release{sha256, {}};
    try {
        if (bytes.empty()) bytes = read_file(layout.descriptor(sha256), launcher_descriptor_limit);
        release.archive_target =
            LauncherManifest::parse(parse_json(bytes, launcher_descriptor_limit)).archive_target;
    } catch (const std::exception&) {
        release.archive_target.clear();
    }
    return release;
}

// Whatever earlier runs left goes before the caps are counted; the receipt
// scan then finds only downloads it can account for. Downloads of releases
// the repository replaced can never be continued and go too.
void Staging::keep_only_what_is_named(const nlohmann::json& description) {
    store.reclaim(published_release(description));
    launcher_download_receipts(store.launcher);
    downloads.reclaim_superseded(description, descriptor_sha256);
}

// One target into downloads/ under its receipt. A failed attempt that kept
// nothing to resume takes its receipt along, so that a broken mirror cannot
// fill the receipt cap for good.
fs::path Staging::download(const std::string& target, const nlohmann::json& reference,
                           std::function<void(const DownloadAdmission&)> admission) {
    try {
        return tuf.download(target, layout.folder(store_entries::downloads), progress, downloads.observer(target, reference),
                            {launcher_download_resume_scope(target, reference), std::move(admission)});
    } catch (...) {
        downloads.release_unresumable();
        throw;
    }
}

// The descriptor's bytes, downloaded (or found current) and verified.
std::string Staging::fetch_descriptor() {
    const std::string target = launcher_manifest_target();
    tell(events, "verifying", true);
    const nlohmann::json description = tuf.target(target);
    const auto& hashes = description.at("hashes");
    const auto sha256 = hashes.find("sha256");
    descriptor_sha256 = sha256 != hashes.end() && sha256->is_string() ? sha256->get<std::string>() : "";
    descriptor_description = description;
    keep_only_what_is_named(description);
    require_launcher_capacity(store, 0);
    const std::uint64_t signed_length = length(description);
    require(signed_length <= launcher_descriptor_limit, "size_limit", "Launcher descriptor exceeds 512 KiB");
    const fs::path file = download(
        target, nullptr, [this, signed_length](const DownloadAdmission& admission) {
            admit_launcher_descriptor(store, signed_length, admission);
        });
    return read_file(file, launcher_descriptor_limit);
}

LauncherManifest Staging::check_descriptor(const std::string& descriptor) {
    auto manifest = LauncherManifest::parse(parse_json(descriptor, launcher_descriptor_limit));
    require(manifest.platform == native_platform(), "launcher_incompatible",
            "Launcher payload targets another native platform");
    const auto archive = tuf.target(manifest.archive_target);
    const auto& hashes = archive.at("hashes");
    const auto sha256 = hashes.find("sha256");
    require(archive.at("length") == manifest.archive_length && sha256 != hashes.end() &&
                *sha256 == manifest.archive_sha256,
            "content_mismatch", "Launcher archive is not authorized with its declared length/hash");
    return manifest;
}

// A build ID names one content for good. Returns the active build's answer
// when the release is the active version, else nothing.
std::optional<nlohmann::json> Staging::check_slots(const LauncherVersionReference& release,
                                                   const LauncherManifest& manifest) {
    for (const auto* held : {&record.active, &record.rollback, &record.candidate}) {
        if (!*held || (*held)->build_id != manifest.build_id) continue;
        require(**held == release, "launcher_build_conflict",
                "An installed launcher build ID has different signed content");
        if (held == &record.active) return already_current(manifest.build_id);
    }
    const auto& candidate = record.candidate;
    require(!candidate || *candidate == release, "launcher_pending",
            "Start the pending launcher candidate before staging a different build");
    return std::nullopt;
}

void Staging::require_version_room(const fs::path& version, const LauncherManifest& manifest) {
    require_path_room(store.root, version, manifest.longest_native_path());
    require(entry_count(layout.folder(store_entries::versions)) < retained_versions || entry_exists(version), "launcher_storage_full",
            "Retained launcher versions reached their bounded capacity");
    require_launcher_capacity(store, 0);
}

fs::path Staging::fetch_archive(const nlohmann::json& reference, const LauncherManifest& manifest) {
    tell(events, "downloading", true);
    const std::string& target = manifest.archive_target;
    return download(target, reference, [this, &manifest](const DownloadAdmission& admission) {
        admit_launcher_archive(store, manifest, admission);
    });
}

void Staging::store_descriptor(const nlohmann::json& reference, const std::string& descriptor) {
    const std::string sha256 = LauncherVersionReference::from_json(reference).manifest_sha256;
    const fs::path stored = layout.descriptor(sha256);
    if (entry_exists(stored)) {
        require(read_file(stored, launcher_descriptor_limit) == descriptor, "content_mismatch",
                "Immutable launcher descriptor changed");
    } else {
        atomic_create(stored, descriptor);
    }
    downloads.retire(reference);
}

void Staging::extract(const nlohmann::json& reference, const LauncherManifest& manifest, const fs::path& archive,
                      const fs::path& version) {
    tell(events, "staging", true);
    const std::string nonce = random_id();
    const fs::path folder = layout.staging_folder(nonce);
    const fs::path intent = layout.intent(nonce);
    // Written before the folder exists, so that no staging folder is ever
    // without a record of what it was meant to hold.
    const nlohmann::json announcement = {
        {"kind", "zarnu-launcher-staging"}, {"nonce", nonce}, {"reference", reference}, {"schema_version", 1}};
    atomic_create(intent, announcement.dump());
    extract_snapshot(manifest, archive, folder, progress, nullptr);
    native_files::rename_replace(folder, version);
    remove_durably(intent);
}

nlohmann::json Staging::activate(const nlohmann::json& reference) {
    tell(events, "activating", false);
    record.candidate = LauncherVersionReference::from_json(reference);
    record.failed_candidate.reset();
    store.save(record);
    // The result names the version it staged.
    auto result = LauncherVersionReference::from_json(reference).to_json();
    result["activated"] = false;
    result["staged"] = true;
    return result;
}

}  // namespace

nlohmann::json LauncherStore::stage(TufClient& tuf, ProgressCallback progress, const StagingEvents& events,
                                    bool automatic) {
    const auto lock = owner();
    Staging staging{*this, tuf, std::move(progress), events, load(), {}, {}, {}};
    if (automatic) {
        if (auto outcome = staging.unattended_outcome()) return *outcome;
    }
    staging.require_preconditions();

    const std::string descriptor = staging.fetch_descriptor();
    const LauncherManifest manifest = staging.check_descriptor(descriptor);
    const LauncherVersionReference release{manifest.build_id, digest(descriptor, "sha256")};
    const nlohmann::json reference = release.to_json();
    // Signed without a SHA-256, the descriptor's digest is known only now.
    if (staging.descriptor_sha256.empty())
        staging.downloads.reclaim_superseded(staging.descriptor_description, release.manifest_sha256);
    if (auto current = staging.check_slots(release, manifest)) {
        verify_snapshot_tree(manifest, payload(reference), staging.progress);
        staging.downloads.retire(reference);
        return *current;
    }

    const fs::path version = payload(reference);
    staging.require_version_room(version, manifest);
    const fs::path archive = staging.fetch_archive(reference, manifest);
    staging.store_descriptor(reference, descriptor);
    if (entry_exists(version)) {
        verify_snapshot_tree(manifest, version, staging.progress);
    } else {
        staging.extract(reference, manifest, archive, version);
    }
    return staging.activate(reference);
}

}  // namespace zarnu
