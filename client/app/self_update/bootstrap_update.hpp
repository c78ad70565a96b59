#pragma once

// The installed bootstrap's self-update: what an update must be, its staging
// beside the installed tree and its apply at the next start, under the
// lifetime lock of app/self_update/bootstrap_lifetime.hpp.

#include <filesystem>
#include <string>

#include "domain/crypto.hpp"
#include "domain/snapshot_manifest.hpp"
#include "tuf/tuf_client.hpp"

namespace zarnu {

// Whether a staged bootstrap update waits for the next bootstrap start: the
// pending record "native/bootstrap-update.json" exists below `data_root`,
// whatever kind of entry it is (a link counts, even a dangling one). Throws
// the standard file-system error when the entry cannot be queried.
bool bootstrap_update_pending(const std::filesystem::path& data_root);

// The repository target of this platform's bootstrap release descriptor.
std::string bootstrap_manifest_target();

// Throws unless the manifest is a bootstrap release this installation can
// take as an update: its contract, the runtime lease and data contracts of
// this build, this platform and the size limits.
void validate_bootstrap_update(const SnapshotManifest& manifest);

struct BootstrapStageResult {
    bool staged = false;  // this call staged a new update
    std::string status;   // "pending", "current", "rejected", "staged" or "not_published"
    std::string build_id; // of the fetched descriptor; empty when none was read
};

// Fetches this platform's bootstrap release through the caller's repository
// client (which holds the trust folder's lock), checks it and unpacks and
// verifies its tree beside the installed one, then records it as pending.
// Never touches the installed bootstrap. `progress` follows the archive's
// download, its extraction and the tree check; a false answer cancels.
BootstrapStageResult stage_bootstrap_update(const std::filesystem::path& data_root, TufClient& tuf,
                                            const ProgressCallback& progress);

// What a bootstrap calls first, with its own image path read once at start
// (after a swap the running image's name no longer reads back). With the
// start-check variable set the process ends here with status 0. Otherwise,
// for an installed bootstrap whose folder holds a pending update while no
// other bootstrap or helper runs, swaps the staged tree in, start-checks the
// new image and commits, or restores the old tree and rejects the update.
// Never reports a failed update: the next start tries again.
void apply_pending_bootstrap_update(const std::filesystem::path& image);

// Ends a start check that an interrupted bootstrap update left running (a
// check ends with the bootstrap that started it where the system can tie it
// to its parent; elsewhere it may outlive it), known by the process identity
// the update recorded for it, with what it forked, and removes the record. A
// record whose process has ended, or whose pid another process has taken,
// is only removed. Best effort: never throws.
void end_leftover_start_check(const std::filesystem::path& data_root) noexcept;

}  // namespace zarnu
