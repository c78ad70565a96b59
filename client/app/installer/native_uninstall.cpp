#include "app/data_folder/brand.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "platform/desktop/document_handler_registration.hpp"
#include "platform/desktop/shortcuts.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lock_renewal.hpp"
#include "platform/files/posix_native_files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view removing = "removing";
constexpr std::string_view marker_text = R"({"kind":"zarnu-setup-incomplete","schema_version":1})";

// The entries of one folder in listing order, unsorted and unbounded.
std::vector<fs::path> children(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const std::string& name : folder_names(folder)) entries.push_back(folder / name);
    return entries;
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

// For an entry whose removal the uninstall does not depend on: one that
// stays keeps the folder, which a later uninstall removes.
void remove_quietly(const fs::path& path) {
    try {
        remove_entry(path);
    } catch (const Error&) {
    }
}

// Removes one entry, a folder with its whole tree. A link is removed as a
// link, so nothing outside the data folder is ever reached through one.
// A folder of the user's own is made accessible to them first: the data
// folder is theirs, and a read-only folder in it must not stop the removal
// half-way.
void remove_or_defer(const fs::path& path, const fs::path& trash, std::vector<fs::path>& deferred) {
    if (!is_folder(path)) {
        if (!native_files::remove_or_trash(path, trash)) deferred.push_back(path);
        return;
    }
    open_owned_folder(path);
    for (const fs::path& child : children(path)) remove_or_defer(child, trash, deferred);
    try {
        remove_entry(path);
    } catch (const Error&) {
        // A folder that holds an entry put off until exit cannot go yet.
        if (deferred.empty()) throw;
    }
}

void report(const NativeSetupCallbacks& callbacks, std::uint64_t done, std::uint64_t total) {
    if (callbacks.progress) callbacks.progress(removing, done, total);
}

bool empty_folder(const fs::path& folder) {
    std::error_code error;
    const bool empty = fs::is_empty(folder, error);
    return !error && empty;
}

// What becomes of one entry of the data folder.
enum class Fate {
    last,     // the marker and the two lock files, which go once the rest is gone
    kept,     // the player's data, when the request keeps it
    removed,  // everything else
};

Fate fate(const NativeUninstallRequest& request, const fs::path& entry) {
    const std::string name = path_utf8(entry.filename());
    if (name == setup_incomplete_marker || name == native_bootstrap_lock_name || name == setup_lock_name) {
        return Fate::last;
    }
    return request.remove_data || !player_data.contains(name) ? Fate::removed : Fate::kept;
}

// The locks that keep every setup and every image of the folder out until
// the uninstall is done.
struct FolderHold {
    std::unique_ptr<NativeFileLock> setup;
    std::unique_ptr<NativeFileLock> lifetime;
};

FolderHold hold_folder(const DataPaths& paths, const NativeUninstallRequest& request,
                       const Cancellation& cancellation) {
    FolderHold hold;
    // What the user's tools did to the lock file is undone unless another
    // worker holds it, which then shows as busy.
    renew_lock_file(paths.setup_lock, true);
    hold.setup = std::make_unique<NativeFileLock>(paths.setup_lock, true, NativeLockSharing::ownership,
                                                  LockMode::exclusive);
    hold.lifetime = wait_for_zarnu_closed(paths, request.wait, cancellation);
    return hold;
}

// What this user cannot remove refuses the uninstall before anything goes,
// so that it never stops half-way on it.
void require_removable(const DataPaths& paths, const NativeUninstallRequest& request) {
    open_owned_folder(paths.root);
    for (const fs::path& entry : children(paths.root)) {
        if (fate(request, entry) == Fate::removed) require_removable_tree(entry);
    }
}

// From here on every image of the folder refuses to start, and a failure
// leaves a folder that a second uninstall accepts.
void withdraw_installation(const DataPaths& paths, NativeUninstallResult& result) {
    write_record(paths.setup_incomplete, marker_text);
    const std::optional<Brand> brand = installed_brand(paths.root);
    remove_tree(paths.installation);
    remove_uninstall_entry(uninstall_entry_key(brand));

    try {
        result.changed_shortcuts = remove_owned_native_shortcuts(paths.root).preserved;
    } catch (const std::exception&) {
        result.changed_shortcuts.clear();
    }
    // The desktop's opener of launch documents would start a helper that is
    // about to go; one that starts another installation's helper stays.
    try {
        unregister_document_handler(paths.root);
    } catch (const std::exception&) {
    }
}

void remove_contents(const DataPaths& paths, const NativeUninstallRequest& request, const fs::path& trash,
                     NativeUninstallResult& result) {
    for (const fs::path& entry : children(paths.root)) {
        switch (fate(request, entry)) {
            case Fate::last: break;
            case Fate::kept: result.kept.push_back(entry); break;
            case Fate::removed: remove_or_defer(entry, trash, result.deferred); break;
        }
    }
}

// The lock files go while they are still held: a worker that opened one
// earlier then fails the lock's path check, and one that comes later
// makes a new file. Removed after the release, two workers could each
// lock a different file of the same name. The marker goes last of the
// three, so a crash before it leaves a folder the next uninstall accepts.
void release_folder(const DataPaths& paths, FolderHold hold) {
    remove_quietly(paths.native_bootstrap_lock);
    remove_quietly(paths.setup_lock);
    remove_entry(paths.setup_incomplete);
    hold.lifetime.reset();
    hold.setup.reset();
}

NativeUninstallResult uninstall_folder(const NativeUninstallRequest& request, const NativeSetupCallbacks& callbacks) {
    const DataPaths paths(data_folder(request.data_root));
    require(entry_exists(paths.installation) || entry_exists(paths.setup_incomplete), "not_installed",
            "Zarnu is not installed in " + path_utf8(paths.root));

    // Before anything changes: the lock files and leases below are renewed.
    require_no_foreign_access(paths);

    NativeUninstallResult result;
    result.data_root = paths.root;
    const fs::path trash = native_files::temporary_directory(paths.root) / ("zarnu-removed-" + random_id());
    const Cancellation cancellation(callbacks);
    FolderHold hold = hold_folder(paths, request, cancellation);
    // The last point at which stopping leaves the installation as it was.
    cancellation.check();
    report(callbacks, 0, 0);

    require_removable(paths, request);
    withdraw_installation(paths, result);
    remove_contents(paths, request, trash, result);
    release_folder(paths, std::move(hold));

    if (request.remove_data || empty_folder(paths.root)) remove_quietly(paths.root);
    if (!result.deferred.empty()) native_files::remove_after_exit(trash);
    result.data_removed = !entry_exists(paths.root, UnreadableEntry::present);
    report(callbacks, 1, 1);
    return result;
}

}  // namespace

NativeUninstallResult NativeInstaller::uninstall(const NativeUninstallRequest& request,
                                                 const NativeSetupCallbacks& callbacks) {
    return with_file_sentences([&] { return uninstall_folder(request, callbacks); });
}

}  // namespace zarnu
