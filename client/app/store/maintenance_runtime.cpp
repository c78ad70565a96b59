/*
 * Passes control from a launcher to the maintenance helper named in a version's manifest, and lets
 * that helper learn how it was started. On the launcher side `prepare` finds and checks the
 * helper, and one of the start methods runs it with the variables from `environment`. In the
 * helper `attach` reads those variables back, and `report_ready` writes the file that `launch_gui`
 * polls for. `attached_` and `kept_` record which side holds the object and whether a helper was
 * started, which decides what the destructor removes.
 */
#include "app/store/maintenance_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "app/store/launcher_store.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/posix_native_files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view copy_folder_prefix = "zarnu-maintenance-";
// Begins with the copy prefix too, so a folder named this way would also pass for a maintenance
// copy.
constexpr std::string_view ready_file_prefix = "zarnu-maintenance-ready-";
constexpr char copy_variable[] = "ZARNU_MAINTENANCE_COPY";
constexpr char ready_variable[] = "ZARNU_MAINTENANCE_READY";
constexpr std::uint64_t variable_bound = 8192;
constexpr auto readiness_poll = std::chrono::milliseconds(10);
constexpr auto termination_grace = std::chrono::milliseconds(250);

bool helper_intact(const fs::path& image, const PackageFile& entry) {
    // The size decides first, so a helper of another length is never hashed.
    return fs::file_size(image) == entry.length && digest_file(image, "sha256") == entry.sha256;
}

}  // namespace

// A path that ends in a separator has an empty last component and so is not recognised; pass the
// folder without one.
bool maintenance_copy_folder(const fs::path& folder) {
    return path_utf8(folder.filename()).starts_with(copy_folder_prefix);
}

void require_maintenance_runtime_image(const fs::path& image) {
    // Climbs until the path is empty (a relative image) or is its own parent (the root). For
    // /tmp/zarnu-maintenance-1/bin/zarnu it passes `bin` and refuses at `zarnu-maintenance-1`; the
    // image's own file name is not tested.
    for (auto folder = image.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        require(!maintenance_copy_folder(folder), "maintenance_copy",
                "A temporary maintenance helper cannot start Zarnu");
    }
}

// Leaves `copy_folder_` empty, so the destructor of a runtime made here has nothing to remove and
// the helper is given an empty copy variable.
std::unique_ptr<MaintenanceRuntime> MaintenanceRuntime::prepare(LauncherStore& store, const nlohmann::json& reference,
                                                                std::string_view role, const fs::path&,
                                                                const MaintenanceProgress&) {
    const LauncherManifest manifest = store.manifest(reference);
    // The map is in bytewise order of the helper path, so of two helpers of
    // one role the smaller path is taken.
    const auto helper = std::find_if(manifest.runtime_helpers.begin(), manifest.runtime_helpers.end(),
                                     [&](const auto& entry) { return entry.second == role; });
    require(helper != manifest.runtime_helpers.end(), "maintenance_unavailable",
            "This Zarnu version has no " + std::string(role) + " helper; use the Zarnu installer to uninstall");
    const fs::path image = safe_join(store.payload(reference), helper->first, true);
    // Checked before the runtime is made, so a damaged helper never gets as far as a start method.
    require(helper_intact(image, manifest.files.at(helper->first)), "content_mismatch",
            "The maintenance helper is damaged; run the Zarnu installer to repair it");
    // The constructor is private, which `std::make_unique` cannot reach; hence the plain `new`,
    // owned at once.
    std::unique_ptr<MaintenanceRuntime> runtime(new MaintenanceRuntime());
    runtime->helper_image_ = image;
    return runtime;
}

std::unique_ptr<MaintenanceRuntime> MaintenanceRuntime::attach(std::string_view, std::string_view) {
    const std::string copy = process_environment(copy_variable, variable_bound);
    const std::string ready = process_environment(ready_variable, variable_bound);
    // One filled variable is enough to attach. Empty text counts as not set, which is why
    // `environment` can pass both variables every time.
    if (copy.empty() && ready.empty()) return nullptr;
    const fs::path image = current_executable_path();
    const fs::path ready_file = ready.empty() ? fs::path() : path_from_utf8(ready);
    fs::path copy_folder;
    if (!copy.empty()) {
        copy_folder = path_from_utf8(copy);
        // Checked before the runtime owns the folder: a refused folder is
        // never removed, whatever it names.
        require(maintenance_copy_folder(copy_folder) && copy_folder == image.parent_path(), "maintenance_copy",
                "Maintenance helper copy path is invalid");
    }
    std::unique_ptr<MaintenanceRuntime> runtime(new MaintenanceRuntime());
    // From here on the destructor takes the helper's side: the folder it cleans up is the one this
    // process runs from.
    runtime->attached_ = true;
    runtime->helper_image_ = image;
    runtime->ready_file_ = ready_file;
    runtime->copy_folder_ = copy_folder;
    return runtime;
}

// Without a copy folder nothing happens. A helper has its folder removed after its exit, since its
// own image lies there; a launcher removes the folder at once, but only while `kept_` is false,
// because later a started helper may be using it.
MaintenanceRuntime::~MaintenanceRuntime() {
    if (copy_folder_.empty()) return;
    try {
        if (attached_) native_files::remove_after_exit(copy_folder_);
        else if (!kept_) remove_path_quietly(copy_folder_);
    } catch (const std::exception&) {
        // Cleaning up after a helper must never end the helper with an error.
    }
}

// Reads the members at the time of the call, so `ready_file_` must be set before a helper is
// started. An empty path becomes empty text, which `attach` takes as absent.
std::map<std::string, std::string> MaintenanceRuntime::environment() const {
    return {{copy_variable, path_utf8(copy_folder_)},
            {ready_variable, path_utf8(ready_file_)},
            {"ZARNU_LAUNCHER_HEALTH_NONCE", ""},
            {"ZARNU_LAUNCHER_MANIFEST", ""},
            {"ZARNU_LAUNCHER_BUILD", ""},
            {"ZARNU_LAUNCHER_INTERFACE", ""},
            {"ZARNU_LAUNCHER_DATA_ROOT", ""}};
}

void MaintenanceRuntime::replace(const std::vector<std::string>& arguments) {
    // Set before the process is replaced: on success this object's destructor never runs, so
    // nothing could be recorded afterwards.
    kept_ = true;
    replace_process(helper_image_, arguments, helper_image_.parent_path(), environment());
}

// Returns without waiting for readiness, unlike `launch_gui`, and chooses no ready file. The
// caller owns the child and has to follow its end.
std::unique_ptr<ChildProcess> MaintenanceRuntime::launch_console(const std::vector<std::string>& arguments) {
    kept_ = true;
    return std::make_unique<ChildProcess>(ChildOptions{
        .executable = helper_image_,
        .arguments = arguments,
        .directory = helper_image_.parent_path(),
        .environment = environment(),
        .streams = ChildStreams::console,
        .group = ChildGroup::own,
        .control = ChildControl::interrupt_pipe,
    });
}

std::unique_ptr<ChildProcess> MaintenanceRuntime::launch_gui(const std::vector<std::string>& arguments,
                                                             std::int64_t limit_ms) {
    const fs::path ready_folder = copy_folder_.empty() ? native_files::temporary_directory({}) : copy_folder_;
    // The random part keeps launches that share a temporary folder from taking each other's file
    // for their own. The name must be settled before the child is built, since `environment` hands
    // it over.
    ready_file_ = ready_folder / (std::string(ready_file_prefix) + random_id());
    // Set before the start, so that even when the wait below fails the destructor leaves the
    // folder to the helper.
    kept_ = true;
    auto child = std::make_unique<ChildProcess>(ChildOptions{.executable = helper_image_,
                                                             .arguments = arguments,
                                                             .directory = helper_image_.parent_path(),
                                                             .environment = environment()});

    // The limit runs from after the start, on a clock that changes of the system time do not move.
    // With a limit of zero or less the loop is never entered, and the helper is terminated as not
    // ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Readiness first: a helper that reported and ended at once still opened its window.
        // A ready file of any type counts; a status that cannot be read ends the wait with its error.
        if (entry_exists(ready_file_)) {
            ready = true;
            break;
        }
        // A helper that ended without reporting cannot become ready, so the rest of the limit is
        // not waited out.
        if (child->poll()) break;
        std::this_thread::sleep_for(readiness_poll);
    }
    // Reached after readiness, an early end and a timeout alike, and placed before the throw so
    // that a failed start clears its file too.
    remove_path_quietly(ready_file_);
    if (!ready) {
        // Ended before the error is raised, so that no uninstall window opens after the caller was
        // told that it did not.
        child->terminate(termination_grace);
        throw Error("maintenance_startup", "The uninstall window did not open");
    }
    return child;
}

// The waiting launcher tests only that the file exists, so its text carries no meaning. Without a
// ready file, as after `launch_console` on a fresh runtime, the call does nothing.
void MaintenanceRuntime::report_ready() {
    if (!ready_file_.empty()) atomic_write(ready_file_, "ready");
}

}  // namespace zarnu
