/*
 * Adapts setup's optional callbacks for cancellation, progress and parts, and waits until programs
 * from a data folder have closed. The wait first takes the lifetime lock exclusively and keeps it,
 * then probes the version leases one after another. Both stages retry on "busy" through
 * `retry_step` and share one deadline, so `wait` limits the retries as a whole and does not start
 * again for each lock.
 */
#include <system_error>
#include <thread>

#include "app/native_install_internal.hpp"
#include "domain/error.hpp"
#include "platform/file_lock.hpp"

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

}  // namespace

void Cancellation::check() const {
    require(!(callbacks->cancelled && callbacks->cancelled()), "cancelled", "Setup was cancelled");
}

// The returned callback owns its phase but keeps only a pointer to this object, which must
// therefore outlive it. Cancellation is answered with false here, where `check` throws.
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
    while (!lifetime) {
        try {
            lifetime = std::make_unique<NativeFileLock>(paths.native_bootstrap_lock, true,
                                                        NativeLockSharing::lifetime, LockMode::exclusive);
        } catch (const Error& error) {
            if (!busy(error)) throw;
            retry_step(deadline, cancellation);
        }
    }

    // A leases folder that does not exist leaves nothing to probe, and the lifetime lock alone is
    // the result.
    const fs::path leases = paths.launcher / "leases" / "versions";
    std::error_code error;
    if (!fs::is_directory(fs::status(leases, error))) return lifetime;
    for (const fs::directory_entry& lease : fs::directory_iterator(leases)) {
        for (;;) {
            try {
                // An exclusive probe is "busy" while a shared holder remains. Once it succeeds,
                // the `break` releases it at once; only the lifetime lock is kept.
                FileLock probe(lease.path(), false, LockMode::exclusive);
                break;
            } catch (const Error& failure) {
                if (!busy(failure)) throw;
                retry_step(deadline, cancellation);
            }
        }
    }
    return lifetime;
}

}  // namespace zarnu
