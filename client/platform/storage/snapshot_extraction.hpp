#pragma once

// Extraction of a "tar.zst-v1" snapshot archive into a verified private tree.
//
// The archive is exactly one Zstandard frame holding a tar stream of ordinary
// files. Nothing in it is trusted beyond what the manifest authenticates: the
// archive must have the manifest's length and SHA-256 before it is opened, the
// decoder is held to a 64 MiB window and a decoded-byte bound, every entry must
// be a listed ordinary file with its listed length and mode, once, and every
// file is hashed again once written. The finished tree is verified whole and
// its folders are flushed.
//
// Extraction never removes the destination, not even on failure: files
// finished before a failure stay, and cleaning up is the caller's business.

#include <filesystem>

#include "domain/crypto.hpp"
#include "domain/snapshot_manifest.hpp"
#include "platform/storage/reserved_tree.hpp"

namespace zarnu {

// Without a reserved tree, `destination` must not exist and is created as a
// private folder. With one, `destination` must be that tree's root and its
// prepared files are reopened and filled. progress sees (bytes done,
// expanded length) from 0 to the expanded length twice: while writing and
// while verifying. It is called on the caller's thread only. While writing,
// done passes the end of a file only once that file is on the device and was
// read back, so a report never claims a file that a crash could take back.
// Small files are flushed together, a batch at a time, by one flush of their
// volume; a large file is flushed on its own. Flushes and read-backs run on a
// few threads of their own meanwhile.
void extract_snapshot(const SnapshotManifest& manifest, const std::filesystem::path& archive,
                      const std::filesystem::path& destination, ProgressCallback progress,
                      const ReservedTree* reserved);

}  // namespace zarnu
