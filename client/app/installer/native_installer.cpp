// Install and repair: the only writer of a fresh installation. A run first
// verifies the package and the folder without changing anything, then
// prepares and commits the parts it replaces under the setup lock and the
// lifetime lock, and only after giving both up touches the desktop.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/data_folder/brand.hpp"
#include "app/data_folder/launcher_store_entries.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/installer/native_package.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/desktop/shortcuts.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lock_renewal.hpp"
#include "platform/files/native_lock.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf/tuf_limits.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string root_text(const DataPaths& paths) { return path_utf8(paths.root); }

// Install later removes and replaces whole entries of the data folder, so
// neither folder may hold the other.
void require_apart(const fs::path& package, const fs::path& root) {
    require(!within(root, package) && !within(package, root) && root != package, "unsafe_path",
            "The package and data folders overlap");
}

// The deepest folders the packages' files go into: a launcher version
// staged below a run's own folder, named by `random_id` (32 characters),
// and a bootstrap update's tree.
void require_room(const DataPaths& paths, const NativePackage& package) {
    const fs::path staged_version = paths.staging / std::string(32, '0') / data_entries::staged_launcher_root /
                                    data_entries::launcher / store_entries::versions / std::string(64, '0');
    require_path_room(paths.root, staged_version, package.launcher.longest_native_path());
    require_path_room(paths.root, paths.native / data_entries::bootstrap_update_partial,
                      package.bootstrap.longest_native_path());
}

bool owned_by_user(const fs::path& path) {
    struct stat status{};
    return ::lstat(path_utf8(path).c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

// What the folder holds decides whether this run may go on; nothing changes yet.
void check_folder_state(const DataPaths& paths, const NativePackage& package, bool repair, bool missing) {
    const std::string not_installed = "Zarnu is not installed in " + root_text(paths);
    if (missing) {
        require(!repair, "not_installed", not_installed);
        return;
    }
    const bool marker = entry_exists(paths.setup_incomplete);
    const bool complete = entry_exists(paths.installation) && !marker;
    // Whatever other than a file stands where the record goes is no record
    // at all, nor is a file of the user's that the user's tools closed to
    // them; a repair writes the record there anew.
    const bool record_file = fs::is_regular_file(fs::symlink_status(paths.installation)) &&
                             (!owned_by_user(paths.installation) ||
                              ::access(path_utf8(paths.installation).c_str(), R_OK) == 0);
    if (complete && (record_file || !repair)) check_installation(paths);
    if (repair) {
        require(complete || marker, "not_installed", not_installed);
        return;
    }
    require(!complete, "already_installed", "Zarnu is already installed in " + root_text(paths) + "; use repair");
    if (const std::optional<fs::path> foreign = foreign_entry(paths, package)) {
        throw Error("unsafe_path", "Choose an empty folder or an earlier Zarnu data folder: " + path_utf8(*foreign) +
                                       " is not this system's; move it out of the folder or choose another folder, "
                                       "then try again");
    }
}

// Leftovers of an interrupted bootstrap update would fail the tree check.
void remove_update_leftovers(const fs::path& bootstrap) {
    if (!fs::is_directory(fs::symlink_status(bootstrap))) return;
    std::vector<fs::path> leftovers;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bootstrap)) {
        if (entry.path().extension() == ".old") leftovers.push_back(entry.path());
    }
    for (const fs::path& leftover : leftovers) remove_path_quietly(leftover);
}

bool bootstrap_intact(const DataPaths& paths) {
    try {
        remove_update_leftovers(paths.bootstrap);
        verify_snapshot_tree(current_bootstrap(paths), paths.bootstrap, {});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// What a start takes of the store: the version a launch picks first, which
// it returns, and that version's lease as its launcher holds it. Throws what
// a start would.
json startable_version(const LauncherStore& store) {
    const LauncherStoreRecord status = store.status();
    json reference = json_or_null(status.installed() ? status.active : status.candidate);
    require(!reference.is_null(), "launcher_missing",
            "No installed Zarnu version could be started; run the Zarnu installer and choose Repair");
    store.version_guard(reference, LockMode::shared);
    return reference;
}

// The version a launch would pick first must be whole and startable; an
// unfinished folder fails here, since its store refuses to open below the marker.
bool launcher_intact(const DataPaths& paths) {
    try {
        const std::unique_ptr<LauncherStore> store = LauncherStore::existing(paths.root);
        const json reference = startable_version(*store);
        verify_snapshot_tree(store->manifest(reference), store->payload(reference), {});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A run ends only once what it leaves passes what a start of the folder
// checks: no marker, the lifetime lock a bootstrap shares still the file at
// its path below ordinary folders, and the store's version with its lease.
void require_startable(const DataPaths& paths, const NativeFileLock& lifetime) {
    require_complete_native_install(paths.root);
    require(lifetime.matches_path(paths.native_bootstrap_lock), "lock_failed",
            "Native ownership path changed while locking: " + path_utf8(paths.native_bootstrap_lock) +
                " was replaced during the repair; run it again");
    startable_version(*LauncherStore::existing(paths.root));
}

// Read as a client with the default limits reads its cached root.
bool trust_readable(const DataPaths& paths) {
    const std::uint64_t limit = TufLimits{}.root_bytes;
    try {
        parse_json(read_file(paths.trust / "root.json", limit), limit);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The temporaries that interrupted writes of `records` left in `folder`,
// and with `folders` the folders that interrupted creations left there.
std::vector<fs::path> interrupted_writes(const fs::path& folder, const std::vector<fs::path>& records,
                                         bool folders) {
    std::vector<fs::path> leftovers;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::error_code error;
        bool leftover = folders && posix_files::is_folder_temporary(name) && entry.is_directory(error);
        for (const fs::path& record : records) {
            leftover = leftover ||
                       (record.parent_path() == folder && is_write_temporary(name, record.filename().string()));
        }
        if (leftover) leftovers.push_back(entry.path());
    }
    return leftovers;
}

// A folder left by an interrupted creation is empty; one that is not stays,
// as removing an entry never recurses.
void remove_leftovers(const std::vector<fs::path>& leftovers) {
    for (const fs::path& leftover : leftovers) {
        try {
            remove_entry(leftover);
        } catch (const std::exception&) {
        }
    }
}

// What an interrupted run of the installer left in the folders it writes its
// records into. Nobody else writes these names there while both locks are
// held, and a later run must find the folder as an uninterrupted run leaves it.
// The shortcut ledger is written under its own lock, also by the shortcut
// step of a run that has given both locks up, so its temporaries go only
// under that lock, which is taken only when there is one to remove.
void remove_interrupted_writes(const DataPaths& paths) {
    std::vector<fs::path> records = paths.records();
    std::erase(records, paths.shortcut_ledger());
    for (const fs::path& folder : {paths.root, paths.native}) {
        remove_leftovers(interrupted_writes(folder, records, true));
    }
    const std::vector<fs::path> ledger = {paths.shortcut_ledger()};
    if (!interrupted_writes(paths.native, ledger, false).empty()) {
        const FileLock held(paths.shortcut_ledger_lock(), true, LockMode::exclusive);
        remove_leftovers(interrupted_writes(paths.native, ledger, false));
    }
}

// A store kept as it is carries nothing that earlier runs or stray tools
// left in or at its folders into the installation: staging would refuse on it.
void reclaim_kept_store(const DataPaths& paths) {
    LauncherStore::clear_folder_places(paths.launcher);
    const LauncherStore store(paths.root, true);
    const auto owner = store.owner();
    store.reclaim(std::nullopt);
}

InstallPlan plan_install(const DataPaths& paths, bool repair) {
    InstallPlan plan;
    plan.replace_bootstrap = !repair || !bootstrap_intact(paths);
    plan.replace_launcher = !launcher_intact(paths);
    plan.replace_trust = !trust_readable(paths);
    return plan;
}

fs::path stage(const DataPaths& paths, const NativePackage& package, const InstallPlan& plan,
               const Cancellation& cancellation) {
    const fs::path run = fresh_staging(paths);
    if (plan.replace_bootstrap) {
        const fs::path staged = run / data_entries::staged_bootstrap;
        cancellation.begin_part("installing", "bootstrap");
        extract_snapshot(package.bootstrap, package.bootstrap_archive(), staged, cancellation.progress("installing"),
                         nullptr);
        verify_snapshot_tree(package.bootstrap, staged, {});
    }
    cancellation.check();
    if (plan.replace_launcher) {
        cancellation.begin_part("installing", "launcher");
        NativeInstaller::seed_launcher(run / data_entries::staged_launcher_root, package.launcher_manifest,
                                       package.launcher_archive(), cancellation.progress("installing"));
    }
    cancellation.check();
    if (plan.replace_trust) {
        const fs::path staged = run / data_entries::staged_trust;
        private_directory(staged);
        TufClient::initialize(staged, package.root);
    }
    cancellation.check();
    return run;
}

std::vector<std::string> replaced_parts(const InstallPlan& plan) {
    std::vector<std::string> parts;
    if (plan.replace_bootstrap) parts.push_back("bootstrap");
    if (plan.replace_launcher) parts.push_back("launcher");
    if (plan.replace_trust) parts.push_back("trust");
    return parts;
}

// The locked stretch: planning, staging and the commit. Every failure once
// the setup lock is held is cleaned up here while both locks are still
// held, so no other worker can be in the folder while it is undone.
NativeInstallResult install_locked(const DataPaths& paths, const NativePackage& package, bool repair, bool missing,
                                   const Cancellation& cancellation) {
    InstallFootprint footprint;
    footprint.had_setup_lock = entry_exists(paths.setup_lock);
    // What the user's tools did to the lock file is undone unless another
    // worker holds it, which then shows as busy.
    renew_lock_file(paths.setup_lock, true);
    NativeFileLock setup(paths.setup_lock, true, NativeLockSharing::ownership, LockMode::exclusive);
    // A folder found missing that now holds a lock file this run did not
    // make was made by another worker meanwhile, and is not this run's.
    footprint.created_root = missing && !footprint.had_setup_lock;
    std::unique_ptr<NativeFileLock> lifetime;
    try {
        footprint.had_native = entry_exists(paths.native);
        private_directory(paths.native);
        footprint.had_lifetime_lock = entry_exists(paths.native_bootstrap_lock);
        lifetime = wait_for_zarnu_closed(paths, std::chrono::milliseconds(0), cancellation);
        footprint.holds_lifetime_lock = true;
        restore_private_modes(paths);

        remove_interrupted_writes(paths);
        const InstallPlan plan = plan_install(paths, repair);
        if (!plan.replace_launcher) reclaim_kept_store(paths);
        const fs::path staged = stage(paths, package, plan, cancellation);
        commit(paths, package, plan, staged);
        require_startable(paths, *lifetime);

        NativeInstallResult result;
        result.data_root = paths.root;
        result.repaired = repair;
        result.replaced = replaced_parts(plan);
        result.bootstrap = safe_join(paths.bootstrap, current_bootstrap(paths).executable, true);
        return result;
    } catch (const std::exception& error) {
        if (repair) {
            const auto* file_system = dynamic_cast<const fs::filesystem_error*>(&error);
            write_status(paths, "repair", "failed",
                         file_system ? file_system_failure(*file_system).what() : error.what());
        } else {
            discard_failed_install(paths, footprint);
        }
        throw;
    }
}

// After the locks: the desktop shortcuts. They never fail the operation.
void make_shortcuts(const DataPaths& paths, const NativePackage& package, const NativeInstallRequest& request,
                    NativeInstallResult& result) {
    try {
        const fs::path target = shortcut_bootstrap(paths);
        if (request.repair) {
            result.shortcuts = restore_owned_native_shortcuts(paths.root, target);
        } else if (request.create_shortcut && !(package.brand && package.featured_game)) {
            const std::string name = package.brand ? package.brand->name : "Zarnu";
            const fs::path entry = native_menu_entry(paths.root, "", name);
            create_owned_native_shortcut(DesktopShortcut{target, paths.root, "", name}, entry);
            result.shortcuts.push_back(entry);
        }
    } catch (const std::exception& error) {
        result.shortcut_problem = error.what();
    }
}

void register_installation(const DataPaths& paths, const NativePackage& package, NativeInstallResult& result) {
    try {
        const fs::path target = shortcut_bootstrap(paths);
        const fs::path icon = paths.brand_icon();
        register_uninstall_entry(UninstallEntry{
            uninstall_entry_key(package.brand),
            package.brand ? package.brand->name : "Zarnu",
            package.brand ? package.brand->publisher : "Zarnu",
            "",
            path_utf8(paths.root),
            path_utf8(target),
            path_utf8(entry_exists(icon) ? icon : target),
        });
    } catch (const std::exception& error) {
        if (result.shortcut_problem.empty()) result.shortcut_problem = error.what();
    }
}

// The record is written once the locks are given up, so it takes the setup
// lock back for the write and skips it when another worker now owns the
// folder: that worker may be removing it. The lock file is not made again
// for this, as an uninstall may have removed it on purpose.
void record_success(const DataPaths& paths, std::string_view action, const std::string& message) {
    std::unique_ptr<NativeFileLock> setup;
    try {
        setup = std::make_unique<NativeFileLock>(paths.setup_lock, false, NativeLockSharing::ownership,
                                                 LockMode::exclusive);
    } catch (const std::exception&) {
        return;
    }
    write_status(paths, action, "succeeded", message);
}

}  // namespace

void discard_failed_install(const DataPaths& paths, const InstallFootprint& footprint) noexcept {
    if (footprint.created_root) {
        remove_path_quietly(paths.root);
        return;
    }
    remove_path_quietly(paths.staging);
    // A commit had started, or an installation is present: left for a repair.
    // An entry that cannot be looked at counts as present, so nothing more goes.
    if (entry_exists(paths.setup_incomplete, UnreadableEntry::present) ||
        entry_exists(paths.installation, UnreadableEntry::present))
        return;
    if (!footprint.had_native) remove_path_quietly(paths.native);
    // Removed while still held: a worker that opens the file after this
    // finds its path gone and refuses it, so none can lock a lost file.
    if (footprint.holds_lifetime_lock && !footprint.had_lifetime_lock) {
        remove_path_quietly(paths.native_bootstrap_lock);
    }
    if (!footprint.had_setup_lock) remove_path_quietly(paths.setup_lock);
}

namespace {

NativeInstallResult install_folder(const NativeInstallRequest& request, std::string_view seal,
                                   const NativeSetupCallbacks& callbacks) {
    const Cancellation cancellation(callbacks);
    const std::string_view action = request.repair ? "repair" : "install";

    // Verification: nothing in the data folder changes.
    if (callbacks.progress) callbacks.progress("verifying", 0, 0);
    const NativePackage package =
        read_native_package(request.package, std::string(seal), cancellation.progress("verifying"),
                            [&cancellation](std::string_view name) { cancellation.begin_part("verifying", name); });
    const DataPaths paths(data_folder(request.data_root));
    require_apart(package.folder, paths.root);
    require_room(paths, package);
    const bool missing = !entry_exists(paths.root);
    check_folder_state(paths, package, request.repair, missing);
    if (!missing) require_no_foreign_access(paths);
    private_directory(paths.root);

    NativeInstallResult result = install_locked(paths, package, request.repair, missing, cancellation);

    make_shortcuts(paths, package, request, result);
    register_installation(paths, package, result);
    record_success(paths, action, result.shortcut_problem);
    return result;
}

}  // namespace

NativeInstallResult NativeInstaller::install(const NativeInstallRequest& request, std::string_view seal,
                                             const NativeSetupCallbacks& callbacks) {
    return with_file_sentences([&] { return install_folder(request, seal, callbacks); });
}

void NativeInstaller::seed_launcher(const fs::path& store_root, std::string_view descriptor, const fs::path& archive,
                                    const ProgressCallback& progress) {
    LauncherStore store(store_root, true);
    store.seed_initial(descriptor, archive, progress);
}

}  // namespace zarnu
