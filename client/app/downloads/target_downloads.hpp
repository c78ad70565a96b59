#pragma once

// The receipt keeper of one store folder: the handler it gives each download
// makes the download's receipt durable before any byte moves, and marks it
// complete only once the target is published.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tuf/target_download.hpp"

namespace zarnu {

struct TargetDownloads {
    std::filesystem::path root;
    // Every receipt this keeper created, resumed, completed or adopted, in its latest form.
    std::map<std::string, nlohmann::json> receipts;

    // The handler for one download of `target` (reference null for the
    // launcher descriptor). It keeps a pointer to this keeper, which must
    // outlive it. Touches no file.
    DownloadEventHandler observer(std::string target, nlohmann::json reference);

    // After a failed download: every receipt this keeper still holds as
    // "prepared" whose download kept no checkpoint, and so can never be
    // continued, goes with any partial file it reserved, before the caller
    // reports the failure. Failed attempts thus never fill the receipt cap. A
    // download that kept a resumable prefix keeps its receipt; whatever cannot
    // be removed stays as the scans account for it. Never throws.
    void release_unresumable() noexcept;
};

// The most receipt groups a store retains before new downloads are refused.
inline constexpr std::size_t retained_download_groups = 32;

}  // namespace zarnu
