#include "app/data_folder/brand.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/installer/native_package.hpp"
#include "domain/crypto.hpp"
#include "domain/theme.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/files.hpp"
#include "platform/files/posix_native_files.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A folder moved to another folder must be writable to its owner (its ".."
// entry changes), so a read-only folder of the user's is opened up first.
void move_aside(const fs::path& current, const fs::path& old) {
    if (!entry_exists(current)) return;
    open_owned_folder(current);
    native_files::rename_replace(current, old);
}

void forget_quietly(const fs::path& path) {
    try {
        remove_entry(path);
    } catch (const std::exception&) {
        // Leftovers that no reader trusts once the commit has finished.
    }
}

bool holds_other_than_file(const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    return status.type() != fs::file_type::not_found && !fs::is_regular_file(status);
}

// A pending or rejected update was built against the bootstrap being
// replaced, so none of it may outlive that bootstrap.
void clear_bootstrap_update(const DataPaths& paths) {
    for (const char* tree : {data_entries::bootstrap_update, data_entries::bootstrap_update_partial,
                             data_entries::bootstrap_downloads}) {
        remove_path_quietly(paths.native / tree);
    }
    for (const char* file : {data_entries::bootstrap_update_pending, data_entries::bootstrap_update_rejected,
                             data_entries::bootstrap_old_files}) {
        forget_quietly(paths.native / file);
    }
}

void replace_bootstrap(const DataPaths& paths, const NativePackage& package, const fs::path& staged) {
    move_aside(paths.bootstrap, staged / data_entries::aside(data_entries::bootstrap));
    native_files::rename_replace(staged / data_entries::staged_bootstrap, paths.bootstrap);
    write_record(paths.bootstrap_json, package.bootstrap_manifest);
    clear_bootstrap_update(paths);
}

void write_repository_settings(const DataPaths& paths, const NativePackage& package) {
    std::string ca_bundle;
    if (!package.ca_bundle.empty()) {
        write_record(paths.repository_ca, package.ca_bundle);
        ca_bundle = path_utf8(paths.repository_ca);
    }
    const json settings = {{"ca_bundle", ca_bundle}, {"origin", package.origin}, {"schema_version", 1}};
    write_record(paths.repository, settings.dump());
}

void write_brand_icon(const DataPaths& paths, const NativePackage& package) {
    const fs::path icon = paths.brand_icon();
    if (package.icon.empty()) {
        clear_for_file(icon);
        forget_quietly(icon);
    } else {
        write_record(icon, package.icon);
    }
}

// The theme is written whole beside the installed one and swapped in by one
// rename, so no file of an earlier theme survives into the new one. The
// earlier theme goes aside into staging like every replaced part, whatever
// it holds now: a desktop's folder-icon file or a link there must never
// keep a repair from finishing.
void write_theme(const DataPaths& paths, const NativePackage& package, const fs::path& run) {
    const fs::path theme = paths.theme();
    const fs::path staged = run / data_entries::staged_theme;
    // The earlier theme goes there whether or not this run staged anything.
    private_directory(run);
    if (package.theme) {
        private_directory(staged);
        atomic_write(staged / "theme.json", package.theme->definition);
        for (const auto& [name, bytes] : package.theme->files) atomic_write(staged / name, bytes);
    }
    move_aside(theme, run / data_entries::aside(data_entries::staged_theme));
    if (package.theme) native_files::rename_replace(staged, theme);
}

void write_installation_record(const DataPaths& paths, const NativePackage& package) {
    json record = {
        {"descriptor_sha256", package.descriptor_sha256},
        {"installed_at", utc_now()},
        {"kind", "zarnu-installation"},
        {"origin", package.origin},
        {"schema_version", 1},
    };
    if (package.brand) record["brand"] = brand_json(*package.brand);
    write_record(paths.installation, record.dump());
}

}  // namespace

void write_record(const fs::path& path, std::string_view bytes) {
    clear_for_file(path);
    atomic_write(path, bytes);
}

void clear_record_paths(const DataPaths& paths) {
    for (const fs::path& record : paths.records()) {
        if (record == paths.shortcut_ledger()) continue;
        clear_for_file(record);
    }
    // Only what stands there decides whether the ledger's lock is taken, so
    // a run that finds a file there never waits for a shortcut operation.
    if (holds_other_than_file(paths.shortcut_ledger())) {
        const FileLock held(paths.shortcut_ledger_lock(), true, LockMode::exclusive);
        clear_for_file(paths.shortcut_ledger());
    }
}

fs::path fresh_staging(const DataPaths& paths) {
    const fs::file_status status = fs::symlink_status(paths.staging);
    if (status.type() != fs::file_type::not_found && !fs::is_directory(status)) remove_tree(paths.staging);
    // A folder the user closed is opened before it is made private again.
    open_owned_folder(paths.staging);
    private_directory(paths.staging);
    // Earlier runs' leftovers are of no use to this one; one that stays
    // blocks nothing, as this run works under a name of its own.
    for (const std::string& name : folder_names(paths.staging)) remove_path_quietly(paths.staging / name);
    const fs::path run = paths.staging / random_id();
    private_directory(run);
    return run;
}

void commit(const DataPaths& paths, const NativePackage& package, const InstallPlan& plan, const fs::path& staged) {
    // Before the marker: a record path that cannot be cleared fails the run
    // while the folder still starts as it did.
    clear_record_paths(paths);
    write_record(paths.setup_incomplete, json{{"kind", "zarnu-setup-incomplete"}, {"schema_version", 1}}.dump());
    if (plan.replace_bootstrap) replace_bootstrap(paths, package, staged);
    if (plan.replace_launcher) {
        move_aside(paths.launcher, staged / data_entries::aside(data_entries::launcher));
        native_files::rename_replace(staged / data_entries::staged_launcher_root / data_entries::launcher,
                                     paths.launcher);
    }
    if (plan.replace_trust) {
        move_aside(paths.trust, staged / data_entries::aside(data_entries::trust));
        native_files::rename_replace(staged / data_entries::staged_trust, paths.trust);
    }
    write_repository_settings(paths, package);
    write_brand_icon(paths, package);
    write_theme(paths, package, staged);
    write_installation_record(paths, package);
    // The replaced parts are whatever the folder held, links and names of any
    // kind included; the removal never follows a link. One that fails is
    // reported once the installation is complete: it blocks no later run,
    // which works under names of its own and tries the removal again.
    std::exception_ptr leftover;
    try {
        remove_tree(paths.staging);
    } catch (const std::exception&) {
        leftover = std::current_exception();
    }
    sync_directory(paths.native);
    remove_entry(paths.setup_incomplete);
    if (leftover) std::rethrow_exception(leftover);
}

}  // namespace zarnu
