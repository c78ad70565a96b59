#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "app/installation/native_install_internal.hpp"
#include "domain/error.hpp"
#include "host/process_table.hpp"
#include "host/running_image.hpp"
#include "platform/file_lock.hpp"
#include "platform/tree.hpp"
#include "platform/paths.hpp"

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

// Whether a process other than this one runs an image that lies inside the
// folder: a game started from it holds none of the folder's locks, yet
// removing or replacing the folder would pull its files from under it. The
// folder is compared in its resolved form, as the kernel names images. A
// process list that cannot be read fails the operation rather than pass.
bool image_runs_within(const fs::path& root) {
    std::error_code unresolved;
    fs::path folder = fs::canonical(root, unresolved);
    if (unresolved) folder = root;
    std::vector<std::uint64_t> ids;
    if (const int error = host::list_process_ids(ids); error != 0) {
        throw fs::filesystem_error("Cannot list running processes", std::error_code(error, std::generic_category()));
    }
    const auto self = static_cast<std::uint64_t>(getpid());
    for (const std::uint64_t pid : ids) {
        if (pid == self) continue;
        const std::optional<std::string> image = host::process_image_path(pid, image_path_bound);
        if (image && within(path_from_utf8(*image), folder)) return true;
    }
    return false;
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
    while (image_runs_within(paths.root)) retry_step(deadline, cancellation);
    return lifetime;
}

}  // namespace zarnu
