#include "bootstrap_driver.hpp"

#include <thread>

#include "app/bootstrap/launcher_start.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/json.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/snapshot_verification.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t health_limit_bytes = 4096;

std::unique_ptr<ChildProcess> start_launcher(const LauncherStore& store, const nlohmann::json& attempt,
                                             const DriverOptions& options) {
    const auto& reference = attempt.at("reference");
    const auto manifest = store.manifest(reference);
    const auto payload = store.payload(reference);
    const bool cli = options.interface == "cli";
    const auto program = safe_join(payload, cli ? manifest.executable : manifest.gui_executable, true);
    return std::make_unique<ChildProcess>(
        program, launcher_arguments(store.root, options.arguments), payload,
        store.health_environment(attempt, options.interface),
        cli ? ChildStreams::console : ChildStreams::stderr_only, ChildEnvironment::inherited,
        std::function<void(std::uint64_t)>{}, cli ? ChildGroup::own : ChildGroup::parent,
        cli ? ChildControl::interrupt_pipe : ChildControl::none);
}

void wait_for_health(const LauncherStore& store, const nlohmann::json& attempt, ChildProcess& launcher,
                     Clock::time_point deadline) {
    const auto path = store.health_path(attempt);
    while (true) {
        // A record that exists is taken even at the deadline; an ended
        // launcher is an exit, not a timeout.
        if (fs::exists(fs::status(path))) return;
        require(!launcher.poll(), "launcher_startup_failed", "Launcher candidate exited before initialization");
        require(Clock::now() < deadline, "launcher_startup_timeout", "Launcher candidate did not confirm initialization");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Busy proves that the launcher holds its startup lease; a free lease is
// accepted only from a launcher that ends at once (a short command).
void probe_startup_lease(const LauncherStore& store, const nlohmann::json& attempt, ChildProcess& launcher,
                         Clock::time_point deadline) {
    if (launcher.poll()) return;
    try {
        FileLock probe(store.startup_lease_path(attempt), false, LockMode::exclusive);
    } catch (const Error& error) {
        if (error.code == "busy") return;
        throw;
    }
    const auto until = std::min(Clock::now() + std::chrono::milliseconds(100), deadline);
    while (!launcher.poll() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    require(launcher.poll().has_value(), "launcher_lease", "The running launcher did not retain native startup ownership");
}

}  // namespace

DriverResult drive_candidate_start(const fs::path& data, const DriverOptions& options) {
    LauncherStore store(data, false);
    auto owner = store.owner();
    store.recover_attempt();

    DriverResult result;
    result.attempt = store.begin_candidate();
    if (result.attempt.is_null()) return result;
    result.record_at_begin = store.load();
    const auto& attempt = result.attempt;

    try {
        const auto& reference = attempt.at("reference");
        auto version_lease = store.version_guard(reference, LockMode::shared);
        auto startup_lease = std::make_unique<FileLock>(store.startup_lease_path(attempt), false, LockMode::shared);
        verify_snapshot_tree(store.manifest(reference), store.payload(reference), {});

        result.launcher = start_launcher(store, attempt, options);
        if (options.after_start) options.after_start(*result.launcher);

        const auto deadline = Clock::now() + options.health_limit;
        wait_for_health(store, attempt, *result.launcher, deadline);
        const auto health = parse_json(read_file(store.health_path(attempt), health_limit_bytes), health_limit_bytes);
        startup_lease.reset();
        probe_startup_lease(store, attempt, *result.launcher, deadline);

        if (options.before_confirm) options.before_confirm();
        store.confirm_candidate(attempt, health, result.launcher->pid(), options.interface);
        return result;
    } catch (const Error& error) {
        result.failure = error;
    } catch (const std::exception& error) {
        result.failure = Error("", error.what());
    }

    result.record_at_failure = store.load();
    const bool ended = result.launcher ? result.launcher->terminate(std::chrono::milliseconds(250)) : true;
    result.problem = ended ? "startup_failed" : "startup_unconfirmed";
    store.reject_candidate(attempt, result.problem);
    return result;
}

}  // namespace zarnu::testing
