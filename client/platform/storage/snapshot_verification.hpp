#pragma once

// Proof that a folder holds exactly a snapshot's inventory: no link, no other
// file, and every listed file with its length, SHA-256 and executable bit.
// Nothing here writes to disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/crypto.hpp"
#include "domain/snapshot_manifest.hpp"

namespace zarnu {

struct DamagedFiles {
    std::uint64_t count = 0;         // every damaged entry found
    std::vector<std::string> paths;  // the first of them, up to the caller's limit, in the order found
};

// The progress step of verification and extraction: passes (done, total) to
// the callback, which may be empty, and turns a refusal into "cancelled".
void report(const ProgressCallback& progress, std::uint64_t done, std::uint64_t total);

// Throws on the first difference between the tree at `root` and the manifest.
// The whole structure is checked before any file is read.
void verify_snapshot_tree(const SnapshotManifest& manifest, const std::filesystem::path& root,
                          ProgressCallback progress);

// Like verify_snapshot_tree, but counts damaged entries instead of stopping at
// the first one. Structural faults (links, a missing or linked root, too many
// entries, non-portable names) still throw.
DamagedFiles damaged_snapshot_files(const SnapshotManifest& manifest, const std::filesystem::path& root,
                                    ProgressCallback progress, std::size_t limit);

}  // namespace zarnu
