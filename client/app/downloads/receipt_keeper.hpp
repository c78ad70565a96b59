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
    // outlive it. Touches no file. A new download that would pass the group
    // cap makes room first: interrupted downloads are a cache, so groups
    // that nothing can continue or that are signed otherwise than this one
    // go, and failing that the oldest group; only this keeper's own groups
    // are never taken. A finished download takes the temporaries of its
    // interrupted checkpoint and receipt writes along.
    DownloadEventHandler observer(std::string target, nlohmann::json reference);

    // After a failed download: every receipt this keeper still holds as
    // "prepared" whose download kept no checkpoint, or whose partial file is
    // gone, and so can never be continued, goes with whatever its download
    // left, before the caller reports the failure. Failed attempts thus never fill the receipt cap. A
    // download that kept a resumable prefix keeps its receipt; whatever cannot
    // be removed stays as the scans account for it. Never throws.
    void release_unresumable() noexcept;
};

// Removes every file of one download group of `root` (as the receipt scan
// returned it) that serves nothing any more: its checkpoints and their
// temporaries, its partial file, its receipt's temporaries and, last, the
// receipt. Each folder is flushed before the next step, so a stop on the way
// leaves a group that the scans accept and the next reclaim finishes. Only
// for the store's owner, under its lock; throws when the receipt on disk is
// no longer this download's, before anything is removed.
void reclaim_download_group(const std::filesystem::path& root, const std::string& nonce,
                            const nlohmann::json& group);

// The most receipt groups a store retains; a new download beyond it makes
// room, and is refused only when every group is its keeper's own.
inline constexpr std::size_t retained_download_groups = 32;

}  // namespace zarnu
