#pragma once

// Storage volumes and budgets. Before a download and an extraction start, the
// volume they will land on must hold the whole operation at its peak: what is
// still missing of the archive, every expanded file rounded up to the volume's
// allocation unit, one unit per file entry and folder, and a fixed control
// margin on top. A plan only computes; nothing is reserved by it, so a later
// allocation can still meet a full volume and reports that on its own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/snapshot_manifest.hpp"

namespace zarnu {

// The facts of one volume, as seen from one directory on it.
struct StorageVolume {
    std::filesystem::path path;  // the inspected directory, absolute
    std::string device;          // "device:" followed by the decimal device number
    std::uint64_t allocation_unit = 0;
    std::uint64_t capacity_bytes = 0;
    std::uint64_t available_bytes = 0;  // what an unprivileged user may still use
    // Both present or both absent: some volumes report no file-entry counters.
    std::optional<std::uint64_t> inode_capacity;
    std::optional<std::uint64_t> available_inodes;
};

// {device, inode} of a directory, read without following links.
using DirectoryIdentity = std::array<std::uint64_t, 2>;

// The volume facts of an absolute directory that is not a symbolic link.
StorageVolume inspect_storage_volume(const std::filesystem::path& directory);

// The identity of a directory, opened without following a final link and
// compared with what the path names now.
DirectoryIdentity inspect_storage_directory(const std::filesystem::path& directory);

// Overflow-checked unsigned 64-bit arithmetic of every storage sum and
// product; an overflow fails "size_limit" instead of wrapping.
std::uint64_t add(std::uint64_t a, std::uint64_t b);
std::uint64_t multiply(std::uint64_t a, std::uint64_t b);

// File entries a snapshot's tree occupies: its files, its distinct folders and its root.
std::uint64_t snapshot_storage_file_entries(const SnapshotManifest& manifest);

// A budget document holding the volume's facts, zero needs and the default margins.
nlohmann::json make_storage_volume_budget(const StorageVolume& volume);

// Derives the totals, peaks and shortfalls of a budget from its facts and
// needs, overwriting earlier results.
void finish_storage_volume_budget(nlohmann::json& budget);

// The plan of downloading a manifest's archive (unless a verified copy is
// cached; minus what an owned partial file already holds) and expanding it.
nlohmann::json plan_install_storage(const SnapshotManifest& manifest, const StorageVolume& volume,
                                    bool verified_archive_cached,
                                    std::uint64_t existing_archive_allocation_bytes, bool existing_partial);

// The plan of staging two payload trees side by side, plus extra file entries.
nlohmann::json plan_native_payload_storage(const SnapshotManifest& first_payload,
                                           const SnapshotManifest& second_payload,
                                           const StorageVolume& volume, std::uint64_t extra_file_entries);

// Refuses a plan with a shortfall: "insufficient_space", saying how much is
// missing, with the next step "locations " + location_hint.
void require_install_storage(const nlohmann::json& plan, const std::string& location_hint);

}  // namespace zarnu
