// The bootstrap's side of a candidate start: the candidate runs as a child
// with its startup attempt, must report its health in time, live on through
// the settle period after it and keep its startup lease, and becomes the
// active version only once the store confirmed it. A launcher that the
// user's session ends before that is not held against its release, which
// the store gives back for the next start to judge. Whatever fails, the
// candidate is stopped with everything it forked and rejected before the
// working version, if any, starts instead.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "app/launching/bootstrap_launch.hpp"
#include "app/launching/launcher_start.hpp"
#include "app/store/launcher_start_attempt.hpp"
#include "app/store/launcher_store_record.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/child_process.hpp"
#include "platform/storage/snapshot_verification.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t health_record_limit = 4096;
constexpr std::chrono::milliseconds health_poll{10};
constexpr std::chrono::milliseconds exit_poll{20};
constexpr std::chrono::milliseconds termination_grace{250};
// A first version has nothing to fall back to, so it gets the longest limit.
constexpr std::chrono::milliseconds first_version_limit{30000};
constexpr std::chrono::milliseconds tree_check_allowance{30000};
constexpr char waiting_line[] = "zarnu: waiting for the launcher start under way to finish\n";

bool interrupted(const BootstrapLaunch& launch) { return launch.interrupted && launch.interrupted(); }

// Either interface leads a process group of its own, so that whatever a
// rejected candidate forked can be ended with it.
std::unique_ptr<ChildProcess> start_child(const BootstrapLaunch& launch, const LauncherStore& store,
                                          const nlohmann::json& attempt, const LauncherManifest& manifest,
                                          const fs::path& payload) {
    const bool cli = launch.interface == "cli";
    const fs::path program = safe_join(payload, cli ? manifest.executable : manifest.gui_executable, true);
    return std::make_unique<ChildProcess>(ChildOptions{
        .executable = program,
        .arguments = launcher_arguments(launch.data_root, launch.forwarded),
        .directory = payload,
        .environment = store.health_environment(attempt, launch.interface),
        .streams = cli ? ChildStreams::console : ChildStreams::stderr_only,
        .group = ChildGroup::own,
        .control = cli ? ChildControl::interrupt_pipe : ChildControl::none,
    });
}

void wait_for_health(const BootstrapLaunch& launch, const fs::path& record, ChildProcess& child,
                     Clock::time_point deadline) {
    while (true) {
        // Ctrl+C is the launcher's to answer; the bootstrap keeps waiting.
        if (interrupted(launch)) child.request_interrupt();
        // A record that exists wins over a deadline just passed, and an ended
        // child is an exit, not a timeout.
        if (entry_exists(record)) return;
        require(!child.poll(), "launcher_startup_failed", "Launcher candidate exited before initialization");
        require(Clock::now() < deadline, "launcher_startup_timeout",
                "Launcher candidate did not confirm initialization");
        std::this_thread::sleep_for(health_poll);
    }
}

// True when the candidate still runs once `period` has passed; false as soon
// as its end is seen.
bool lives_through(const BootstrapLaunch& launch, ChildProcess& child, std::chrono::milliseconds period) {
    const auto until = Clock::now() + period;
    while (!child.poll()) {
        if (Clock::now() >= until) return true;
        if (interrupted(launch)) child.request_interrupt();
        std::this_thread::sleep_for(health_poll);
    }
    return false;
}

// The signals of the user's session: a closed terminal, Ctrl+C, a logout, a
// kill. A launcher they end was ended, it did not crash.
bool ended_by_user(ChildProcess& child) {
    const auto status = child.poll();
    if (!status || !child.signalled() || *status <= 128) return false;
    const auto signal = static_cast<int>(*status - 128);
    return signal == SIGHUP || signal == SIGINT || signal == SIGTERM || signal == SIGKILL;
}

// A launcher may end on its own after its report, as a short command does,
// and whatever status it ends with is its answer. One that a fault ended
// crashed, and a version that crashes on its first start must not become
// the one that runs; one that the user ended is judged again at the next start.
void judge_ending(ChildProcess& child) {
    require(!child.signalled() || ended_by_user(child), "launcher_startup_failed",
            "Launcher candidate crashed after reporting its health");
}

// What the candidate did after its report decides, never how fast a busy
// machine let it do it: it ended on its own or by a signal within the
// settle period, or it lives on and must hold its startup lease. A free
// lease is also what a launcher that is just ending leaves (its locks go
// before its end can be seen), so such a launcher is given one more settle
// period to show how it ended.
void settle_after_report(const BootstrapLaunch& launch, const fs::path& lease, ChildProcess& child) {
    if (!lives_through(launch, child, launch.settle_period)) return judge_ending(child);
    try {
        FileLock probe(lease, false, LockMode::exclusive);
    } catch (const Error& error) {
        if (error.code == "busy") return;
        throw;
    }
    require(!lives_through(launch, child, launch.settle_period), "launcher_lease",
            "The running launcher did not retain native startup ownership");
    judge_ending(child);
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
        if (interrupted(launch)) child.request_interrupt();
        std::this_thread::sleep_for(exit_poll);
        status = child.poll();
    }
    return *status >= 0 && *status <= 255 ? static_cast<int>(*status) : 1;
}

// The longest another bootstrap's candidate start can hold the store: the
// longest health wait, the settle period twice (a launcher that lets its
// lease go gets a second one), the end of a rejected candidate and the two
// checks of the version's files.
std::chrono::milliseconds candidate_start_allowance(const BootstrapLaunch& launch) {
    return first_version_limit + 2 * launch.settle_period + termination_grace + tree_check_allowance;
}

}  // namespace

CandidateRun run_candidate(LauncherStore& store, const nlohmann::json& attempt, const BootstrapLaunch& launch,
                           std::chrono::milliseconds health_limit,
                           const std::function<void(ChildProcess&)>& started) {
    CandidateRun run;
    try {
        const auto& reference = LauncherStartAttempt::reference_in(attempt);
        const LauncherManifest manifest = store.manifest(reference);
        const fs::path payload = store.payload(reference);
        auto version_lease = store.version_guard(reference, LockMode::shared);
        auto startup_lease = std::make_unique<FileLock>(store.startup_lease_path(attempt), false, LockMode::shared);
        verify_snapshot_tree(manifest, payload, {});

        run.child = start_child(launch, store, attempt, manifest, payload);
        if (started) started(*run.child);
        const auto deadline = Clock::now() + health_limit;
        wait_for_health(launch, store.health_path(attempt), *run.child, deadline);
        const auto health =
            parse_json(read_file(store.health_path(attempt), health_record_limit), health_record_limit);
        // Released first, so that only the launcher's own lease can make the probe busy.
        startup_lease.reset();
        settle_after_report(launch, store.startup_lease_path(attempt), *run.child);
        // A last look before the store is told: a candidate that has ended by
        // now is judged by how it ended, and one the user ended is given back
        // below. A crash after this look, even while the store checks the
        // version's files, is not seen and does not stop the confirmation.
        if (run.child->poll()) judge_ending(*run.child);
        if (ended_by_user(*run.child)) {
            store.interrupt_candidate(attempt, health, run.child->pid(), launch.interface);
            run.ended_by_user = true;
            return run;
        }
        store.confirm_candidate(attempt, health, run.child->pid(), launch.interface);
    } catch (const std::exception&) {
        run.failure = std::current_exception();
    }
    return run;
}

std::string reject_candidate_run(LauncherStore& store, const nlohmann::json& attempt, ChildProcess* child) {
    const bool ended = !child || child->terminate_group(termination_grace);
    const std::string problem = ended ? "startup_failed" : "startup_unconfirmed";
    store.reject_candidate(attempt, problem);
    return problem;
}

std::optional<int> start_candidate_launcher(BootstrapLaunch& launch,
                                            const std::optional<LauncherStoreRecord>& selection) {
    LauncherStore store(launch.data_root, false);
    // A second click, or a document opened while the launcher starts, waits
    // for that start's outcome and then runs what it left.
    auto owner = store.owner_for_start(candidate_start_allowance(launch),
                                       [] { write_standard_error(waiting_line); });
    store.recover_attempt();
    const nlohmann::json attempt = store.begin_candidate();
    if (attempt.is_null()) return std::nullopt;

    const bool working = selection && selection->installed();
    CandidateRun run = run_candidate(store, attempt, launch, working ? launch.startup_limit : first_version_limit);
    if (!run.failure) {
        // The launcher may run for hours; the store is free meanwhile. One
        // the user ended answers as a confirmed one would.
        owner.reset();
        return wait_for_exit(launch, *run.child);
    }

    if (reject_candidate_run(store, attempt, run.child.get()) == "startup_unconfirmed") {
        report_rejection(run.failure);
        throw Error("launcher_startup_timeout",
                    "Launcher candidate exit is unconfirmed; the working launcher remains selected");
    }
    if (!store.status().installed()) std::rethrow_exception(run.failure);
    report_rejection(run.failure);
    return std::nullopt;
}

}  // namespace zarnu
