#pragma once

// Reserved trees: the whole file tree of a snapshot, created and reserved
// before any byte of it is downloaded. An install that lacks space thus fails
// while preparing, and extraction later reopens exactly these files (through
// their reservations) and nothing else. A tree that was swapped, grown or
// pruned in between is refused.
//
// The object owns no descriptor and removes nothing: a tree left on disk is
// its owner's to clean up, through the root identity handed out as soon as
// the root exists.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/crypto.hpp"
#include "domain/snapshot_manifest.hpp"
#include "platform/storage/allocated_file.hpp"
#include "platform/storage/storage_volume.hpp"

namespace zarnu {

class ReservedTree {
public:
    // Called once the root exists and is flushed in its parent, before any
    // file is made, so the owner can record the root's identity durably.
    using RootCallback = std::function<void(const DirectoryIdentity&)>;
    using Reservations = std::map<std::string, FileReservation, std::less<>>;

    // Creates `root` (which must not exist) as a private folder and, in the
    // manifest's order, every file of the manifest empty, private and with its
    // length reserved where the volume can. progress gets (requested bytes so
    // far, expanded length) before each file and once at the end.
    ReservedTree(const SnapshotManifest& manifest, const std::filesystem::path& root,
                 const ProgressCallback& progress = {}, const RootCallback& on_root_created = {});

    // The reservation of a file of the inventory, which must have that length.
    const FileReservation& file(std::string_view relative_path, std::uint64_t length) const;

    // Throws unless this is the prepared tree of `manifest` at `root`. Compares
    // inventories and the root's identity; opens no file.
    void validate(const SnapshotManifest& manifest, const std::filesystem::path& root) const;

    // {"data_reserved", "file_count", "requested_bytes", "reserved_bytes"}.
    nlohmann::json summary() const;

    const std::filesystem::path& root() const { return root_; }
    const DirectoryIdentity& identity() const { return identity_; }
    const Reservations& files() const { return files_; }
    std::uint64_t requested_bytes() const { return requested_bytes_; }
    std::uint64_t reserved_bytes() const { return reserved_bytes_; }

private:
    std::filesystem::path root_;
    DirectoryIdentity identity_{};
    Reservations files_;
    std::uint64_t requested_bytes_ = 0;
    std::uint64_t reserved_bytes_ = 0;
};

}  // namespace zarnu
