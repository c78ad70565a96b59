#pragma once

// The launcher store's receipt keeper. Once staging has stored a release's
// descriptor durably, `retire` checks each receipt finished in this staging
// once more against that descriptor, the downloaded file and the receipt on
// disk, and only then removes the receipt. Downloads themselves stay.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/downloads/receipt_scans.hpp"
#include "app/downloads/target_downloads.hpp"

namespace zarnu {

struct LauncherDownloads : TargetDownloads {
    // `reference` is the staged or current release's {"build_id", "manifest_sha256"}.
    void retire(const nlohmann::json& reference);
};

std::string launcher_download_resume_scope(std::string_view target, const nlohmann::json& reference);
std::map<std::string, nlohmann::json> launcher_download_receipts(const std::filesystem::path& folder);

}  // namespace zarnu
