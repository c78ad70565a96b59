#pragma once

// The launcher store's receipt keeper. Once staging has stored a release's
// descriptor durably, `retire` checks each receipt finished in this staging
// once more against that descriptor, the downloaded file and the receipt on
// disk, and only then removes the receipt with whatever its download left
// beside it. Published downloads themselves stay.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/downloads/receipt_keeper.hpp"
#include "app/downloads/receipt_scans.hpp"

namespace zarnu {

struct LauncherDownloads : TargetDownloads {
    // `reference` is the JSON of the staged or current release's LauncherVersionReference.
    void retire(const nlohmann::json& reference);

    // Removes the downloads, checkpoints and receipts of every release the
    // repository no longer authorizes: a descriptor download whose signed
    // length or hashes differ from `descriptor` (the description the
    // repository signs now), and an archive download of a release whose
    // descriptor SHA-256 is not `descriptor_sha256` (when it is known, else
    // archives stay). No later staging could continue them, since a resume
    // needs the same authorization and release. Receipts this keeper holds
    // are left alone. Only under the store's owner lock.
    void reclaim_superseded(const nlohmann::json& descriptor, const std::string& descriptor_sha256);
};

std::string launcher_download_resume_scope(std::string_view target, const nlohmann::json& reference);
std::map<std::string, nlohmann::json> launcher_download_receipts(const std::filesystem::path& folder);

}  // namespace zarnu
