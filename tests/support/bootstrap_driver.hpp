#pragma once

// Runs the native bootstrap's side of a candidate start through the launch
// logic's own steps: owner lock, recovery, a new attempt, then the
// bootstrap's guarded start (leases, the start with the startup environment,
// the health wait, the settle period, the lease probe, the confirmation) and,
// after a failure, its rejection. Unlike the bootstrap it does not wait for a
// confirmed launcher, and it looks at the record between a failure and its
// rejection: the test gets the running process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launching/launcher_bootstrap.hpp"
#include "app/store/launcher_store_record.hpp"
#include "domain/error.hpp"
#include "platform/processes/child_process.hpp"

namespace zarnu::testing {

struct DriverOptions {
    std::string interface = "cli";
    // Forwarded after "--data-dir DATA".
    std::vector<std::string> arguments;
    std::chrono::milliseconds health_limit{30000};
    std::chrono::milliseconds settle_period = candidate_settle_period;
    // Runs once the launcher was started (a test may stop the driver here).
    std::function<void(ChildProcess&)> after_start;
};

struct DriverResult {
    // The attempt begun; null when the store had no candidate.
    nlohmann::json attempt;
    // The record right after the attempt was begun.
    LauncherStoreRecord record_at_begin;
    // The launcher: still running once confirmed; ended or left running after a failure.
    std::unique_ptr<ChildProcess> launcher;
    // Why the start failed; empty once confirmed. A failure that is no
    // Error has an empty code.
    std::optional<Error> failure;
    // The record right after the failure, before the rejection.
    LauncherStoreRecord record_at_failure;
    // The problem code the start was rejected with.
    std::string problem;
    // The user's session ended the launcher before its confirmation.
    bool ended_by_user = false;

    bool confirmed() const { return !attempt.is_null() && !failure && !ended_by_user; }
};

// Failures before the attempt exists (store, owner lock, recovery, a begun
// attempt) are thrown, as the bootstrap throws them.
DriverResult drive_candidate_start(const std::filesystem::path& data, const DriverOptions& options);

}  // namespace zarnu::testing
