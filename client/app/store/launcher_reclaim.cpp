// LauncherStore::reclaim: the store keeps what it names, by reachability.
//
// What is live follows from the record alone: the versions its slots name
// (and the release a staging is about to bring in), their descriptors,
// archives, failure markers and leases; the attempt it names; the downloads
// that a later download can still continue. Every other entry of the store's
// folders goes, whatever its name or kind, so that no leftover of a run that
// was killed, cancelled or failed, and nothing a stray tool put there, can
// fill a cap. A list of recognised leftovers would always miss one.
//
// Entries a running process may still use are guarded by leases: a version's
// by its version lease, an attempt's documents by its startup lease. Each is
// probed exclusively without waiting and, while it is held, all it guards
// stays until the next reclaim finds it free. The lease file itself goes
// last, removed while the probe holds it, so that a reclaim cut short still
// finds what is left by it. Nothing else of the store is written by anyone
// but the holder of the owner lock, which the caller holds.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/downloads/continuing_downloads.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
namespace entries = store_entries;

namespace {

using Owner = EntryClaim::Owner;

struct Live {
    std::set<std::string> versions;   // descriptor digests
    std::string attempt;              // the nonce the record names, or empty text
    std::set<std::string> downloads;  // paths below downloads/, with every folder on their way
    std::set<std::string> receipts;   // nonces of downloads that can continue
};

// One entry of a reclaimed folder and what it belongs to.
struct Found {
    std::string folder;
    std::string name;
    EntryClaim claim;
};

std::optional<std::string> archive_of(const LauncherStoreLayout& layout, const std::string& sha) {
    try {
        return LauncherManifest::parse(
                   parse_json(read_file(layout.descriptor(sha), launcher_descriptor_limit), launcher_descriptor_limit))
            .archive_target;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A version whose stored descriptor is its own (its digest is its name) but
// whose contract this build cannot read: a later release of this system may
// have written it, so it is preserved.
bool unknown_contract(const LauncherStoreLayout& layout, const std::string& sha) {
    std::string bytes;
    try {
        bytes = read_file(layout.descriptor(sha), launcher_descriptor_limit);
    } catch (const std::exception&) {
        return false;
    }
    if (digest(bytes, "sha256") != sha) return false;
    try {
        LauncherManifest::parse(parse_json(bytes, launcher_descriptor_limit));
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

void keep_download(Live& live, const std::string& relative) {
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        live.downloads.insert(relative.substr(0, slash));
    live.downloads.insert(relative);
}

std::vector<Found> listed(const LauncherStoreLayout& layout) {
    std::vector<Found> found;
    for (const std::string& folder : LauncherStoreLayout::reclaimed_folders()) {
        if (folder == entries::downloads) continue;
        const fs::path path = layout.folder(folder);
        // The failure markers' folder is made by the first failed start.
        if (!fs::is_directory(fs::symlink_status(path))) continue;
        for (const std::string& name : folder_names(path))
            found.push_back({folder, name, LauncherStoreLayout::claim(folder, name)});
    }
    return found;
}

Live live_entries(const LauncherStore& store, const LauncherStoreLayout& layout, const std::vector<Found>& found,
                  const std::optional<StagedRelease>& release) {
    const LauncherStoreRecord record = store.load();
    Live live;
    for (const auto& slot : {record.active, record.rollback, record.candidate, record.failed_reference()}) {
        if (slot) live.versions.insert(slot->manifest_sha256);
    }
    if (record.attempt) {
        live.versions.insert(record.attempt->reference.manifest_sha256);
        live.attempt = record.attempt->nonce;
    }
    if (release) {
        live.versions.insert(release->manifest_sha256);
        if (!release->archive_target.empty()) keep_download(live, release->archive_target);
    }
    for (const std::string& sha : live.versions)
        if (const auto archive = archive_of(layout, sha)) keep_download(live, *archive);
    for (const Found& entry : found) {
        const bool version = entry.claim.owner == Owner::version;
        if (version && !live.versions.contains(entry.claim.key) && unknown_contract(layout, entry.claim.key))
            live.versions.insert(entry.claim.key);
    }
    // The descriptor's download: a later staging finds it current.
    keep_download(live, launcher_manifest_target());
    for (const auto& [nonce, group] : continuing_downloads(store.launcher)) {
        live.receipts.insert(nonce);
        const std::string partial = group.at("receipt").at("temporary").get<std::string>();
        keep_download(live, partial);
        keep_download(live, partial + ".resume.json");
    }
    return live;
}

// Removes whatever stands at `path`, never following a link, and makes the
// removal durable before the next step: a reclaim cut short leaves the
// entries in the order they go.
void remove_durably_whole(const fs::path& path) {
    if (!entry_exists(path)) return;
    remove_tree(path);
    sync_directory(path.parent_path());
}

// Holds `lease` exclusively, or nothing when some process holds it. A lease
// that is no file anyone can lock (a folder, a link, a pipe) guards nothing;
// a lock file made unlockable by a change of its mode may still be held by a
// process that opened it before, so what it guards stays.
std::optional<std::unique_ptr<FileLock>> probe(const fs::path& lease) {
    try {
        return std::make_unique<FileLock>(lease, false, LockMode::exclusive);
    } catch (const Error& error) {
        if (error.code == "busy") return std::nullopt;
        if (error.code == "lock_failed" && !fs::is_regular_file(fs::symlink_status(lease))) return nullptr;
        if (error.code == "lock_failed") return std::nullopt;
        throw;
    }
}

// What a version the record no longer names keeps in the store's folders,
// once nothing runs from it: its descriptor first, so that no half-removed
// tree is ever taken for a version, even by a fallback that has lost the
// record (it starts only a tree whose descriptor it reads), and its lease
// last. Each goes whatever stands at its name, a link included. The archive
// it came from is a download, which only a staging reads: the sweep of
// downloads/ takes it, whether or not the lease is held.
void retire_version(const LauncherStoreLayout& layout, const std::string& sha, const std::vector<Found>& found) {
    const fs::path lease = layout.folder(entries::version_leases) / (sha + ".lock");
    const auto held = probe(lease);
    if (!held) return;
    std::vector<fs::path> after_descriptor;
    for (const Found& entry : found) {
        if (entry.claim.owner != Owner::version || entry.claim.key != sha) continue;
        const fs::path path = layout.folder(entry.folder) / entry.name;
        if (entry.folder == entries::manifests)
            remove_durably_whole(path);
        else if (path != lease)
            after_descriptor.push_back(path);
    }
    for (const fs::path& path : after_descriptor) remove_durably_whole(path);
    remove_durably_whole(lease);
}

// The documents of an attempt the record no longer names, once its launcher
// has exited: a launcher that came late may still write them until then.
void retire_attempt(const LauncherStoreLayout& layout, const std::string& nonce, const std::vector<Found>& found) {
    const fs::path lease = layout.startup_lease(nonce);
    const auto held = probe(lease);
    if (!held) return;
    for (const Found& entry : found) {
        if (entry.claim.owner != Owner::attempt || entry.claim.key != nonce) continue;
        const fs::path path = layout.folder(entry.folder) / entry.name;
        if (path != lease) remove_durably_whole(path);
    }
    remove_durably_whole(lease);
}

bool stays(const Found& entry, const Live& live) {
    switch (entry.claim.owner) {
        case Owner::layout: return true;
        case Owner::version: return live.versions.contains(entry.claim.key);
        case Owner::attempt: return entry.claim.key == live.attempt;
        case Owner::download: return live.receipts.contains(entry.claim.key);
        case Owner::staging:
        case Owner::nothing: return false;
    }
    return false;
}

// Below downloads/, every entry that no live path names, at any depth.
void sweep_downloads(const fs::path& folder, const std::string& prefix, const Live& live) {
    bool removed = false;
    for (const std::string& name : folder_names(folder)) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        const fs::path path = folder / name;
        if (!live.downloads.contains(relative)) {
            remove_tree(path);
            removed = true;
        } else if (fs::is_directory(fs::symlink_status(path))) {
            sweep_downloads(path, relative, live);
        }
    }
    if (removed) sync_directory(folder);
}

}  // namespace

void LauncherStore::clear_folder_places(const fs::path& launcher) {
    // Parents first: a folder's name is a prefix of its children's.
    std::vector<std::string> names = LauncherStoreLayout::reclaimed_folders();
    std::ranges::sort(names);
    for (const std::string& name : names) {
        // This system only ever makes a folder here, so anything else is a
        // stray tool's, holding nothing of the user's.
        const fs::path place = launcher / name;
        if (!fs::is_directory(fs::symlink_status(place))) remove_durably_whole(place);
    }
}

void LauncherStore::reclaim(const std::optional<StagedRelease>& release) const {
    const LauncherStoreLayout layout(launcher);
    const std::vector<Found> found = listed(layout);
    const Live live = live_entries(*this, layout, found, release);

    // What no lease guards goes first, folder by folder.
    std::set<std::string> changed;
    std::set<std::string> versions;
    std::set<std::string> attempts;
    for (const Found& entry : found) {
        if (stays(entry, live)) continue;
        if (entry.claim.owner == Owner::version) {
            versions.insert(entry.claim.key);
        } else if (entry.claim.owner == Owner::attempt) {
            attempts.insert(entry.claim.key);
        } else {
            remove_tree(layout.folder(entry.folder) / entry.name);
            changed.insert(entry.folder);
        }
    }
    for (const std::string& folder : changed) sync_directory(layout.folder(folder));
    for (const std::string& nonce : attempts) retire_attempt(layout, nonce, found);
    for (const std::string& sha : versions) retire_version(layout, sha, found);
    sweep_downloads(layout.folder(entries::downloads), "", live);
}

}  // namespace zarnu
