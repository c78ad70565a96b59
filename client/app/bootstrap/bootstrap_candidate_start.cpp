// The bootstrap's side of a candidate start: the candidate runs as a child
// with its startup attempt, must report its health in time and keep its
// startup lease, and becomes the active version only once the store confirmed
// it. Whatever fails, the child is stopped and the candidate rejected before
// the working version, if any, starts instead.

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "app/bootstrap/bootstrap_launch.hpp"
#include "app/bootstrap/launcher_start.hpp"
#include "app/store/launcher_store_record.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/child_process.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/snapshot_verification.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t health_record_limit = 4096;
constexpr std::chrono::milliseconds health_poll{10};
constexpr std::chrono::milliseconds lease_poll{5};
constexpr std::chrono::milliseconds lease_grace{100};
constexpr std::chrono::milliseconds exit_poll{20};
constexpr std::chrono::milliseconds termination_grace{250};
// A first version has nothing to fall back to, so it gets the longest limit.
constexpr std::chrono::milliseconds first_version_limit{30000};

std::unique_ptr<ChildProcess> start_child(const BootstrapLaunch& launch, const LauncherStore& store,
                                          const nlohmann::json& attempt, const LauncherManifest& manifest,
                                          const fs::path& payload) {
    const bool cli = launch.interface == "cli";
    const fs::path program = safe_join(payload, cli ? manifest.executable : manifest.gui_executable, true);
    return std::make_unique<ChildProcess>(
        program, launcher_arguments(launch.data_root, launch.forwarded), payload,
        store.health_environment(attempt, launch.interface), cli ? ChildStreams::console : ChildStreams::stderr_only,
        ChildEnvironment::inherited, std::function<void(std::uint64_t)>{}, cli ? ChildGroup::own : ChildGroup::parent,
        cli ? ChildControl::interrupt_pipe : ChildControl::none);
}

void wait_for_health(const BootstrapLaunch& launch, const fs::path& record, ChildProcess& child,
                     Clock::time_point deadline) {
    while (true) {
        // Ctrl+C is the launcher's to answer; the bootstrap keeps waiting.
        if (launch.interrupted()) child.request_interrupt();
        // A record that exists wins over a deadline just passed, and an ended
        // child is an exit, not a timeout.
        if (fs::exists(fs::status(record))) return;
        require(!child.poll(), "launcher_startup_failed", "Launcher candidate exited before initialization");
        require(Clock::now() < deadline, "launcher_startup_timeout",
                "Launcher candidate did not confirm initialization");
        std::this_thread::sleep_for(health_poll);
    }
}

// The launcher proves it holds its startup lease when the probe finds it
// busy. A free lease is accepted only from a launcher that ends at once, as
// a short command does.
void probe_startup_lease(const fs::path& lease, ChildProcess& child, Clock::time_point deadline) {
    if (child.poll()) return;
    try {
        FileLock probe(lease, false, LockMode::exclusive);
    } catch (const Error& error) {
        if (error.code == "busy") return;
        throw;
    }
    const auto until = std::min(Clock::now() + lease_grace, deadline);
    while (!child.poll() && Clock::now() < until) std::this_thread::sleep_for(lease_poll);
    require(child.poll().has_value(), "launcher_lease", "The running launcher did not retain native startup ownership");
}

// A launcher may end at once after its report, as a short command does, and
// whatever status it ends with is its answer. A launcher killed by a signal
// before its confirmation crashed instead, and a version that crashes on its
// first start must not become the one that runs.
void require_not_crashed(ChildProcess& child) {
    require(!(child.poll() && child.signalled()), "launcher_startup_failed",
            "Launcher candidate crashed after reporting its health");
}

// A "cli" candidate leads a process group of its own, and whatever it forked
// goes with it. A "gui" candidate shares the bootstrap's group, which cannot
// be signalled without ending the bootstrap and its caller too: only the
// candidate itself is signalled.
bool stop_candidate(const BootstrapLaunch& launch, ChildProcess* child) {
    if (!child) return true;
    return launch.interface == "cli" ? child->terminate_group(termination_grace) : child->terminate(termination_grace);
}

void write_standard_error(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Said only when the failure is not the bootstrap's own answer, which its
// caller reports anyway.
void report_rejection(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        write_standard_error("zarnu: launcher candidate rejected (" + error.code + "): " + error.what() + "\n");
    } catch (const std::exception& error) {
        write_standard_error("zarnu: launcher candidate rejected: " + std::string(error.what()) + "\n");
    }
}

int wait_for_exit(const BootstrapLaunch& launch, ChildProcess& child) {
    auto status = child.poll();
    while (!status) {
        if (launch.interrupted()) child.request_interrupt();
        std::this_thread::sleep_for(exit_poll);
        status = child.poll();
    }
    return *status >= 0 && *status <= 255 ? static_cast<int>(*status) : 1;
}

}  // namespace

std::optional<int> start_candidate_launcher(BootstrapLaunch& launch,
                                            const std::optional<LauncherStoreRecord>& selection) {
    LauncherStore store(launch.data_root, false);
    auto owner = store.owner();
    store.recover_attempt();
    const nlohmann::json attempt = store.begin_candidate();
    if (attempt.is_null()) return std::nullopt;

    const bool working = selection && selection->installed();
    std::unique_ptr<ChildProcess> child;
    std::exception_ptr failure;
    try {
        const auto& reference = attempt_reference(attempt);
        const LauncherManifest manifest = store.manifest(reference);
        const fs::path payload = store.payload(reference);
        auto version_lease = store.version_guard(reference, LockMode::shared);
        auto startup_lease = std::make_unique<FileLock>(store.startup_lease_path(attempt), false, LockMode::shared);
        verify_snapshot_tree(manifest, payload, {});

        child = start_child(launch, store, attempt, manifest, payload);
        const auto deadline = Clock::now() + (working ? launch.startup_limit : first_version_limit);
        wait_for_health(launch, store.health_path(attempt), *child, deadline);
        const auto health =
            parse_json(read_file(store.health_path(attempt), health_record_limit), health_record_limit);
        // Released first, so that only the launcher's own lease can make the probe busy.
        startup_lease.reset();
        probe_startup_lease(store.startup_lease_path(attempt), *child, deadline);
        require_not_crashed(*child);
        store.confirm_candidate(attempt, health, child->pid(), launch.interface);

        // The launcher may run for hours; the store is free meanwhile.
        version_lease.reset();
        owner.reset();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (!failure) return wait_for_exit(launch, *child);

    const bool ended = stop_candidate(launch, child.get());
    store.reject_candidate(attempt, ended ? "startup_failed" : "startup_unconfirmed");
    if (!ended) {
        report_rejection(failure);
        throw Error("launcher_startup_timeout",
                    "Launcher candidate exit is unconfirmed; the working launcher remains selected");
    }
    if (!store.status().installed()) std::rethrow_exception(failure);
    report_rejection(failure);
    return std::nullopt;
}

}  // namespace zarnu
