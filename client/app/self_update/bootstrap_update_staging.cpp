// Staging a bootstrap update: its descriptor and archive come through the
// repository client, and its tree is unpacked and verified beside the
// installed one before a pending record names it. Nothing installed moves.
#include "app/self_update/bootstrap_update.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/self_update/bootstrap_update_files.hpp"
#include "domain/bootstrap_contract.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/posix_native_files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "platform/storage/snapshot_verification.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using namespace bootstrap_self_update;

namespace {

constexpr std::uint64_t rejected_limit = 128;

// The descriptor's bytes, or nothing when the repository publishes no
// bootstrap for this platform.
std::optional<std::string> fetch_descriptor(const BootstrapPaths& paths, TufClient& tuf) {
    try {
        const nlohmann::json description = tuf.target(bootstrap_manifest_target());
        require(size_value(description.at("length")) <= bootstrap_descriptor_limit, "size_limit",
                "Bootstrap update manifest exceeds 512 KiB");
    } catch (const Error& error) {
        if (error.code == "target_not_found") return std::nullopt;
        throw;
    } catch (const nlohmann::json::exception&) {
        throw Error("invalid_manifest", "Bootstrap update manifest is malformed");
    }
    const fs::path file = tuf.download(bootstrap_manifest_target(), paths.downloads, {}, {}, {});
    return read_file(file, bootstrap_descriptor_limit);
}

// "current" is asked first, so a descriptor once rejected but installed since
// counts as installed.
std::string settled_status(const BootstrapPaths& paths, const std::string& text) {
    if (entry_exists(paths.descriptor) && read_file(paths.descriptor, bootstrap_descriptor_limit) == text)
        return "current";
    if (entry_exists(paths.rejected) && read_file(paths.rejected, rejected_limit) == digest(text, "sha256"))
        return "rejected";
    return {};
}

void stage_tree(const BootstrapPaths& paths, TufClient& tuf, const SnapshotManifest& manifest,
                const ProgressCallback& progress) {
    require_path_room(paths.partial, paths.partial, manifest.longest_native_path());
    const nlohmann::json archive = tuf.target(manifest.archive_target);
    const bool authorized = archive.contains("length") && archive.at("length") == manifest.archive_length &&
                            archive.contains("hashes") && archive.at("hashes").contains("sha256") &&
                            archive.at("hashes").at("sha256") == manifest.archive_sha256;
    require(authorized, "content_mismatch", "Bootstrap archive is not authorized with its declared length and hash");
    const fs::path file = tuf.download(manifest.archive_target, paths.downloads, progress, {}, {});
    remove_path_quietly(paths.partial);
    extract_snapshot(manifest, file, paths.partial, progress, nullptr);
    verify_snapshot_tree(manifest, paths.partial, progress);
}

}  // namespace

BootstrapStageResult stage_bootstrap_update(const fs::path& data_root, TufClient& tuf,
                                            const ProgressCallback& progress) {
    const BootstrapPaths paths(fs::absolute(data_root).lexically_normal());
    require(entry_exists(DataPaths(paths.root).installation), "not_installed",
            "Bootstrap updates need an installed Zarnu");
    require_complete_native_install(paths.root);
    const NativeFileLock lock(paths.lock, true, NativeLockSharing::ownership, LockMode::exclusive);
    // A pending update is never replaced: the next bootstrap start may be
    // verifying it already.
    if (entry_exists(paths.pending)) return {false, "pending", ""};
    const std::optional<std::string> text = fetch_descriptor(paths, tuf);
    if (!text) return {false, "not_published", ""};
    const SnapshotManifest manifest = parse_update(*text);
    BootstrapStageResult result{false, settled_status(paths, *text), manifest.build_id};
    if (result.status.empty()) {
        stage_tree(paths, tuf, manifest, progress);
        remove_path_quietly(paths.update);
        native_files::rename_replace(paths.partial, paths.update);
        // Last, so that an update counts as pending only with its whole tree in place.
        atomic_write(paths.pending, *text);
        result = {true, "staged", manifest.build_id};
    }
    remove_path_quietly(paths.downloads);
    remove_old_files(paths);
    return result;
}

}  // namespace zarnu
