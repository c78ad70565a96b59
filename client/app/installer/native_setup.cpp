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
#include "domain/error.hpp"
#include "host/process_table.hpp"
#include "host/running_image.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds retry_interval{100};

// The deadline is tested before anything else, so a wait of 0 fails at the
// first "busy" and never asks whether the user cancelled.
void retry_step(std::chrono::steady_clock::time_point deadline, const Cancellation& cancellation) {
    require(std::chrono::steady_clock::now() < deadline, "zarnu_running",
            "Zarnu or a game from this folder is still running; close it and try again");
    cancellation.check();
    std::this_thread::sleep_for(retry_interval);
}

bool busy(const Error& error) { return error.code == "busy"; }

constexpr std::size_t image_path_bound = 32767;
// Only the first few arguments are looked at; a script comes early.
constexpr std::size_t argument_bound = 65536;

// The script an interpreter runs: its first argument that is no option, as
// a shell, a script's first line or a launcher passes it. Taken against the
// process's working folder when relative, and in its resolved form; none
// when the argument names no file (a folder, a command text, a name that is
// gone).
std::optional<fs::path> script_of(const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& working) {
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument.starts_with("-")) continue;
        fs::path script = path_from_utf8(argument);
        if (script.is_relative()) {
            if (!working) return std::nullopt;
            script = path_from_utf8(*working) / script;
        }
        // The kernel's own folders name this process's descriptors when this
        // process resolves them ("/dev/fd/3" of a shell reading a pipe), never
        // a file of the other one.
        script = script.lexically_normal();
        if (within(script, "/proc") || within(script, "/dev")) return std::nullopt;
        std::error_code error;
        const fs::path resolved = fs::canonical(script, error);
        if (error || !fs::is_regular_file(fs::status(resolved, error))) return std::nullopt;
        return resolved;
    }
    return std::nullopt;
}

// Whether process `pid` runs from inside the folder: its image lies there,
// it works in a folder below it (a game runs in its own folder), or, for an
// interpreter whose image lies elsewhere, the script it runs lies there. The
// folder itself as the working folder does not count: a bootstrap starts its
// launcher there, and both are seen by their locks and images, while a
// user's shell standing there runs nothing of the folder's.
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
    const std::optional<fs::path> script = script_of(*arguments, working);
    return script && within(*script, folder);
}

// Whether a process other than this one runs from inside the folder: a game
// started from it holds none of the folder's locks, yet removing or
// replacing the folder would pull its files from under it. The folder is
// compared in its resolved form, as the kernel names images and working
// folders. A process list that cannot be read fails the operation rather
// than pass, with the sentence of any file the operation cannot reach; a
// process that cannot be looked at (another user's, one that ended
// meanwhile) is passed over for what cannot be read of it.
bool image_runs_within(const fs::path& root) {
    std::error_code unresolved;
    fs::path folder = fs::canonical(root, unresolved);
    if (unresolved) folder = root;
    std::vector<std::uint64_t> ids;
    if (const int error = host::list_process_ids(ids); error != 0) {
        throw file_system_failure(std::error_code(error, std::generic_category()), {});
    }
    const auto self = static_cast<std::uint64_t>(getpid());
    return std::ranges::any_of(ids, [&](std::uint64_t pid) { return pid != self && runs_within(pid, folder); });
}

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
    // No worker can hold a lock on anything but a file, so whatever else
    // stands at the lock's path is nobody's lock and goes.
    clear_for_file(paths.native_bootstrap_lock);
    while (!lifetime) {
        try {
            lifetime = std::make_unique<NativeFileLock>(paths.native_bootstrap_lock, true,
                                                        NativeLockSharing::lifetime, LockMode::exclusive);
        } catch (const Error& error) {
            if (!busy(error)) throw;
            retry_step(deadline, cancellation);
        }
    }

    const fs::path leases = paths.launcher / "leases" / "versions";
    std::error_code error;
    const bool has_leases = fs::is_directory(fs::status(leases, error));
    for (const fs::directory_entry& lease :
         has_leases ? fs::directory_iterator(leases) : fs::directory_iterator()) {
        for (;;) {
            try {
                FileLock probe(lease.path(), false, LockMode::exclusive);
                break;
            } catch (const Error& failure) {
                if (!busy(failure)) throw;
                retry_step(deadline, cancellation);
            }
        }
    }
    // No update is applied while the lifetime lock is held so: a start check
    // still running is one that outlived the bootstrap that started it.
    end_leftover_start_check(paths.root);
    while (image_runs_within(paths.root)) retry_step(deadline, cancellation);
    return lifetime;
}

}  // namespace zarnu
