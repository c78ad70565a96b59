// Which launcher version the store can offer: the record as far as it can be
// trusted, a version's verified descriptor and payload folder, and the newest
// intact version when nothing recorded can be started.

#include <optional>
#include <string>

#include "app/data_folder/launcher_version_reference.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace {

constexpr std::size_t fallback_entry_limit = 64;

// Failures of the record that leave nothing to select; any other failure
// (an unreadable file, a record with bad field values) is the caller's to see.
bool unselectable(const Error& error) {
    return error.code == "launcher_state" || error.code == "unsupported_schema" || error.code == "invalid_json" ||
           error.code == "size_limit";
}

// What the record says failed; a record that cannot be read says nothing.
std::string recorded_failure(const LauncherStore& store) {
    try {
        const auto record = store.selection();
        return record ? failed_version(*record) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// A marker that cannot be examined counts as one: the fallback would rather
// start an older version than one that may have failed.
bool marked_failed(const LauncherStore& store, const std::string& manifest_sha256) {
    try {
        std::error_code unknown;
        const auto status = std::filesystem::symlink_status(store.failure_marker(manifest_sha256), unknown);
        return status.type() != std::filesystem::file_type::not_found;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

std::string failed_version(const LauncherStoreRecord& record) {
    const auto failed = record.failed_reference();
    return failed ? failed->manifest_sha256 : std::string();
}

std::optional<LauncherStoreRecord> LauncherStore::selection() const {
    try {
        return load();
    } catch (const Error& error) {
        if (unselectable(error)) return std::nullopt;
        throw;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

LauncherManifest LauncherStore::manifest(const nlohmann::json& reference) const {
    require(!reference.is_null(), "launcher_missing", "Install a verified launcher first");
    const auto version = LauncherVersionReference::from_json(reference);
    const auto& sha = version.manifest_sha256;

    const auto bytes = read_file(LauncherStoreLayout(launcher).descriptor(sha), launcher_descriptor_limit);
    require(digest(bytes, "sha256") == sha, "content_mismatch", "Stored launcher manifest changed");

    auto parsed = LauncherManifest::parse(parse_json(bytes, launcher_descriptor_limit));
    require(parsed.build_id == version.build_id &&
                parsed.platform == native_platform(),
            "launcher_state", "Launcher identity/platform differs from its local reference");
    return parsed;
}

std::filesystem::path LauncherStore::payload(const nlohmann::json& reference) const {
    require(!reference.is_null(), "launcher_missing", "No working launcher is installed");
    return LauncherStoreLayout(launcher).version(LauncherVersionReference::from_json(reference).manifest_sha256);
}

nlohmann::json LauncherStore::fallback_active() const {
    nlohmann::json best;
    std::filesystem::file_time_type best_time{};
    std::size_t count = 0;
    // The newest folder on disk is often the release that just failed.
    const std::string failed = recorded_failure(*this);

    for (const auto& entry : std::filesystem::directory_iterator(LauncherStoreLayout(launcher).folder(store_entries::versions))) {
        // The bound holds whatever was found so far: a folder this full is not
        // a store this system keeps.
        require(++count <= fallback_entry_limit, "launcher_state", "Too many launcher versions to choose a fallback");
        const auto name = path_utf8(entry.path().filename());
        if (!entry.is_directory() || entry.is_symlink()) continue;
        if (name.size() != 64) continue;
        if (name == failed || marked_failed(*this, name)) continue;

        // An unusable version is passed over, never a reason to give up: the
        // fallback exists for stores where something already went wrong.
        try {
            const auto stored = parse_json(
                read_file(LauncherStoreLayout(launcher).descriptor(name), launcher_descriptor_limit),
                launcher_descriptor_limit);
            const auto candidate = LauncherVersionReference{LauncherManifest::parse(stored).build_id, name}.to_json();
            manifest(candidate);
            const auto time = std::filesystem::last_write_time(entry.path());
            if (best.is_null() || best_time < time) {
                best = candidate;
                best_time = time;
            }
        } catch (const std::exception&) {
            continue;
        }
    }

    require(!best.is_null(), "launcher_missing", "No installed Zarnu version could be started; run the Zarnu installer and choose Repair", {"self status"});
    return best;
}

}  // namespace zarnu
