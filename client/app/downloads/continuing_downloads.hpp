#pragma once

// Which downloads of a store can still be continued. An interrupted download
// is a cache: its receipt, partial file and checkpoint are worth keeping only
// while a later download of the same target can take up its bytes. Whatever
// else the download folders hold serves nothing.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zarnu {

// Whether the group (as the receipt scan returns it) is a download that a
// later one can continue: its receipt says "prepared", its partial file is in
// place, and a checkpoint vouches for it (temporaries of checkpoint writes
// vouch for nothing).
bool download_continues(const std::filesystem::path& root, const nlohmann::json& group);

// The groups of `root`/"download-intents" that can still be continued, by
// nonce, each judged on its own with its checkpoints: a group the scans
// cannot account for, or whose target is another group's partial file,
// continues nothing. Unlike the receipt scan, no bound or foreign name stops
// it. Reads only.
std::map<std::string, nlohmann::json> continuing_downloads(const std::filesystem::path& root);

}  // namespace zarnu
