/*
 * Takes one store from its owner lock through recovery, a new attempt and the guarded run to the
 * outcome. The lock object lives until the function returns, so the record reads and the rejection
 * all fall within its scope.
 */
#include "bootstrap_driver.hpp"

#include <exception>

#include "app/launching/bootstrap_launch.hpp"
#include "app/store/launcher_store.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

DriverResult drive_candidate_start(const fs::path& data, const DriverOptions& options) {
    LauncherStore store(data, false);
    auto owner = store.owner();
    store.recover_attempt();

    DriverResult result;
    result.attempt = store.begin_candidate();
    if (result.attempt.is_null()) return result;
    result.record_at_begin = store.load();

    BootstrapLaunch launch;
    launch.data_root = store.root;
    launch.interface = options.interface;
    launch.forwarded = options.arguments;
    launch.settle_period = options.settle_period;
    CandidateRun run = run_candidate(store, result.attempt, launch, options.health_limit, options.after_start);
    // Moved out before the failure check, so a failed start still hands its process to the
    // rejection and to the test.
    result.launcher = std::move(run.child);
    result.ended_by_user = run.ended_by_user;
    if (!run.failure) return result;

    try {
        // Rethrown to get the type back; what is neither an Error nor a std::exception leaves here
        // before the rejection.
        std::rethrow_exception(run.failure);
    } catch (const Error& error) {
        result.failure = error;
    } catch (const std::exception& error) {
        result.failure = Error("", error.what());
    }
    result.record_at_failure = store.load();
    result.problem = reject_candidate_run(store, result.attempt, result.launcher.get());
    return result;
}

}  // namespace zarnu::testing
