// The installed bootstrap: which images count as installed, the lifetime lock
// they hold, and what a bootstrap update must be. Staging and applying an
// update live beside this file.
#include "app/self_update/bootstrap_update.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/installation/native_install.hpp"
#include "app/installation/native_install_internal.hpp"
#include "app/self_update/bootstrap_update_files.hpp"
#include "domain/bootstrap_contract.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/entry_presence.hpp"
#include "platform/files.hpp"
#include "platform/native_platform.hpp"
#include "platform/paths.hpp"
#include "platform/process_identity.hpp"
#include "platform/tree.hpp"

namespace zarnu {

namespace fs = std::filesystem;

using bootstrap_self_update::BootstrapPaths;
using bootstrap_self_update::check_copy_suffix;

namespace {

constexpr const char* bootstrap_entry = "zarnu-bootstrap";
constexpr std::uint64_t max_update_files = 4096;
// Applied to the archive and to its expanded size separately, so the two together may come to more
// than this.
constexpr std::uint64_t max_update_bytes = 1073741824;
// Bounds both the read of the start-check record and its parse.
constexpr std::uint64_t check_record_limit = 4096;

// A copy of the entry made for its start check: "zarnu-bootstrap." followed
// by a random identifier and the suffix, directly in the installed bin folder.
bool is_check_copy(const fs::path& path, const BootstrapPaths& paths) {
    if (path.parent_path() != paths.installed / "bin") return false;
    const std::string name = path_utf8(path.filename());
    const std::string prefix = std::string(bootstrap_entry) + ".";
    const std::string suffix = check_copy_suffix;
    // The exact length is tested first, so prefix and suffix cannot overlap and `all_of` sees just
    // the 32 characters between them. The prefix has 16 characters, so a match is 48 characters
    // long plus the suffix. Upper-case hexadecimal digits do not match.
    return name.size() == prefix.size() + 32 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

namespace bootstrap_self_update {

// Climbs from the image to the data folder by name. With N and B standing for
// `data_entries::native` and `data_entries::bootstrap`, both /d/N/B/bin/zarnu-bootstrap and
// /d/N/B/bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut give /d. For the helper the climb to
// `bin` starts at its bundle, not at the image.
std::optional<fs::path> installed_data_root(const fs::path& image) {
    // The layout is read by counting parents, so a ".." or "." component would shift the levels
    // and must be ruled out first.
    require(image.has_root_directory() && image == image.lexically_normal(), "unsafe_path",
            "Bootstrap image path must be absolute and normalized");
    const fs::path macos = image.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    const bool helper = image.filename() == "zarnu-shortcut" && macos.filename() == "MacOS" &&
                        contents.filename() == "Contents" && bundle.filename() == "ZarnuShortcut.app";
    const fs::path bin = helper ? bundle.parent_path() : image.parent_path();
    const fs::path bootstrap = bin.parent_path();
    const fs::path native = bootstrap.parent_path();
    if (bin.filename() != "bin" || bootstrap.filename() != data_entries::bootstrap ||
        native.filename() != data_entries::native)
        return std::nullopt;
    // Anything else that runs from an installed bin folder is refused rather
    // than treated as a foreign image that needs no lock.
    require(helper || path_utf8(image.filename()) == bootstrap_entry, "native_install_trust",
            "Unknown installed bootstrap entry");
    return native.parent_path();
}

// Only the JSON library's exceptions become "invalid_manifest"; an `Error` from
// `validate_bootstrap_update`, such as "launcher_incompatible" or "size_limit", keeps its own
// code.
SnapshotManifest parse_update(const std::string& text) {
    try {
        SnapshotManifest manifest = SnapshotManifest::parse(parse_json(text, bootstrap_descriptor_limit));
        validate_bootstrap_update(manifest);
        return manifest;
    } catch (const nlohmann::json::exception&) {
        throw Error("invalid_manifest", "Bootstrap update manifest is malformed");
    }
}

// Clears what earlier updates left in the installed tree. Matches are collected first and removed
// afterwards, so the walk never steps through a tree that is being changed. The `old_files` marker
// records the outcome: it goes when everything was removed and otherwise stays or is created.
void remove_old_files(const BootstrapPaths& paths) {
    std::error_code error;
    // The status is taken without following links, so a link in place of the installed tree ends
    // the clean-up here with the marker untouched.
    if (!fs::is_directory(fs::symlink_status(paths.installed, error)) || error) return;
    std::vector<fs::path> found;
    bool all_removed = true;
    fs::recursive_directory_iterator walk(paths.installed, error);
    if (error) all_removed = false;
    for (; !error && walk != fs::recursive_directory_iterator(); ++walk) {
        if (walk->path().extension() == ".old" || is_check_copy(walk->path(), paths)) found.push_back(walk->path());
    }
    for (const fs::path& path : found) {
        try {
            // The call stands left of `&&` so that it still runs after an earlier removal has
            // failed; the other way round, one failure would skip all the remaining paths.
            all_removed = remove_entry(path) && all_removed;
        } catch (const std::exception&) {
            all_removed = false;
        }
    }
    // Without a pending record a staged tree is a leftover: staging replaces
    // it whole under the same lock before it writes a new record.
    if (!entry_exists(paths.pending)) all_removed = remove_path_quietly(paths.update) && all_removed;
    if (all_removed) {
        try {
            remove_entry(paths.old_files);
        } catch (const std::exception&) {
        }
    } else if (!entry_exists(paths.old_files)) {
        // The marker is only tested for presence here, so an empty file is enough and an existing
        // one is not rewritten.
        atomic_write(paths.old_files, "");
    }
}

}  // namespace bootstrap_self_update

using namespace bootstrap_self_update;

// Completeness is checked before the lock is opened, so an unfinished installation is refused
// without touching the lock. Shared mode lets several installed images run side by side while
// keeping out an exclusive holder.
std::unique_ptr<NativeFileLock> bootstrap_lifetime(const fs::path& image) {
    const std::optional<fs::path> root = installed_data_root(image);
    if (!root) return nullptr;
    require_complete_native_install(*root);
    return std::make_unique<NativeFileLock>(*root / native_bootstrap_lock_name, true, NativeLockSharing::lifetime,
                                            LockMode::shared);
}

void end_leftover_start_check(const fs::path& data_root) noexcept {
    try {
        const BootstrapPaths paths(data_root);
        if (!entry_exists(paths.check)) return;
        // The inner handler covers reading, parsing and ending the process group, so a failure in
        // any of them still leads to the record's removal below. The outer one absorbs failures of
        // the lookup and of the removal itself, as `noexcept` demands.
        try {
            end_recorded_process_group(parse_json(read_file(paths.check, check_record_limit), check_record_limit));
        } catch (const std::exception&) {
            // A record that cannot be read names nothing to end.
        }
        remove_entry(paths.check);
    } catch (const std::exception&) {
    }
}

bool bootstrap_update_pending(const fs::path& data_root) { return entry_exists(BootstrapPaths(data_root).pending); }

std::string bootstrap_manifest_target() { return "bootstrap-" + native_platform() + ".manifest.json"; }

void validate_bootstrap_update(const SnapshotManifest& manifest) {
    validate_bootstrap_contract(manifest);
    const nlohmann::json& document = manifest.document;
    // Looked up with `find`, so a missing field is reported as "launcher_incompatible" and not as
    // a JSON exception, which `parse_update` would turn into "invalid_manifest".
    const auto lease = document.find("runtime_lease_abi");
    require(lease != document.end() && integer_equals(*lease, 1), "launcher_incompatible",
            "Bootstrap updates require the current native lifetime contract");
    const auto schema = document.find("application_schema");
    require(schema != document.end() && schema->is_object(), "launcher_incompatible",
            "Bootstrap update data contract is missing");
    // A size of 2 with both names present leaves no room for another key. A minimum and maximum of
    // 1 pass; a maximum of 2 or an added third member is refused.
    require(schema->size() == 2 && schema->contains("minimum") && schema->contains("maximum") &&
                integer_equals(schema->at("minimum"), 1) && integer_equals(schema->at("maximum"), 1),
            "launcher_incompatible", "Bootstrap update data contract is unsupported");
    require(manifest.platform == native_platform(), "launcher_incompatible",
            "Bootstrap update targets another platform");
    // The limits are inclusive: 4096 files pass and 4097 fail.
    require(manifest.files.size() <= max_update_files && manifest.archive_length <= max_update_bytes &&
                manifest.expanded_length <= max_update_bytes,
            "size_limit", "Bootstrap update exceeds its size limit");
}

}  // namespace zarnu
