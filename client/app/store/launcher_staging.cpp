// LauncherStore::stage: the launcher release the repository publishes becomes
// the store's candidate while the running version stays untouched.
//
// Every step leaves something the next staging can take up, and only the last
// step changes the record:
// - downloads resume from their checkpoints, their receipts say what the
//   partial files belong to; those of a release the repository replaced
//   before they finished are removed, since nothing can continue them;
// - the descriptor is stored once, under its digest, and never rewritten;
// - the tree is extracted into staging/<nonce>, announced by an intent, and
//   reaches versions/ by one rename, so versions/ never holds half a tree;
// - a tree that reached versions/ before a crash is verified and adopted;
// - the record names the version only once all of it is in place.
// A staging that was killed or cancelled during its extraction leaves its
// intent and its staging folder. The owner lock proves that no staging of this
// store is running, so the next staging removes what those intents name
// before it counts the store's caps: a forced quit or a cancel never blocks
// the updates after it. What it cannot recognise stays and counts.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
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
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/files.hpp"
#include "platform/files/posix_native_files.hpp"
#include "platform/files/tree.hpp"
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

bool names_content(const nlohmann::json& reference, const std::string& sha256) {
    return reference.is_object() && LauncherVersionReference::named_digest(reference) == sha256;
}

constexpr std::uint64_t intent_limit = 4096;

bool nonce_text(std::string_view text) { return is_lower_hex(text, 32); }

// The temporary of an intent NONCE.json whose write was cut short. Its staging
// folder never existed, since the folder is made only once the intent is in place.
bool intent_temporary(std::string_view name) {
    const std::string_view nonce = name.substr(0, 32);
    return nonce_text(nonce) && is_write_temporary(name, std::string(nonce) + ".json");
}

// The nonce of a complete staging intent called `name`, or nothing when the
// file is not one this system wrote.
std::optional<std::string> intent_nonce(const fs::directory_entry& entry) {
    const std::string name = path_utf8(entry.path().filename());
    if (name.size() != 37 || !name.ends_with(".json") || !nonce_text(name.substr(0, 32))) return std::nullopt;
    if (entry.is_symlink() || !entry.is_regular_file()) return std::nullopt;
    try {
        const auto intent = parse_json(read_file(entry.path(), intent_limit), intent_limit);
        const std::string nonce = name.substr(0, 32);
        if (intent.size() != 4 || intent.at("kind") != "zarnu-launcher-staging" || intent.at("nonce") != nonce ||
            intent.at("schema_version") != 1 || !intent.at("reference").is_object())
            return std::nullopt;
        return nonce;
    } catch (const std::exception&) {
        return std::nullopt;
    }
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

    fs::path in_store(const std::string& relative) const { return safe_join(store.launcher, relative, true); }

    std::optional<nlohmann::json> unattended_outcome();
    void require_preconditions();
    void clear_abandoned_extractions();
    fs::path download(const std::string& target, const nlohmann::json& reference,
                      std::function<void(const DownloadAdmission&)> admission);
    std::string fetch_descriptor();
    LauncherManifest check_descriptor(const std::string& descriptor);
    std::optional<nlohmann::json> check_slots(const nlohmann::json& reference, const LauncherManifest& manifest);
    void retire_unused_versions(const nlohmann::json& reference, const LauncherManifest& manifest);
    void drop_archive_of(const fs::path& descriptor, const LauncherManifest& manifest);
    void remove_version_orphans(const std::string& folder, const std::set<std::string>& kept,
                                const std::function<void(const fs::path&)>& before);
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
    if (entry_exists(in_store("cleanup.json"))) return skipped("cleanup_pending");
    if (!record.attempt.is_null()) return skipped("startup_pending");
    nlohmann::json description;
    try {
        description = tuf.target(launcher_manifest_target());
    } catch (const Error& error) {
        if (error.code == "target_not_found") return skipped("not_published");
        throw;
    }
    const std::string published = authorized_sha256(description);
    if (names_content(record.active, published))
        return already_current(LauncherVersionReference::from_json(record.active).build_id);
    if (!record.candidate.is_null()) return skipped("candidate_pending");
    // A failure that names no version holds nothing back.
    if (names_content(record.failed_reference(), published)) return skipped("failed_before");
    return std::nullopt;
}

void Staging::require_preconditions() {
    require(!entry_exists(in_store("cleanup.json")), "launcher_cleanup_pending",
            "Finish the recorded Zarnu cleanup before staging another update", {"self cleanup"});
    require(record.attempt.is_null(), "busy", "A launcher startup must finish before another update is staged");
    // Only its refusals matter: a receipt or partial download nobody can
    // account for stops the staging before anything is looked up.
    launcher_download_receipts(store.launcher);
    downloads.root = store.launcher;
    clear_abandoned_extractions();
    // Every start of a staged version leaves its health record and lease
    // acknowledgement; they would fill their caps one update at a time.
    store.reclaim_ended_attempts();
}

// Each folder goes before its intent, so that an interrupted clean-up still
// leaves the intent that names what is left of it.
void Staging::clear_abandoned_extractions() {
    const fs::path intents = in_store("intents");
    bool removed = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(intents)) {
        if (intent_temporary(path_utf8(entry.path().filename())) && entry.is_regular_file() && !entry.is_symlink()) {
            removed = remove_entry(entry.path()) || removed;
            continue;
        }
        const auto nonce = intent_nonce(entry);
        if (!nonce) continue;
        try {
            remove_plain_tree(in_store("staging/" + *nonce));
        } catch (const Error&) {
            // A folder holding what extraction never writes is preserved.
            continue;
        }
        removed = remove_entry(entry.path()) || removed;
    }
    if (removed) sync_directory(intents);
}

// One target into downloads/ under its receipt. A failed attempt that kept
// nothing to resume takes its receipt along, so that a broken mirror cannot
// fill the receipt cap for good.
fs::path Staging::download(const std::string& target, const nlohmann::json& reference,
                           std::function<void(const DownloadAdmission&)> admission) {
    try {
        return tuf.download(target, in_store("downloads"), progress, downloads.observer(target, reference),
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
    require_launcher_capacity(store, 0);
    const nlohmann::json description = tuf.target(target);
    const std::uint64_t signed_length = length(description);
    require(signed_length <= launcher_descriptor_limit, "size_limit", "Launcher descriptor exceeds 512 KiB");
    // Downloads of releases that were replaced before they finished can never
    // be continued; they go before this one needs a receipt and a slot.
    const auto& hashes = description.at("hashes");
    const auto sha256 = hashes.find("sha256");
    descriptor_sha256 = sha256 != hashes.end() && sha256->is_string() ? sha256->get<std::string>() : "";
    downloads.reclaim_superseded(description, descriptor_sha256);
    descriptor_description = description;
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
std::optional<nlohmann::json> Staging::check_slots(const nlohmann::json& reference,
                                                   const LauncherManifest& manifest) {
    for (const nlohmann::json* held : {&record.active, &record.rollback, &record.candidate}) {
        if (held->is_null() || LauncherVersionReference::from_json(*held).build_id != manifest.build_id) continue;
        require(*held == reference, "launcher_build_conflict",
                "An installed launcher build ID has different signed content");
        if (held == &record.active) return already_current(manifest.build_id);
    }
    const auto& candidate = record.candidate;
    require(candidate.is_null() || candidate == reference, "launcher_pending",
            "Start the pending launcher candidate before staging a different build");
    return std::nullopt;
}

// A version that no slot of the record names, that is not the release being
// staged and from which nothing runs can never be started again, nor can a
// descriptor whose tree never arrived: the store would otherwise fill its
// version and descriptor caps one update at a time.
// Its descriptor goes first, so that a removal cut short never leaves a
// half-removed tree that still looks like a version; the lease file goes
// last, removed while this probe holds it. A tree holding what extraction
// never writes is preserved.
void Staging::retire_unused_versions(const nlohmann::json& reference, const LauncherManifest& manifest) {
    std::set<std::string> kept;
    for (const nlohmann::json* slot : std::initializer_list<const nlohmann::json*>{
             &record.active, &record.rollback, &record.candidate, &record.failed_reference(), &reference}) {
        if (slot->is_object()) kept.insert(LauncherVersionReference::from_json(*slot).manifest_sha256);
    }
    std::vector<std::string> unused;
    for (const fs::directory_entry& entry : fs::directory_iterator(in_store("versions"))) {
        const std::string name = path_utf8(entry.path().filename());
        if (is_lower_hex(name, 64) && !kept.contains(name)) unused.push_back(name);
    }
    for (const std::string& sha : unused) {
        const fs::path lease = in_store("leases/versions/" + sha + ".lock");
        std::unique_ptr<FileLock> probe;
        try {
            probe = std::make_unique<FileLock>(lease, false, LockMode::exclusive);
        } catch (const Error& error) {
            if (error.code == "busy" || error.code == "lock_failed") continue;
            throw;
        }
        try {
            drop_archive_of(in_store("manifests/" + sha + ".json"), manifest);
            remove_durably(in_store("manifests/" + sha + ".json"));
            remove_plain_tree(in_store("versions/" + sha));
        } catch (const Error& error) {
            if (error.code != "unsafe_path") throw;
            continue;
        }
        remove_durably(store.failure_marker(sha));
        remove_durably(store.interruption_marker(sha));
        remove_durably(lease);
    }
    // A descriptor stored by a staging that never got its tree into place,
    // the failure or interruption marker of a version that is gone, and what
    // a killed write of any of them left.
    remove_version_orphans("manifests", kept, [&](const fs::path& descriptor) { drop_archive_of(descriptor, manifest); });
    for (const char* markers : {"rejected", "interrupted"})
        if (fs::is_directory(fs::symlink_status(in_store(markers)))) remove_version_orphans(markers, kept, {});
}

// In `folder`, where files are named after a version's digest: removes those
// of versions nothing keeps and whose tree is gone (after `before` on each),
// and the temporaries of their writes.
void Staging::remove_version_orphans(const std::string& folder, const std::set<std::string>& kept,
                                     const std::function<void(const fs::path&)>& before) {
    for (const fs::directory_entry& entry : fs::directory_iterator(in_store(folder))) {
        const std::string name = path_utf8(entry.path().filename());
        const std::string sha = name.substr(0, 64);
        if (!is_lower_hex(sha, 64) || entry.is_symlink() || !entry.is_regular_file()) continue;
        const bool temporary = is_write_temporary(name, sha + ".json");
        const bool orphan = name == sha + ".json" && !kept.contains(sha) &&
                            !entry_exists(in_store("versions/" + sha));
        if (orphan && before) before(entry.path());
        if (temporary || orphan) remove_durably(entry.path());
    }
}

// The finished download of a retired version's archive, which its stored
// descriptor names, serves nothing more once the descriptor is gone. A
// descriptor this build cannot read keeps whatever it names.
void Staging::drop_archive_of(const fs::path& descriptor, const LauncherManifest& manifest) {
    std::string target;
    try {
        target = LauncherManifest::parse(parse_json(read_file(descriptor, launcher_descriptor_limit),
                                                    launcher_descriptor_limit))
                     .archive_target;
    } catch (const std::exception&) {
        return;
    }
    if (target == manifest.archive_target) return;
    const fs::path archive = safe_join(in_store("downloads"), target, true);
    if (fs::is_regular_file(fs::symlink_status(archive))) remove_durably(archive);
}

void Staging::require_version_room(const fs::path& version, const LauncherManifest& manifest) {
    require_path_room(store.root, version, manifest.longest_native_path());
    require(entry_count(in_store("versions")) < retained_versions || entry_exists(version), "launcher_storage_full",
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
    const fs::path stored = in_store("manifests/" + sha256 + ".json");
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
    const fs::path folder = in_store("staging/" + nonce);
    const fs::path intent = in_store("intents/" + nonce + ".json");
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
    record.candidate = reference;
    record.failed_candidate = nullptr;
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
    if (auto current = staging.check_slots(reference, manifest)) {
        verify_snapshot_tree(manifest, payload(reference), staging.progress);
        staging.downloads.retire(reference);
        return *current;
    }

    const fs::path version = payload(reference);
    staging.retire_unused_versions(reference, manifest);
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
