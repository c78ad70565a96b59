// Install and repair: the only writer of a fresh installation. A run first
// verifies the package and the folder without changing anything, then
// prepares and commits the parts it replaces under the setup lock and the
// lifetime lock, and only after giving both up touches the desktop.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/data_folder/brand.hpp"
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
                                    data_entries::launcher / "versions" / std::string(64, '0');
    require_path_room(paths.root, staged_version, package.launcher.longest_native_path());
    require_path_room(paths.root, paths.native / data_entries::bootstrap_update_partial,
                      package.bootstrap.longest_native_path());
}

// What one of the two folders an installation keeps at its top (`native`,
// `launcher`) holds.
enum class Holding {
    nothing,  // an empty folder, or one with only what a file manager adds: what a
              // run interrupted right after making it leaves
    ours,     // only what this system writes there, at every level
    other,    // anything else: not a folder, a link, an entry of the user's own
};

// What desktop file managers write into any folder a user opens: they say
// nothing about whose the folder is, and go with it.
bool file_manager_entry(std::string_view name, const fs::file_status& status) {
    return (name == ".DS_Store" || name == "Icon\r") && fs::is_regular_file(status);
}

// Everything this system writes below the data folder is private: files 0600
// (0700 when executable), folders 0700. What other programs make there on
// the user's behalf is not, and neither links nor other nodes are ever ours.
bool private_node(const fs::file_status& status) {
    return (fs::is_regular_file(status) || fs::is_directory(status)) &&
           (status.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

bool private_file(const fs::file_status& status) { return fs::is_regular_file(status) && private_node(status); }

// A tree whose every node is private, file managers' files aside. `listed`,
// when given, names every file the tree may hold (relative to `root`); an
// interrupted swap's aside of a listed file ("NAME.old") may stand beside it.
// A folder that cannot be listed is not known to be ours.
bool private_tree(const fs::path& root, const std::set<std::string>* listed = nullptr) {
    std::error_code unreadable;
    const fs::file_status top = fs::symlink_status(root, unreadable);
    if (!private_node(top)) return false;
    if (!fs::is_directory(top)) return listed == nullptr;
    try {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
            const fs::file_status status = entry.symlink_status();
            if (file_manager_entry(entry.path().filename().string(), status)) continue;
            if (!private_node(status)) return false;
            if (listed == nullptr || fs::is_directory(status)) continue;
            const std::string name = path_utf8(entry.path().lexically_relative(root));
            const bool aside = name.ends_with(".old") && listed->contains(name.substr(0, name.size() - 4));
            if (!listed->contains(name) && !aside) return false;
        }
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return true;
}

using EntryRule = std::function<bool(const fs::path& entry, const fs::file_status& status)>;

// What a folder holds when each of its entries passes the rule its name
// calls for; `rule` answers empty for a name that has none.
Holding holding(const fs::path& folder, const std::function<EntryRule(const std::string& name)>& rule) {
    std::error_code unreadable;
    const fs::file_status own = fs::symlink_status(folder, unreadable);
    if (!fs::is_directory(own)) return Holding::other;
    Holding found = Holding::nothing;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            const fs::file_status status = entry.symlink_status();
            if (file_manager_entry(name, status)) continue;
            const EntryRule check = rule(name);
            if (!check || !check(entry.path(), status)) return Holding::other;
            found = Holding::ours;
        }
    } catch (const fs::filesystem_error&) {
        return Holding::other;
    }
    // Ours at every level, it is private too; an empty folder need not be.
    return found == Holding::ours && !private_node(own) ? Holding::other : found;
}

bool regular_file(const fs::path&, const fs::file_status& status) { return fs::is_regular_file(status); }
bool any_private_tree(const fs::path& entry, const fs::file_status&) { return private_tree(entry); }

// The rule of a name in a folder where `files` are written by this system
// (any file of that name), `records` also by atomic replacement (whose
// interrupted writes leave private temporaries), `trees` are private trees,
// and interrupted private-folder creations leave their temporaries.
EntryRule named_rule(const std::string& name, const std::set<std::string>& files,
                     const std::set<std::string>& records, const std::set<std::string>& trees) {
    if (files.contains(name) || records.contains(name)) return regular_file;
    if (trees.contains(name) || posix_files::is_folder_temporary(name)) return any_private_tree;
    if (std::ranges::any_of(records, [&](const std::string& record) { return is_write_temporary(name, record); })) {
        return [](const fs::path&, const fs::file_status& status) { return private_file(status); };
    }
    return {};
}

// The files a bootstrap tree may hold: those of the installed bootstrap's
// manifest and of the package's, as an interrupted run may have put either in
// place.
std::set<std::string> bootstrap_files(const DataPaths& paths, const NativePackage& package) {
    std::set<std::string> files;
    for (const auto& [name, file] : package.bootstrap.files) files.insert(name);
    try {
        for (const auto& [name, file] : current_bootstrap(paths).files) files.insert(name);
    } catch (const std::exception&) {
    }
    return files;
}

// native/: the installer's records, bootstrap, staging, theme and brand icon,
// the shortcut ledger and its lock, and the bootstrap self-update's state.
Holding native_holding(const DataPaths& paths, const NativePackage& package) {
    namespace entries = data_entries;
    static const std::set<std::string> files{entries::shortcut_ledger_lock, entries::bootstrap_update_lock};
    static const std::set<std::string> records{
        entries::installation,     entries::setup_status,        entries::bootstrap_json,
        entries::brand_icon,       entries::shortcut_ledger,     entries::bootstrap_update_pending,
        entries::bootstrap_update_rejected, entries::bootstrap_old_files, entries::bootstrap_update_check};
    static const std::set<std::string> trees{entries::bootstrap_update, entries::bootstrap_update_partial,
                                             entries::bootstrap_downloads};
    // What staging holds is a run's own folder, named by `random_id`, or what
    // an earlier build's run left: named after the part it prepares or keeps aside.
    static const std::vector<std::string> staged{entries::staged_bootstrap, entries::staged_launcher_root,
                                                 entries::staged_trust, entries::staged_theme, entries::aside_prefix};
    const std::set<std::string> bootstrap = bootstrap_files(paths, package);
    const std::string theme = path_utf8(paths.theme().filename());
    return holding(paths.native, [&](const std::string& name) -> EntryRule {
        if (name == entries::bootstrap) {
            return [&](const fs::path& entry, const fs::file_status& status) {
                return fs::is_directory(status) && private_tree(entry, &bootstrap);
            };
        }
        if (name == theme) {
            return [](const fs::path& entry, const fs::file_status& status) {
                return fs::is_directory(status) && holding(entry, [](const std::string&) -> EntryRule {
                           return [](const fs::path&, const fs::file_status& file) { return private_file(file); };
                       }) != Holding::other;
            };
        }
        if (name == entries::staging) {
            return [](const fs::path& entry, const fs::file_status&) {
                return holding(entry, [](const std::string& part) -> EntryRule {
                           const bool known = posix_files::is_folder_temporary(part) || is_lower_hex(part, 32) ||
                                              std::ranges::any_of(staged, [&](const std::string& stem) {
                                                  return part.starts_with(stem);
                                              });
                           return known ? EntryRule(any_private_tree) : EntryRule();
                       }) != Holding::other;
            };
        }
        return named_rule(name, files, records, trees);
    });
}

bool version_name(std::string_view name) { return name.size() == 64 && is_lower_hex(name, 64); }

// launcher/: the store's records, owner lock and markers, the folders every
// store is made with, and in `versions` only folders named after a stored
// descriptor's digest that hold no file that descriptor does not list.
Holding launcher_holding(const DataPaths& paths) {
    static const std::set<std::string> files{"bootstrap.lock"};
    static const std::set<std::string> records{"installation.json", "cleanup.json", "start-attempt.json"};
    static const std::set<std::string> trees{"downloads", "download-intents", "staging", "intents", "health", "leases", "rejected"};
    const fs::path manifests = paths.launcher / "manifests";
    return holding(paths.launcher, [&](const std::string& name) -> EntryRule {
        if (name == "manifests") {
            return [](const fs::path& entry, const fs::file_status&) {
                return holding(entry, [](const std::string& stored) -> EntryRule {
                           // A descriptor is stored as its digest's name, or left half
                           // written under that name's temporary.
                           const std::string descriptor = stored.substr(0, 64 + 5);
                           if (!version_name(descriptor.substr(0, 64)) || !descriptor.ends_with(".json")) return {};
                           if (stored == descriptor) return regular_file;
                           if (!is_write_temporary(stored, descriptor)) return {};
                           return [](const fs::path&, const fs::file_status& status) { return private_file(status); };
                       }) != Holding::other;
            };
        }
        if (name == "versions") {
            return [&](const fs::path& entry, const fs::file_status&) {
                return holding(entry, [&](const std::string& version) -> EntryRule {
                           if (posix_files::is_folder_temporary(version)) return any_private_tree;
                           if (!version_name(version)) return {};
                           return [&, version](const fs::path& folder, const fs::file_status& status) {
                               if (!fs::is_directory(status)) return false;
                               std::set<std::string> listed;
                               try {
                                   const fs::path stored = manifests / (version + ".json");
                                   for (const auto& [file, entry] :
                                        LauncherManifest::parse(parse_json(read_file(stored, launcher_descriptor_limit),
                                                                           launcher_descriptor_limit))
                                            .files) {
                                       listed.insert(file);
                                   }
                               } catch (const std::exception&) {
                                   return false;
                               }
                               return private_tree(folder, &listed);
                           };
                       }) != Holding::other;
            };
        }
        return named_rule(name, files, records, trees);
    });
}

// Whether a folder without a record or marker is one a fresh install may
// take over. Install replaces native/ and launcher/ and a later uninstall
// removes everything but player data, so a folder qualifies only when
// whatever it holds under those two names is this system's at every level,
// as are a trust cache and repository records that install would replace,
// and when it holds other files of any kind, one of them vouches that the
// folder was an installation. Without either it may hold only what an
// uninstall keeping player data leaves behind: a "settings.json" alone must
// not let install claim a folder full of other files. A file manager's files
// count for nothing at any level.
bool earlier_data_folder(const DataPaths& paths, const NativePackage& package) {
    const std::string setup_lock = paths.setup_lock.filename().string();
    const std::string lifetime_lock = paths.native_bootstrap_lock.filename().string();
    const std::string marker = paths.setup_incomplete.filename().string();
    bool only_setup_lock = true;
    bool zarnu_entry = false;
    bool vouched = false;
    bool foreign_entry = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(paths.root)) {
        const std::string name = entry.path().filename().string();
        // A crash of a run right after it made the folder leaves the lock
        // file and perhaps a private folder it was making.
        std::error_code error;
        if (name == setup_lock || (posix_files::is_folder_temporary(name) && entry.is_directory(error))) continue;
        if (file_manager_entry(name, entry.symlink_status())) continue;
        only_setup_lock = false;
        zarnu_entry = zarnu_entry || zarnu_entries.contains(name);
        if (entry.path() == paths.native || entry.path() == paths.launcher) {
            const Holding held =
                entry.path() == paths.native ? native_holding(paths, package) : launcher_holding(paths);
            if (held == Holding::other) return false;
            vouched = vouched || held == Holding::ours;
            continue;
        }
        if (entry.path() == paths.trust && !private_tree(paths.trust)) return false;
        if ((entry.path() == paths.repository || entry.path() == paths.repository_ca) &&
            !fs::is_regular_file(entry.symlink_status())) {
            return false;
        }
        foreign_entry = foreign_entry || (name != lifetime_lock && name != marker && !player_data.contains(name));
    }
    return only_setup_lock || (zarnu_entry && (vouched || !foreign_entry));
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
    // at all; a repair writes the record there anew.
    const bool record_file = fs::is_regular_file(fs::symlink_status(paths.installation));
    if (complete && (record_file || !repair)) check_installation(paths);
    if (repair) {
        require(complete || marker, "not_installed", not_installed);
        return;
    }
    require(!complete, "already_installed", "Zarnu is already installed in " + root_text(paths) + "; use repair");
    require(earlier_data_folder(paths, package), "unsafe_path",
            "Choose an empty folder or an earlier Zarnu data folder");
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
    json reference = status.installed() ? status.active : status.candidate;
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
