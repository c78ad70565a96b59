/*
 * Hands a launcher process over to a maintenance helper while the helper's version is held in
 * place. Each entry point settles on a store and a version reference, takes the store's owner lock
 * and then a shared lease on that version, and only then prepares the runtime. The console paths
 * finish in `replace`, while the window path gives the prepared runtime to its caller.
 * `RunningVersion` does the locking for the two paths that start from a running image; the
 * bootstrap path takes the same locks itself, for the version the store names.
 */
#include "app/maintenance/maintenance_preparation.hpp"

#include "app/command_line/cli_entry.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/data_folder/managed_version.hpp"
#include "app/maintenance/maintenance_commands.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/running_image_guards.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A normal return from `replace` counts as a failure. Throwing here keeps the caller from going on
// as if the helper had taken over.
[[noreturn]] void replacement_returned() {
    throw Error("maintenance_failed", "Maintenance process replacement returned unexpectedly");
}

// The running image's own version, or the refusal `missing_message`.
ManagedVersion running_version(const fs::path& image, const std::string& missing_message) {
    // Staged images are turned away before the version lookup, so their refusal comes ahead of
    // `missing_message`.
    reject_staged_image(image);
    const std::optional<ManagedVersion> version = managed_version(image);
    require(version.has_value(), "maintenance_unavailable", missing_message);
    return *version;
}

// Whether the image is the version's entry at `entry`, links followed. A
// missing entry is not the image; only when neither can be reached is the
// file-system error raised.
bool is_entry(const fs::path& image, const LauncherStore& store, const json& reference, const std::string& entry) {
    return fs::equivalent(image, safe_join(store.payload(reference), entry, true));
}

// The running image's own version, held by the store's ownership and a shared
// lease on the version, once the image is proven to be the version's `entry`.
struct RunningVersion {
    // Members are built in declaration order and each relies on earlier ones: the image gives the
    // version, its root the store, and the owner lock is taken before the lease and the manifest
    // read. Destruction runs backwards, so the lease is released before the owner lock. Moving a
    // field changes both sequences.
    fs::path image = current_executable_path();
    ManagedVersion version;
    LauncherStore store;
    std::unique_ptr<FileLock> owner;
    json reference;
    std::unique_ptr<FileLock> lease;
    LauncherManifest manifest;

    // `entry` is a pointer to member, so one constructor can check either the command-line or the
    // GUI executable. If the check in the body throws, the members already built are destroyed and
    // both locks go with them.
    RunningVersion(std::string_view build_id, const std::string& missing_message,
                   std::string LauncherManifest::*entry, const std::string& identity_message)
        : version(running_version(image, missing_message)),
          store(version.root, false),
          owner(store.owner()),
          reference(LauncherVersionReference{std::string(build_id), version.manifest_sha256}.to_json()),
          lease(store.version_guard(reference, LockMode::shared)),
          manifest(store.manifest(reference)) {
        require(is_entry(image, store, reference, manifest.*entry), "launcher_identity", identity_message);
    }
};

}  // namespace

void bootstrap_maintenance_handoff(const fs::path& data_root, const std::vector<std::string>& maintenance,
                                   const std::function<bool()>& interrupted, bool json_requested) {
    LauncherStore store(data_root, false);
    const auto owner = store.owner();
    // Recovery runs under the owner lock and before `status()`, so the active version is read from
    // the state that recovery leaves.
    store.recover_attempt();
    json reference = json_or_null(store.status().active);
    if (reference.is_null()) reference = store.fallback_active();
    // Both locks stay held until the image is replaced; being close-on-exec,
    // they go with it.
    const auto lease = store.version_guard(reference, LockMode::shared);
    auto runtime = prepare_console_maintenance(store, reference, data_root, interrupted, json_requested);
    runtime->replace(maintenance);
    replacement_returned();
}

CliMaintenanceResult run_cli_maintenance(const fs::path& data_root, const std::vector<std::string>& arguments,
                                         std::string_view build_id, const std::function<bool()>& interrupted) {
    // A non-null result means the command was answered here, before the startup check and without
    // `RunningVersion` taking its locks.
    json result = native_maintenance_control(data_root, arguments, interrupted);
    if (!result.is_null()) return {std::move(result), 0};
    const std::vector<std::string> maintenance = maintenance_arguments(arguments, data_root);
    require(!maintenance.empty(), "usage", "Expected a native maintenance command");
    // Tested before `RunningVersion` is built, so a launcher whose startup is still pending is
    // refused without taking the owner lock or the lease.
    require(!launcher_startup_pending(), "maintenance_unavailable",
            "Start native maintenance through the installed bootstrap to release startup ownership");

    RunningVersion running(build_id, "Installed maintenance needs a managed launcher image; use the external installer",
                           &LauncherManifest::executable, "Native maintenance requires this build's verified CLI image");

    const CliEntry entry = parse_cli_entry(arguments, data_root, nullptr);
    auto runtime =
        prepare_console_maintenance(running.store, running.reference, data_root, interrupted, entry.json);
    runtime->replace(maintenance);
    replacement_returned();
}

std::unique_ptr<MaintenanceRuntime> prepare_gui_maintenance(const fs::path& data_root, std::string_view build_id,
                                                            MaintenanceProgress progress) {
    RunningVersion running(build_id,
                           "Start the installed Zarnu GUI or use the external installer to review removal",
                           &LauncherManifest::gui_executable,
                           "Maintenance handoff requires this build's verified GUI image");
    // `running` is destroyed only after the return value is built, so the whole preparation
    // happens under its locks.
    return MaintenanceRuntime::prepare(running.store, running.reference, "maintenance-gui", data_root, progress);
}

}  // namespace zarnu
