/*
 * Decides whether a launcher download may go ahead, from what of the target is already on disk.
 * Descriptors and archives pass one common check of signed length, store capacity and download
 * slots. An archive must then also pass an install storage plan made for the volume that holds the
 * store.
 */
#include "app/store/launcher_admission.hpp"
#include "app/store/launcher_store_layout.hpp"

#include <filesystem>

#include "app/store/launcher_capacity.hpp"
#include "domain/error.hpp"
#include "platform/storage/storage_volume.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;

// Counts without descending, so a subfolder is one entry; a folder that cannot be opened throws
// instead of counting as empty.
std::uint64_t direct_entries(const fs::path& folder) {
    std::uint64_t count = 0;
    for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

}  // namespace

void admit_launcher_download(const LauncherStore& store, std::uint64_t signed_length, std::uint64_t extra_bytes,
                             const DownloadAdmission& admission) {
    // Applies to a resumed file too: a partial file past its signed length
    // was not written by a download of this target.
    require(admission.file_bytes <= signed_length, "launcher_storage_full",
            "Existing download exceeds its signed budget");

    // The check above keeps this subtraction from wrapping below zero. With 100 bytes signed and
    // 40 present, growth is 60; a current copy adds none.
    const std::uint64_t growth = admission.current ? 0 : signed_length - admission.file_bytes;
    require_launcher_capacity(store, add(add(extra_bytes, growth), launcher_download_headroom));

    // A current copy or a resumed partial already holds its slot.
    if (admission.current || admission.resuming) return;
    // Strictly less, because the new target itself will take an entry.
    require(direct_entries(LauncherStoreLayout(store.launcher).folder(store_entries::downloads)) < launcher_download_slots,
            "launcher_storage_full", "A new target needs bounded partial/checkpoint slots", {"self cleanup"});
}

void admit_launcher_descriptor(const LauncherStore& store, std::uint64_t descriptor_length,
                               const DownloadAdmission& admission) {
    admit_launcher_download(store, descriptor_length, 0, admission);
}

void admit_launcher_archive(const LauncherStore& store, const LauncherManifest& manifest,
                            const DownloadAdmission& admission) {
    // The expanded length counts even when the archive is current, since only the download's
    // growth drops to zero then.
    admit_launcher_download(store, manifest.archive_length, manifest.expanded_length, admission);
    const StorageVolume volume = inspect_storage_volume(store.launcher);
    const nlohmann::json plan = plan_install_storage(manifest, volume, admission.current, admission.allocated_bytes,
                                                     admission.resuming);
    require_install_storage(plan, "launcher");
}

}  // namespace zarnu
