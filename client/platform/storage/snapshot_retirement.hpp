#pragma once

// Retirement of an installed snapshot tree: removes the files a manifest
// declares and the folders that became empty through that, and never anything
// the snapshot did not put there. A folder that still holds something else
// stays, with its ancestors and the root.

#include <filesystem>
#include <functional>

#include "domain/snapshot_manifest.hpp"

namespace zarnu {

// The read-only check that retirement may start: the root is an ordinary
// folder (or absent) and every declared path is a regular file or absent.
void validate_snapshot_retirement(const SnapshotManifest& manifest, const std::filesystem::path& root);

// Removes the snapshot under `root`; on_step (may be empty) runs before each
// declared file, and an exception from it stops the retirement with the files
// handled so far removed. True when the root still exists afterwards because
// it holds something that was not part of the snapshot.
bool retire_snapshot_files(const SnapshotManifest& manifest, const std::filesystem::path& root,
                           const std::function<void()>& on_step);

}  // namespace zarnu
