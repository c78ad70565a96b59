#pragma once

// What the bootstrap's entry hands to its two start paths. Internal to the
// launcher source.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launching/launcher_bootstrap.hpp"
#include "app/store/launcher_store.hpp"
#include "platform/processes/child_process.hpp"
#include "platform/processes/interrupts.hpp"

namespace zarnu {

struct BootstrapLaunch {
    std::filesystem::path data_root;
    std::string interface;
    // The command line as the bootstrap received it; the direct game start
    // looks at it, not at what the grammar made of it.
    std::vector<std::string> arguments;
    // What the launcher is given after "--data-dir DATA".
    std::vector<std::string> forwarded;
    std::chrono::milliseconds startup_limit{0};
    std::chrono::milliseconds settle_period{candidate_settle_period};
    // The console scope ("cli" only): Ctrl+C is recorded, not fatal, while it lives.
    std::unique_ptr<ConsoleInterrupt> console;
    std::function<bool()> interrupted;
    // The store opened only to read which version to start.
    std::unique_ptr<LauncherStore> view;
};

// One candidate start: the child, once started, and the failure that ended
// the start, none once the store confirmed the candidate or gave it back.
struct CandidateRun {
    std::unique_ptr<ChildProcess> child;
    std::exception_ptr failure;
    // The user's session ended the launcher within the settle period: the
    // store gave its release back as the candidate (or, the second time,
    // recorded the interruption) instead of confirming it.
    bool ended_by_user = false;
};

// The guarded part of a candidate start, under the caller's owner lock and
// for an attempt it began: the version's leases, the tree check, the child,
// the wait of at most `health_limit` for its health record, the settle
// period, the lease probe and the confirmation, or the give-back of a
// launcher the user's session ended. Nothing is rejected here; `started`
// sees the child once it runs.
CandidateRun run_candidate(LauncherStore& store, const nlohmann::json& attempt, const BootstrapLaunch& launch,
                           std::chrono::milliseconds health_limit,
                           const std::function<void(ChildProcess&)>& started = {});

// Stops a failed candidate together with its process group and records the
// failure; answers the problem written: "startup_failed" once the child is
// known to have ended (or never started), else "startup_unconfirmed".
std::string reject_candidate_run(LauncherStore& store, const nlohmann::json& attempt, ChildProcess* child);

// Starts the pending candidate and waits for it once it is confirmed,
// answering its exit status; nothing when the working version is to be
// started directly instead.
std::optional<int> start_candidate_launcher(BootstrapLaunch& launch,
                                            const std::optional<LauncherStoreRecord>& selection);

// Becomes the active, rollback or newest intact version, or for a window
// start of exactly "--launch GAME" the game; throws the last failure when
// none of them could start.
int start_launcher_directly(BootstrapLaunch& launch, const std::optional<LauncherStoreRecord>& chosen);

}  // namespace zarnu
