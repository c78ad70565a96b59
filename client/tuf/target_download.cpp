// TufClient::download: one authorized target into a caller's folder. Nothing
// is published under the target's name before its length and every signed
// hash match; bytes arrive in a staging file beside the destination and are
// moved into place by a rename. With a resume scope and a transport that can
// continue a transfer, an interrupted download keeps its staging file and a
// marker, and the next call goes on from the bytes it proves unchanged.

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "domain/error.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/posix_native_files.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"
#include "tuf/target_resume.hpp"
#include "tuf/tuf_client.hpp"

namespace zarnu {

namespace {

// The copy already in place counts only when it matches the description;
// cancelling that test cancels the call.
bool current_copy(const std::filesystem::path& destination, const nlohmann::json& description,
                  const ProgressCallback& progress) {
    if (!exists_following_links(destination)) return false;
    try {
        return verify_target_file(destination, description, progress);
    } catch (const Error& error) {
        if (error.code == "cancelled") throw;
        return false;
    }
}

std::string new_staging_name(std::string_view path) { return std::string(path) + "." + random_id() + ".partial"; }

// A consistent-snapshot repository serves a target under its first listed
// hash, so a republished target never collides with the old one's name.
std::string remote_name(std::string_view path, const nlohmann::json& description, bool consistent) {
    if (!consistent) return std::string(path);
    const auto& hashes = description.at("hashes");
    const std::string& first = hashes.begin().value().get_ref<const std::string&>();
    const std::string text(path);
    const std::size_t slash = text.rfind('/');
    const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    return text.substr(0, at) + first + "." + text.substr(at);
}

// What a resume marker binds its bytes to.
nlohmann::json resume_authorization(const nlohmann::json& description) {
    return {{"hashes", description.at("hashes")}, {"length", length(description)}};
}

bool discarding(const Error& error) {
    return error.code == "hash_mismatch" || error.code == "length_mismatch" || error.code == "size_limit";
}

struct ResumedDownload {
    Transport& transport;
    std::string path;
    std::string remote;
    std::filesystem::path folder;
    std::filesystem::path destination;
    const nlohmann::json& description;
    const ProgressCallback& progress;
    const TufDownloadOptions& options;
    const DownloadEventHandler& on_event;
    std::uint64_t checkpoint_bytes;

    std::filesystem::path run();
    void transfer_and_publish(ResumableStaging& staging, bool& finished);
    void verify_hashes(ResumableStaging& staging);
};

std::filesystem::path ResumedDownload::run() {
    const nlohmann::json authorization = resume_authorization(description);
    const std::string scope_digest = digest(options.scope, "sha256");
    const std::filesystem::path parent = destination.parent_path();

    std::optional<ResumeMarker> marker = find_resume_marker(folder, destination, path, authorization, scope_digest);
    std::optional<ResumableStaging> staging;
    if (marker) {
        staging.emplace(folder, path, marker->record.at("temporary").get<std::string>(), authorization, scope_digest,
                        checkpoint_bytes);
        staging->reopen(*marker, progress);
        if (on_event) on_event("resumed", description, staging->staging_name());
        if (options.admission)
            options.admission({parent, false, true, staging->running(), staging->file().allocated_bytes(),
                               staging->file().size()});
        staging->file().reserve_remaining();
    } else {
        staging.emplace(folder, path, new_staging_name(path), authorization, scope_digest, checkpoint_bytes);
        if (on_event) on_event("prepared", description, staging->staging_name());
        if (options.admission) options.admission({parent, false, false, 0, 0, 0});
        staging->create();
    }

    try {
        staging->write_checkpoint();
    } catch (const Error&) {
        // A new download owns nothing yet that is worth keeping: a marker
        // that reached the disk goes, then the file. A resumed one stays as
        // it was found.
        if (!marker) staging->abandon();
        throw;
    }
    bool finished = false;
    try {
        transfer_and_publish(*staging, finished);
    } catch (const Error& error) {
        // Once the staging file is finished it is closed (and usually already
        // published): checkpointing it again would replace the real failure
        // with one about a file that is no longer open.
        if (finished) throw;
        // The first failure is the one reported. A clean-up step that fails
        // after it leaves what the next call or the folder's owner accounts
        // for: a file with its marker, a marker whose file is gone, or a file
        // without a marker.
        try {
            if (discarding(error)) {
                staging->discard();
            } else if (staging->running() == staging->file().written()) {
                staging->write_checkpoint();
                staging->file().finish(false);
            }
        } catch (const std::exception&) {
        }
        throw;
    }
    return destination;
}

void ResumedDownload::transfer_and_publish(ResumableStaging& staging, bool& finished) {
    const std::uint64_t signed_length = length(description);
    if (!(signed_length > 0 && staging.running() == signed_length)) {
        transport.download_into(
            remote, staging.file(), staging.running(), progress,
            [&staging](std::string_view chunk) { staging.on_bytes(chunk); }, [&staging] { staging.on_restart(); });
    }
    staging.write_checkpoint();
    require(staging.file().written() == signed_length, "length_mismatch",
            "Downloaded target is shorter than its signed length");
    verify_hashes(staging);
    staging.file().finish(true);
    finished = true;
    native_files::rename_replace(safe_join(folder, staging.staging_name(), false), destination);
    staging.retire_marker();
    if (on_event) on_event("complete", description, staging.staging_name());
}

void ResumedDownload::verify_hashes(ResumableStaging& staging) {
    const std::uint64_t signed_length = length(description);
    for (const auto& [algorithm, expected] : description.at("hashes").items()) {
        DigestState state(algorithm);
        staging.file().read_prefix(signed_length, [&state](std::string_view chunk) { state.update(chunk); }, progress);
        require(expected.is_string() && state.value() == expected.get_ref<const std::string&>(), "hash_mismatch",
                "Target hash does not match signed metadata");
    }
}

}  // namespace

std::filesystem::path TufClient::download(std::string_view path, const std::filesystem::path& folder,
                                          ProgressCallback progress, DownloadEventHandler on_event,
                                          TufDownloadOptions options) {
    require(options.scope.size() <= download_scope_limit, "size_limit",
            "Download resume scope exceeds its bounded contract");
    const nlohmann::json description = target(path);
    const std::filesystem::path destination = safe_join(folder, path, false);
    const std::filesystem::path parent = destination.parent_path();
    const bool current = current_copy(destination, description, progress);
    private_directory(parent);

    if (current && options.admission) options.admission({parent, true, false, 0, 0, 0});
    if (current && !options.scope.empty())
        retire_published_markers(folder, destination, path, resume_authorization(description),
                                 digest(options.scope, "sha256"));
    if (current && !on_event) return destination;
    const std::string staging_name = new_staging_name(path);
    const std::filesystem::path staging_path = safe_join(folder, staging_name, false);
    struct stat status {};
    require(::lstat(staging_path.c_str(), &status) != 0 && errno == ENOENT, "unsafe_path",
            "Target staging path must be unused");
    if (current) {
        on_event("complete", description, staging_name);
        return destination;
    }

    const nlohmann::json& signed_root = root.at("signed");
    const bool consistent =
        signed_root.contains("consistent_snapshot") && signed_root.at("consistent_snapshot").get<bool>();
    const std::string remote = remote_name(path, description, consistent);

    if (!options.scope.empty() && target_transport.supports_resumption())
        return ResumedDownload{target_transport, std::string(path), remote,   folder, destination,
                               description,      progress,          options, on_event, limits.checkpoint_bytes}
            .run();

    if (options.admission) options.admission({parent, false, false, 0, 0, 0});
    if (on_event) on_event("prepared", description, staging_name);
    try {
        target_transport.download(remote, staging_path, length(description), progress);
        verify_target_file(staging_path, description, {});
        native_files::rename_replace(staging_path, destination);
        if (on_event) on_event("complete", description, staging_name);
    } catch (...) {
        // The real failure is reported; a staging file that cannot go either
        // is a stray partial under a random name, never the target.
        try {
            remove_entry(staging_path);
        } catch (const std::exception&) {
        }
        throw;
    }
    return destination;
}

}  // namespace zarnu
