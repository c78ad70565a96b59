/*
 * Keeps an interrupted target download resumable by pairing its staging file with a marker, a JSON
 * record of how many bytes arrived, their SHA-256 and what they belong to. The free functions
 * check the markers beside a destination, pick one to continue, or remove those left after
 * publication. ResumableStaging then runs one transfer: create or reopen first, then a checkpoint,
 * on_bytes and on_restart while data arrives, and finally retire_marker after the rename or
 * discard on bad content. Its marker_bytes_ holds the marker as last written or read, and a
 * differing file on disk stops the work.
 */
#include "tuf/target_resume.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"
#include "tuf/target_download.hpp"
#include "tuf/tuf_verification.hpp"

namespace zarnu {

namespace {

const std::string marker_kind = "zarnu-target-resume";
const std::string marker_suffix = ".partial.resume.json";
// A target app.bin is staged as app.bin, a dot, 32 hexadecimal digits and .partial; the marker
// adds .resume.json to that name.
constexpr std::size_t nonce_length = 32;

bool hex_text(const nlohmann::json& value, std::size_t size) {
    return value.is_string() && is_lower_hex(value.get_ref<const std::string&>(), size);
}

bool natural(const nlohmann::json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

void unknown_state() {
    throw Error("download_resume_state", "Unknown partial-download state was preserved; clear the disposable cache to retry");
}

void resume_shape(const nlohmann::json& record, std::string_view temporary) {
    // The record must hold exactly the nine members write_checkpoint stores. Each is read below,
    // where at throws for an absent one, so together with the count an extra member fails too.
    if (!record.is_object() || record.size() != 9) unknown_state();
    const auto& identity = record.at("identity");
    if (record.at("schema_version") != 1 || record.at("kind") != marker_kind || !record.at("target").is_string() ||
        !record.at("temporary").is_string() || record.at("temporary").get_ref<const std::string&>() != temporary ||
        !hex_text(record.at("scope_sha256"), 64) || !hex_text(record.at("prefix_sha256"), 64) ||
        !natural(record.at("received")) || !identity.is_array() || identity.size() != 2 || !natural(identity.at(0)) ||
        !natural(identity.at(1)))
        unknown_state();

    const auto& authorization = record.at("authorization");
    // received may equal the length: with 1000 signed bytes, 1000 is a complete download not yet
    // published and passes, while 1001 fails.
    const bool bounded = authorization.is_object() && authorization.size() == 2 &&
                         natural(authorization.at("length")) && authorization.at("hashes").is_object() &&
                         !authorization.at("hashes").empty() &&
                         record.at("received").get<std::uint64_t>() <= length(authorization);
    require(bounded, "download_resume_state", "Invalid partial-download bounds");

    const std::string& target = record.at("target").get_ref<const std::string&>();
    validate_relative_path(target, false);
    const std::string prefix = target + ".";
    // 41 is the dot, the 32 digits and the 8 characters of .partial, so for app.bin with its 7
    // characters the staging name has 48. The exact length keeps the three parts from overlapping
    // or leaving a gap.
    const bool named = temporary.size() == target.size() + 41 && temporary.starts_with(prefix) &&
                       temporary.ends_with(".partial") &&
                       is_lower_hex(temporary.substr(prefix.size(), nonce_length), nonce_length);
    require(named, "download_resume_state", "Partial-download nonce differs from its path");
}

}  // namespace

void validate_target_resume_state(const nlohmann::json& record, std::string_view temporary) {
    try {
        resume_shape(record, temporary);
    } catch (const nlohmann::json::exception&) {
        throw Error("download_resume_state", "Malformed partial-download state was preserved");
    }
}

namespace {

bool marker_file(const std::string& entry_name, const std::string& name) {
    return entry_name.starts_with(name + ".") && entry_name.ends_with(marker_suffix);
}

// The staging name a marker file beside the destination stands for.
std::string marker_temporary(const std::string& entry_name, const std::string& name, std::string_view target) {
    const std::string_view nonce = std::string_view(entry_name).substr(name.size() + 1, nonce_length);
    // 53 is the dot, 32 digits and the 20 characters of .partial.resume.json. A name that ends
    // like a marker but does not fit raises an error instead of being skipped.
    require(entry_name.size() == name.size() + 53 && is_lower_hex(nonce, nonce_length), "download_resume_state",
            "Unknown resume filename was preserved");
    return std::string(target) + "." + std::string(nonce) + ".partial";
}

ResumeMarker read_marker(const std::filesystem::path& folder, const std::string& temporary) {
    ResumeMarker marker;
    marker.path = safe_join(folder, temporary + ".resume.json", false);
    // The exact bytes are kept next to the parsed record because later steps compare the file with
    // them before replacing or removing it.
    marker.bytes = read_file(marker.path, resume_marker_limit);
    marker.record = parse_json(marker.bytes, resume_marker_limit);
    validate_target_resume_state(marker.record, temporary);
    return marker;
}

bool same_download(const ResumeMarker& marker, std::string_view target, const nlohmann::json& authorization,
                   std::string_view scope_digest) {
    return marker.record.at("target") == std::string(target) && marker.record.at("authorization") == authorization &&
           marker.record.at("scope_sha256") == std::string(scope_digest);
}

// Hands each marker beside `destination` to `visit`, read and checked, with
// whether the staging file it vouches for is still there; the listing is
// bounded.
void scan_markers(const std::filesystem::path& folder, const std::filesystem::path& destination,
                  std::string_view target, const std::function<void(ResumeMarker, bool)>& visit) {
    const std::string name = path_utf8(destination.filename());
    std::uint64_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(destination.parent_path())) {
        require(++entries <= resume_scan_entries, "size_limit", "Download directory exceeds its bounded resume scan");
        const std::string entry_name = path_utf8(entry.path().filename());
        if (!marker_file(entry_name, name)) continue;
        const std::string temporary = marker_temporary(entry_name, name, target);
        ResumeMarker marker = read_marker(folder, temporary);
        const bool staged = exists_following_links(safe_join(folder, temporary, false));
        visit(std::move(marker), staged);
    }
}

}  // namespace

std::optional<ResumeMarker> find_resume_marker(const std::filesystem::path& folder,
                                               const std::filesystem::path& destination, std::string_view target,
                                               const nlohmann::json& authorization, std::string_view scope_digest) {
    std::optional<ResumeMarker> best;
    std::uint64_t markers = 0;
    scan_markers(folder, destination, target, [&](ResumeMarker marker, bool staged) {
        // A marker whose staging file is gone can never be continued, so it
        // holds no place among the partial downloads a name may keep; the
        // owner of the folder removes it.
        if (!staged) return;
        // Staged markers for this name count even when they belong to another scope or
        // description; only a matching one can be returned.
        require(++markers <= resume_markers_per_name, "download_resume_capacity",
                "Retained partial downloads reached their capacity");
        if (!same_download(marker, target, authorization, scope_digest)) return;
        // The download with the most bytes wins; on a tie the one met first stays.
        if (!best || marker.record.at("received").get<std::uint64_t>() > best->record.at("received").get<std::uint64_t>())
            best = std::move(marker);
    });
    // Without a match the caller starts a new partial, which needs a free place. If the capacity
    // were 4, four unrelated markers would fail here, while four that include a match would pass.
    require(best || markers < resume_markers_per_name, "download_resume_capacity",
            "Retained partial downloads reached their capacity");
    return best;
}

void retire_published_markers(const std::filesystem::path& folder, const std::filesystem::path& destination,
                              std::string_view target, const nlohmann::json& authorization,
                              std::string_view scope_digest) {
    // A marker without its staging file is what remains when a download stops between the rename
    // and retire_marker. Such markers are collected first so that the folder is not changed while
    // it is being listed.
    std::vector<ResumeMarker> published;
    scan_markers(folder, destination, target, [&](ResumeMarker marker, bool staged) {
        if (!staged && same_download(marker, target, authorization, scope_digest))
            published.push_back(std::move(marker));
    });
    for (const ResumeMarker& marker : published) {
        require(read_file(marker.path, resume_marker_limit) == marker.bytes, "download_resume_changed",
                "Resume marker changed before retirement");
        remove_entry(marker.path);
    }
    if (!published.empty()) sync_directory(destination.parent_path());
}

// Opens no staging file. The two paths are built from folder_ and staging_name_, not from the
// moved-from parameter, so those members must be declared before the paths: members are
// initialised in declaration order.
ResumableStaging::ResumableStaging(const std::filesystem::path& folder, std::string target, std::string staging_name,
                                   nlohmann::json authorization, std::string scope_digest,
                                   std::uint64_t checkpoint_bytes)
    : folder_(folder),
      target_(std::move(target)),
      staging_name_(std::move(staging_name)),
      authorization_(std::move(authorization)),
      scope_digest_(std::move(scope_digest)),
      staging_path_(safe_join(folder_, staging_name_, false)),
      marker_path_(safe_join(folder_, staging_name_ + ".resume.json", false)),
      checkpoint_bytes_(checkpoint_bytes) {}

// marker_bytes_ is not set here; while it is empty, the next write_checkpoint creates a marker
// rather than replacing one.
void ResumableStaging::create() {
    file_.emplace(staging_path_, length(authorization_));
    digest_.emplace("sha256");
    running_ = checkpointed_ = 0;
}

void ResumableStaging::reopen(const ResumeMarker& marker, const ProgressCallback& progress) {
    const std::uint64_t received = marker.record.at("received").get<std::uint64_t>();
    const auto& identity = marker.record.at("identity");
    FileReservation reservation{staging_path_, length(authorization_), identity.at(0).get<std::uint64_t>(),
                                identity.at(1).get<std::uint64_t>(), false};
    file_.emplace(reservation, received);
    digest_.emplace("sha256");
    // Hashing the prefix again proves the recorded bytes unchanged and also leaves digest_ in the
    // state from which on_bytes continues.
    file_->read_prefix(received, [this](std::string_view chunk) { digest_->update(chunk); }, progress);
    require(digest_->value() == marker.record.at("prefix_sha256"), "download_resume_changed",
            "Recorded partial bytes changed");
    running_ = checkpointed_ = received;
    marker_bytes_ = marker.bytes;
}

// The chunk must already be written to the file, since a checkpoint requires the two counts to
// agree. With an interval of 100 and chunks of 60, the first chunk writes no marker and the
// second, at 120, does.
void ResumableStaging::on_bytes(std::string_view chunk) {
    digest_->update(chunk);
    running_ += chunk.size();
    if (running_ - checkpointed_ >= checkpoint_bytes_) write_checkpoint();
}

// The old marker describes bytes that are being replaced, so a record of zero bytes is written at
// once; the file's own count must be back at zero by then.
void ResumableStaging::on_restart() {
    digest_.emplace("sha256");
    running_ = checkpointed_ = 0;
    write_checkpoint();
}

void ResumableStaging::write_checkpoint() {
    require(running_ == file_->written(), "download_resume_state", "Partial write did not complete a hash checkpoint");
    // The bytes are synchronized before the marker is written; the other way round, a crash could
    // leave a marker that counts bytes the disk does not hold.
    file_->synchronize();
    const FileReservation reservation = file_->reservation();
    const nlohmann::json record = {
        {"authorization", authorization_},
        {"identity", nlohmann::json::array({reservation.device, reservation.inode})},
        {"kind", marker_kind},
        {"prefix_sha256", digest_->value()},
        {"received", running_},
        {"schema_version", 1},
        {"scope_sha256", scope_digest_},
        {"target", target_},
        {"temporary", staging_name_},
    };
    const std::string text = record.dump();
    require(text.size() <= resume_marker_limit, "size_limit", "Partial-download state exceeds its bound");
    const bool first = marker_bytes_.empty();
    if (!first)
        require(read_file(marker_path_, resume_marker_limit) == marker_bytes_, "download_resume_changed",
                "Resume marker changed before checkpoint");
    try {
        if (first) {
            atomic_create(marker_path_, text);
        } else {
            atomic_write(marker_path_, text);
        }
    } catch (const Error&) {
        // A write can fail after its record is in place (the folder flush,
        // the removal of its temporary). The record is then this call's:
        // what follows must know it, or it would take its own marker for
        // someone else's, or remove the file the marker vouches for.
        if (holds_text(marker_path_, text)) kept(text);
        throw;
    }
    kept(text);
}

// Runs only once the marker is known to hold the text, so preserve is called only when a record on
// disk describes the file.
void ResumableStaging::kept(const std::string& text) {
    marker_bytes_ = text;
    checkpointed_ = running_;
    file_->preserve();
}

bool ResumableStaging::holds_text(const std::filesystem::path& path, const std::string& text) noexcept {
    try {
        return read_file(path, resume_marker_limit) == text;
    } catch (const std::exception&) {
        return false;
    }
}

// On success this runs after the rename that publishes the target. A stop between the two leaves a
// marker without a file, which retire_published_markers can remove on a later call.
void ResumableStaging::retire_marker() {
    require(read_file(marker_path_, resume_marker_limit) == marker_bytes_, "download_resume_changed",
            "Resume marker changed before retirement");
    remove_durably(marker_path_);
}

void ResumableStaging::discard() {
    // The marker goes first: a stop in between leaves a partial file that no
    // marker vouches for, which its owner removes. The partial goes even when
    // the marker cannot: its bytes are known to be wrong, and a marker whose
    // file is gone is never continued.
    std::exception_ptr failure;
    try {
        retire_marker();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        file_->discard();
    } catch (...) {
        // The marker's failure came first and is the one reported; this one is kept only if the
        // marker was retired.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void ResumableStaging::abandon() noexcept {
    try {
        // With no marker recorded there is nothing to retire, and the staging file is not touched
        // here.
        if (!marker_bytes_.empty()) discard();
    } catch (const std::exception&) {
        // What stays is a marker whose file is gone, or a file with its marker.
    }
}

}  // namespace zarnu
