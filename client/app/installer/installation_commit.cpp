#include "app/installation/brand.hpp"
#include "app/installation/native_install_internal.hpp"
#include "app/installer/native_package.hpp"
#include "domain/theme.hpp"
#include "platform/entry_presence.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/posix_native_files.hpp"
#include "platform/private_directories.hpp"
#include "platform/tree.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void move_aside(const fs::path& current, const fs::path& old) {
    if (entry_exists(current)) native_files::rename_replace(current, old);
}

void forget_quietly(const fs::path& path) {
    try {
        remove_entry(path);
    } catch (const std::exception&) {
        // Leftovers that no reader trusts once the commit has finished.
    }
}

// A pending or rejected update was built against the bootstrap being
// replaced, so none of it may outlive that bootstrap.
void clear_bootstrap_update(const DataPaths& paths) {
    for (const char* tree : {"bootstrap-update", "bootstrap-update.partial", "bootstrap-downloads"}) {
        remove_path_quietly(paths.native / tree);
    }
    for (const char* file : {"bootstrap-update.json", "bootstrap-update.rejected", "bootstrap-old-files"}) {
        forget_quietly(paths.native / file);
    }
}

void replace_bootstrap(const DataPaths& paths, const NativePackage& package) {
    move_aside(paths.bootstrap, paths.staging / "old-bootstrap");
    native_files::rename_replace(paths.staging / "bootstrap", paths.bootstrap);
    atomic_write(paths.bootstrap_json, package.bootstrap_manifest);
    clear_bootstrap_update(paths);
}

void write_repository_settings(const DataPaths& paths, const NativePackage& package) {
    std::string ca_bundle;
    if (!package.ca_bundle.empty()) {
        atomic_write(paths.repository_ca, package.ca_bundle);
        ca_bundle = path_utf8(paths.repository_ca);
    }
    const json settings = {{"ca_bundle", ca_bundle}, {"origin", package.origin}, {"schema_version", 1}};
    atomic_write(paths.repository, settings.dump());
}

void write_brand_icon(const DataPaths& paths, const NativePackage& package) {
    const fs::path icon = brand_icon_path(paths.root);
    if (package.icon.empty()) {
        forget_quietly(icon);
    } else {
        atomic_write(icon, package.icon);
    }
}

// The theme is written whole beside the installed one and swapped in by one
// rename, so no file of an earlier theme survives into the new one. The
// earlier theme goes aside into staging like every replaced part, whatever
// it holds now: a desktop's folder-icon file or a link there must never
// keep a repair from finishing.
void write_theme(const DataPaths& paths, const NativePackage& package) {
    const fs::path theme = theme_directory(paths.root);
    const fs::path staged = paths.staging / "theme";
    // The earlier theme goes there whether or not this run staged anything.
    private_directory(paths.staging);
    remove_path_quietly(staged);
    if (package.theme) {
        private_directory(staged);
        atomic_write(staged / "theme.json", package.theme->definition);
        for (const auto& [name, bytes] : package.theme->files) atomic_write(staged / name, bytes);
    }
    move_aside(theme, paths.staging / "old-theme");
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
    atomic_write(paths.installation, record.dump());
}

}  // namespace

void commit(const DataPaths& paths, const NativePackage& package, const InstallPlan& plan) {
    atomic_write(paths.setup_incomplete, json{{"kind", "zarnu-setup-incomplete"}, {"schema_version", 1}}.dump());
    if (plan.replace_bootstrap) replace_bootstrap(paths, package);
    if (plan.replace_launcher) {
        move_aside(paths.launcher, paths.staging / "old-launcher");
        native_files::rename_replace(paths.staging / "launcher-root" / "launcher", paths.launcher);
    }
    if (plan.replace_trust) {
        move_aside(paths.trust, paths.staging / "old-trust");
        native_files::rename_replace(paths.staging / "trust", paths.trust);
    }
    write_repository_settings(paths, package);
    write_brand_icon(paths, package);
    write_theme(paths, package);
    write_installation_record(paths, package);
    // The replaced parts are whatever the folder held, links and names of any
    // kind included; the removal never follows a link, and what it cannot
    // remove the next run's staging clears again.
    remove_path_quietly(paths.staging);
    sync_directory(paths.native);
    remove_entry(paths.setup_incomplete);
}

}  // namespace zarnu
