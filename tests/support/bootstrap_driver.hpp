#pragma once

// Plays the native bootstrap's side of a candidate start, in the protocol's
// order: owner lock, recovery, a new attempt, both leases, the start with the
// startup environment, the wait for the health record, the lease probe, then
// the confirmation, or termination and rejection. Unlike the bootstrap it does
// not wait for a confirmed launcher: the test gets the running process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store/launcher_store_record.hpp"
#include "domain/error.hpp"
#include "platform/child_process.hpp"

namespace zarnu::testing {

struct DriverOptions {
    std::string interface = "cli";
    // Forwarded after "--data-dir DATA".
    std::vector<std::string> arguments;
    std::chrono::milliseconds health_limit{30000};
    // Runs once the launcher was started (a test may stop the driver here).
    std::function<void(ChildProcess&)> after_start;
    // Runs after the lease probe, just before the confirmation.
    std::function<void()> before_confirm;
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

    bool confirmed() const { return !attempt.is_null() && !failure; }
};

// Failures before the attempt exists (store, owner lock, recovery, a begun
// attempt) are thrown, as the bootstrap throws them.
DriverResult drive_candidate_start(const std::filesystem::path& data, const DriverOptions& options);

}  // namespace zarnu::testing
