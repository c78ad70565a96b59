#pragma once

// Resume markers: the small record beside a partial download that says which
// target, signed length and hashes and which scope its staging file belongs
// to, which file it is, and how many of its bytes are durable with which
// SHA-256. A marker never vouches for bytes that are not on disk, and nothing
// here deletes what it cannot recognise.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/crypto.hpp"
#include "platform/storage/allocated_file.hpp"
#include "tuf/tuf_limits.hpp"

namespace zarnu {

inline constexpr std::uint64_t resume_marker_limit = 16384;
inline constexpr std::uint64_t resume_scan_entries = 4096;
inline constexpr std::uint64_t resume_markers_per_name = 32;

struct ResumeMarker {
    nlohmann::json record;
    std::filesystem::path path;
    std::string bytes;  // exactly as read
};

// The best marker to continue for this target, authorization and scope among
// the markers beside `destination`, or none.
std::optional<ResumeMarker> find_resume_marker(const std::filesystem::path& folder,
                                               const std::filesystem::path& destination, std::string_view target,
                                               const nlohmann::json& authorization, std::string_view scope_digest);

// Removes the markers of this target, authorization and scope whose staging
// file is gone: a download stopped after it moved its file into place and
// before it retired its marker. Only for a destination that has just verified
// against `authorization`; such a marker can never be resumed, and it would
// count against the markers a name may keep.
void retire_published_markers(const std::filesystem::path& folder, const std::filesystem::path& destination,
                              std::string_view target, const nlohmann::json& authorization,
                              std::string_view scope_digest);

// One resumable download's staging file, running digest and marker.
class ResumableStaging {
public:
    // A checkpoint is written each time `checkpoint_bytes` more have arrived.
    ResumableStaging(const std::filesystem::path& folder, std::string target, std::string staging_name,
                     nlohmann::json authorization, std::string scope_digest,
                     std::uint64_t checkpoint_bytes = TufLimits{}.checkpoint_bytes);

    // A new staging file of the signed length; no marker exists yet.
    void create();
    // Reopens the file of a found marker and proves its recorded prefix.
    void reopen(const ResumeMarker& marker, const ProgressCallback& progress);

    void on_bytes(std::string_view chunk);
    void on_restart();
    void write_checkpoint();
    void retire_marker();
    // Gives up a partial whose bytes can serve nothing: the marker is
    // retired first, then the file is removed. The first failure is thrown
    // after both were tried.
    void discard();
    // After the first checkpoint of a new download failed: a marker it left
    // in place goes before its file does. Never throws.
    void abandon() noexcept;

    AllocatedFile& file() { return *file_; }
    std::uint64_t running() const { return running_; }
    const std::string& staging_name() const { return staging_name_; }
    const std::filesystem::path& marker_path() const { return marker_path_; }

private:
    void kept(const std::string& text);
    static bool holds_text(const std::filesystem::path& path, const std::string& text) noexcept;

    std::filesystem::path folder_;
    std::string target_;
    std::string staging_name_;
    nlohmann::json authorization_;
    std::string scope_digest_;
    std::filesystem::path staging_path_;
    std::filesystem::path marker_path_;
    std::optional<AllocatedFile> file_;
    std::optional<DigestState> digest_;
    std::uint64_t running_ = 0;
    std::uint64_t checkpoint_bytes_;
    std::uint64_t checkpointed_ = 0;
    std::string marker_bytes_;
};

}  // namespace zarnu
