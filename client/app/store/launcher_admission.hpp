#pragma once

// The admission of launcher staging's two downloads. The repository client
// asks before any byte of a target moves, also when a verified copy is
// already in place; these answer by returning or refuse by throwing, and
// change nothing on disk. Staging binds them to its store and its signed
// sizes as the `TufDownloadOptions::admission` hook of each download.

#include <cstdint>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/store/launcher_store.hpp"
#include "tuf/target_download.hpp"

namespace zarnu {

// Headroom kept free in the store's budget beyond what a download adds.
inline constexpr std::uint64_t launcher_download_headroom = 1048576;

// A new target needs fewer entries than this in `launcher/downloads`.
inline constexpr std::uint64_t launcher_download_slots = 47;

// The check both downloads share, in this order: the partial file fits its
// signed length; the store's capacity holds `extra_bytes`, the bytes still to
// come and the headroom; a new download finds a free slot.
void admit_launcher_download(const LauncherStore& store, std::uint64_t signed_length, std::uint64_t extra_bytes,
                             const DownloadAdmission& admission);

// The release descriptor: its authorized length, nothing extracted after it.
void admit_launcher_descriptor(const LauncherStore& store, std::uint64_t descriptor_length,
                               const DownloadAdmission& admission);

// The archive: its length, with the expanded version to follow in the store;
// then the volume under the launcher folder must hold download and extraction
// ("insufficient_space", next step "locations launcher"). A refusal of the
// store therefore wins over one of the volume.
void admit_launcher_archive(const LauncherStore& store, const LauncherManifest& manifest,
                            const DownloadAdmission& admission);

}  // namespace zarnu
