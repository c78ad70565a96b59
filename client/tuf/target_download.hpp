#pragma once

// What a caller hands to a target download besides the target's name: the
// scope that lets an interrupted download be continued, the hook that may veto
// the download before any byte moves, and the handler told of its phases.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

// The facts an admission hook decides on; built for one call of the hook.
struct DownloadAdmission {
    std::filesystem::path directory;   // the destination's parent folder
    bool current = false;              // a verified copy is already in place
    bool resuming = false;             // an earlier partial file is continued
    std::uint64_t received = 0;        // its recorded, re-verified prefix
    std::uint64_t allocated_bytes = 0; // what it occupies on disk
    std::uint64_t file_bytes = 0;      // its current size
};

struct TufDownloadOptions {
    // Names what a resumable download belongs to; a partial download is only
    // continued under the same scope. Empty: a plain download.
    std::string scope;
    // Vetoes by throwing; called once per call before any byte moves.
    std::function<void(const DownloadAdmission&)> admission;
};

// (phase, signed description, staging name); phases are "prepared",
// "resumed" and "complete", never a failure.
using DownloadEventHandler =
    std::function<void(std::string_view phase, const nlohmann::json& description, std::string_view staging_name)>;

inline constexpr std::uint64_t download_scope_limit = 4096;

// Throws "download_resume_state" unless `record` is a resume marker whose
// staging name is `temporary`. Changes nothing.
void validate_target_resume_state(const nlohmann::json& record, std::string_view temporary);

}  // namespace zarnu
