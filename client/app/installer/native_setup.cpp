#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/data_folder/native_install_internal.hpp"
#include "app/self_update/bootstrap_update.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "domain/error.hpp"
#include "host/process_table.hpp"
#include "host/running_image.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/lock_renewal.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds retry_interval{100};

// The deadline is tested before anything else, so a wait of 0 fails at the
// first "busy" and never asks whether the user cancelled. `running` says
// what was found running, so that the user knows what to close.
void retry_step(std::chrono::steady_clock::time_point deadline, const Cancellation& cancellation,
                const std::string& running) {
    require(std::chrono::steady_clock::now() < deadline, "zarnu_running",
            "Zarnu or a game from this folder is still running; close it and try again: " + running);
    cancellation.check();
    std::this_thread::sleep_for(retry_interval);
}

bool busy(const Error& error) { return error.code == "busy"; }

constexpr std::size_t image_path_bound = 32767;
// Only the arguments within the first 64 KiB are looked at.
constexpr std::size_t argument_bound = 65536;

// Whether one argument of a process names an entry inside the folder: the
// argument itself, or the value of an option written "--name=value", taken
// against the process's working folder when relative. An interpreter's
// options may take values ("-W ignore", "-X dev") that look like a script's
// name, so no argument is skipped for its place; a word names an entry only
// when one stands there, in the path's own form or its resolved one. The
// folder itself does not count: a bootstrap is started with it as an
// argument and is seen by its lock.
bool names_entry_within(std::string_view argument, const std::optional<std::string>& working,
                        const fs::path& folder) {
    if (argument.starts_with("-")) {
        const std::size_t equals = argument.find('=');
        if (equals == std::string_view::npos) return false;
        argument = argument.substr(equals + 1);
    }
    if (argument.empty()) return false;
    fs::path named = path_from_utf8(argument);
    if (named.is_relative()) {
        if (!working) return false;
        named = path_from_utf8(*working) / named;
    }
    // The kernel's own folders name this process's descriptors when this
    // process resolves them ("/dev/fd/3" of a shell reading a pipe), never
    // a file of the other one.
    named = named.lexically_normal();
    if (within(named, "/proc") || within(named, "/dev")) return false;
    std::error_code error;
    if (fs::symlink_status(named, error).type() == fs::file_type::not_found || error) return false;
    const fs::path resolved = fs::canonical(named, error);
    const auto inside = [&](const fs::path& path) { return within(path, folder) && path != folder; };
    return inside(named) || (!error && inside(resolved));
}

// Whether process `pid` runs from inside the folder (given in its resolved
// form): its image lies there, it works in a folder below it (a game runs in
// its own folder), or one of its arguments names an entry inside it (an
// interpreter's script, a file a program holds open). The folder itself as
// the working folder does not count: a bootstrap starts its launcher there,
// and both are seen by their locks and images, while a user's shell standing
// there runs nothing of the folder's.
bool runs_within(std::uint64_t pid, const fs::path& folder) {
    const std::optional<std::string> image = host::process_image_path(pid, image_path_bound);
    if (image && within(path_from_utf8(*image), folder)) return true;
    const std::optional<std::string> working = host::process_working_folder(pid, image_path_bound);
    if (working) {
        const fs::path place = path_from_utf8(*working);
        if (within(place, folder) && place != folder) return true;
    }
    const std::optional<std::vector<std::string>> arguments = host::process_arguments(pid, argument_bound);
    if (!arguments) return false;
    return std::any_of(arguments->begin() + (arguments->empty() ? 0 : 1), arguments->end(),
                       [&](const std::string& argument) { return names_entry_within(argument, working, folder); });
}

// A process other than this one that runs from inside the folder, named by
// its id and image: a game started from it holds none of the folder's locks,
// yet removing or replacing the folder would pull its files from under it.
// The folder is compared in its resolved form, as the kernel names images and
// working folders. A process list that cannot be read fails the operation
// rather than pass, with the sentence of any file the operation cannot reach;
// a process that cannot be looked at (another user's, one that ended
// meanwhile) is passed over for what cannot be read of it.
std::optional<std::string> process_within(const fs::path& root) {
    std::error_code unresolved;
    fs::path folder = fs::canonical(root, unresolved);
    if (unresolved) folder = root;
    std::vector<std::uint64_t> ids;
    if (const int error = host::list_process_ids(ids); error != 0) {
        throw file_system_failure(std::error_code(error, std::generic_category()), {});
    }
    const auto self = static_cast<std::uint64_t>(getpid());
    for (const std::uint64_t pid : ids) {
        if (pid == self || !runs_within(pid, folder)) continue;
        const std::optional<std::string> image = host::process_image_path(pid, image_path_bound);
        return "process " + std::to_string(pid) + ", " + (image ? *image : std::string("image unknown"));
    }
    return std::nullopt;
}

// A folder of the lease folders in the state a start needs: what stands
// there in place of a folder goes, and a folder of the user's own that they
// closed is opened again. False when there is no folder there now.
bool lease_folder(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (status.type() == fs::file_type::not_found) return false;
    if (!fs::is_directory(status)) {
        remove_tree(folder);
        return false;
    }
    open_owned_folder(folder);
    return true;
}

// The version leases of the store, once everything in their folder that is
// no lease is gone: only a file under a lease's name can be a running
// launcher's, so a folder, a link or a file of another name there is nobody's
// and would only stop every later start or probe. The store itself is left
// alone when `launcher` is no folder: it is replaced whole then.
std::vector<fs::path> version_leases(const DataPaths& paths) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(paths.launcher, error))) return {};
    open_owned_folder(paths.launcher);
    const fs::path folder = paths.launcher / store_entries::version_leases;
    if (!lease_folder(folder.parent_path()) || !lease_folder(folder)) return {};
    std::vector<fs::path> leases;
    for (const std::string& name : folder_names(folder)) {
        const fs::path entry = folder / name;
        if (LauncherStoreLayout::claim(store_entries::version_leases, name).owner == EntryClaim::Owner::version &&
            fs::is_regular_file(fs::symlink_status(entry, error))) {
            leases.push_back(entry);
        } else {
            remove_tree(entry);
        }
    }
    return leases;
}

std::string held_by(const char* holder, const fs::path& lock) { return std::string(holder) + " holds " + path_utf8(lock); }

}  // namespace

void Cancellation::check() const {
    require(!(callbacks->cancelled && callbacks->cancelled()), "cancelled", "Setup was cancelled");
}

ProgressCallback Cancellation::progress(std::string phase) const {
    return [phase = std::move(phase), self = this](std::uint64_t done, std::uint64_t total) {
        if (self->callbacks->progress) self->callbacks->progress(phase, done, total);
        return !(self->callbacks->cancelled && self->callbacks->cancelled());
    };
}

void Cancellation::begin_part(std::string_view phase, std::string_view part) const {
    if (callbacks->part) callbacks->part(phase, part);
}

std::unique_ptr<NativeFileLock> wait_for_zarnu_closed(const DataPaths& paths, std::chrono::milliseconds wait,
                                                      const Cancellation& cancellation) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_ptr<NativeFileLock> lifetime;
    // What the user's tools did to the lock file is undone unless a running
    // image holds it, which then shows as busy.
    renew_lock_file(paths.native_bootstrap_lock, true);
    while (!lifetime) {
        try {
            lifetime = std::make_unique<NativeFileLock>(paths.native_bootstrap_lock, true,
                                                        NativeLockSharing::lifetime, LockMode::exclusive);
        } catch (const Error& error) {
            if (!busy(error)) throw;
            retry_step(deadline, cancellation,
                       held_by("a Zarnu bootstrap or launch-document helper", paths.native_bootstrap_lock));
        }
    }

    for (const fs::path& lease : version_leases(paths)) {
        for (;;) {
            if (renew_lock_file(lease, false) != LockRenewal::held) {
                try {
                    FileLock probe(lease, false, LockMode::exclusive);
                    break;
                } catch (const Error& failure) {
                    if (!busy(failure)) throw;
                }
            }
            retry_step(deadline, cancellation, held_by("a Zarnu launcher", lease));
        }
    }
    // No update is applied while the lifetime lock is held so: a start check
    // still running is one that outlived the bootstrap that started it.
    end_leftover_start_check(paths.root);
    for (std::optional<std::string> running = process_within(paths.root); running;
         running = process_within(paths.root)) {
        retry_step(deadline, cancellation, *running);
    }
    return lifetime;
}

}  // namespace zarnu
