// Real candidate launchers started the way the bootstrap starts them: the
// outcome in the store, the files the launcher writes and the leases it
// holds, seen from other processes.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "bootstrap_driver.hpp"
#include "candidate_fixture.hpp"
#include "domain/json.hpp"
#include "lock_holders.hpp"
#include "platform/files/file_lock.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::CandidateFolder;
using testing::DriverOptions;
using testing::DriverResult;
using testing::read_report;
using testing::read_text;
using testing::TempDir;

// Names that must be gone from the environment once the launcher has attached; the reports of the
// launcher and of its child are searched for them.
const std::vector<std::string> startup_variables = {"ZARNU_LAUNCHER_HEALTH_NONCE", "ZARNU_LAUNCHER_MANIFEST",
                                                    "ZARNU_LAUNCHER_BUILD", "ZARNU_LAUNCHER_INTERFACE",
                                                    "ZARNU_LAUNCHER_DATA_ROOT"};

// The equals sign is part of the comparison, so a longer name that merely begins like one of these
// does not match. An empty list gives false.
bool names_a_startup_variable(const std::vector<std::string>& environment) {
    for (const auto& entry : environment)
        for (const auto& name : startup_variables)
            if (entry.starts_with(name + "=")) return true;
    return false;
}

// A store whose seeded candidate is the test program, and an older, small
// version recorded as active by hand.
class CandidateProtocolTest : public ::testing::Test {
protected:
    // Members are initialised in this order and later ones use earlier ones: data needs dir, and
    // the candidate is seeded into data. Destruction runs backwards, so dir goes last.
    TempDir dir;
    fs::path data = dir / "data";
    // Reference to launcher-1 as JSON; its manifest_sha256 also names the version's lease file.
    nlohmann::json candidate = testing::seed_candidate(data, testing::candidate_release("launcher-1"));
    // Reference to launcher-0, filled in by SetUp. A failed start must leave this version active.
    nlohmann::json active;
    // Test and launcher exchange words and reports here. It lies beside the store, so it can be
    // cleared between starts without touching any version.
    CandidateFolder folder{dir / "talk"};
    DriverResult result;
    // Process id of a launcher whose driver was killed, or -1 when there is none to end and reap.
    pid_t orphan = -1;

    void SetUp() override {
        const auto payload = testing::launcher_payload("old");
        const auto text = testing::launcher_descriptor("launcher-0", payload, testing::launcher_archive(payload)).dump();
        active = testing::store_launcher_version(data / "launcher", "launcher-0", text);
        // Sets active alone, so the seeded candidate stays on offer for the start under test.
        testing::edit_record(
            data, [&](LauncherStoreRecord& record) { record.active = LauncherVersionReference::from_json(active); });
    }

    void TearDown() override {
        // The word comes first so that a waiting launcher can end by itself. No launcher is set
        // when the driver ran in a forked process, and poll gives nothing while one still runs.
        folder.tell("release");
        if (result.launcher && !result.launcher->poll()) result.launcher->terminate(std::chrono::milliseconds(250));
        // end_orphan sets this back to -1, so the kill is for a test that stopped early. Waiting
        // afterwards keeps a zombie from staying until the test program ends.
        if (orphan > 0) {
            ::kill(orphan, SIGKILL);
            ::waitpid(orphan, nullptr, 0);
        }
    }

    // The interface goes to both the driver and the launcher's words, so the two sides agree on
    // the mode. The build goes into the words alone and must name the version on offer, so a test
    // that places launcher-2 has to pass it. The exit value is the status the launcher is to end
    // with.
    DriverOptions options(const std::string& behaviour, const std::string& interface = "cli", int exit = 0,
                          const std::string& build = "launcher-1") const {
        testing::CandidateWords words;
        words.behaviour = behaviour;
        words.interface = interface;
        words.build = build;
        words.folder = folder.path();
        words.exit = exit;
        DriverOptions driver;
        driver.interface = interface;
        driver.arguments = words.words();
        return driver;
    }

    // Makes a new store object for each call, so a check does not depend on what an earlier object
    // kept in memory.
    LauncherStore store() const { return LauncherStore(data); }
    fs::path startup_lease(const nlohmann::json& attempt) const { return store().startup_lease_path(attempt); }
    // The manifest hash names the lock file, so versions with different manifests have separate
    // leases.
    fs::path version_lease() const {
        return data / "launcher" / "leases" / "versions" / (candidate["manifest_sha256"].get<std::string>() + ".lock");
    }

    // Runs the driver in a forked process that the test kills by SIGKILL once
    // the launcher was started; the launcher becomes this process's child.
    pid_t start_with_killed_driver(const DriverOptions& driver) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Fork gives the driver a copy of this object, so nothing it stores in members is seen
        // here; the launcher's process id has to come back through a pipe.
        int started[2];
        if (::pipe(started) != 0) throw std::runtime_error("pipe");
        const pid_t bootstrap = ::fork();
        if (bootstrap == 0) {
            ::close(started[0]);
            // The options are const, so the callback goes into a copy.
            auto stopping = driver;
            stopping.after_start = [&](ChildProcess& launcher) {
                const auto pid = static_cast<pid_t>(launcher.pid());
                (void)!::write(started[1], &pid, sizeof pid);
                // pause returns after a handled signal, hence the loop. The driver must stay here
                // until it is killed, with its attempt recorded and not yet confirmed.
                for (;;) ::pause();
            };
            // After a start the callback holds the driver inside this call. If it returns without
            // one, the _exit below keeps the forked copy from running on through the test program.
            testing::drive_candidate_start(data, stopping);
            ::_exit(3);
        }
        ::close(started[1]);
        pid_t launcher = -1;
        // This process has closed its write end, so a driver that ends without sending an id makes
        // the read return 0 instead of blocking.
        const bool read_pid = ::read(started[0], &launcher, sizeof launcher) == sizeof launcher;
        ::close(started[0]);
        ::kill(bootstrap, SIGKILL);
        ::waitpid(bootstrap, nullptr, 0);
        // Checked after the kill and the wait, so the driver is reaped even when this throws.
        if (!read_pid) throw std::runtime_error("the driver did not start a launcher");
        orphan = launcher;
        return launcher;
    }

    // Gives back the raw wait status, to be read with WIFEXITED and WEXITSTATUS. It blocks until
    // the launcher has ended.
    int end_orphan() {
        folder.tell("release");
        int status = 0;
        ::waitpid(orphan, &status, 0);
        // A reaped process id can be given to another process, which TearDown would then kill.
        orphan = -1;
        return status;
    }
};

TEST_F(CandidateProtocolTest, AGoodCommandLineStartIsConfirmed) {
    result = testing::drive_candidate_start(data, options("good", "cli", 7));
    // The streamed text is evaluated when the assertion fails, which is when failure holds an
    // error to read.
    ASSERT_TRUE(result.confirmed()) << result.failure->code << ": " << result.failure->what();

    auto record = store().load();
    // Confirmation shifts the versions by one: launcher-1 becomes active, launcher-0 moves to
    // rollback, and candidate and attempt are cleared.
    EXPECT_EQ(json_or_null(record.active), candidate);
    EXPECT_EQ(json_or_null(record.rollback), active);
    EXPECT_FALSE(record.failed_candidate);
    EXPECT_FALSE(record.attempt);
    EXPECT_FALSE(record.candidate);

    // The stored record no longer has the attempt, so the paths below are derived from the
    // driver's copy.
    const auto& attempt = result.attempt;
    const auto pid = std::to_string(result.launcher->pid());
    const std::string nonce = attempt["nonce"];
    const std::string sha = candidate["manifest_sha256"];
    // Compared as whole text, so an extra key, another key order or a space fails. The nonce, hash
    // and process id are filled in from this run.
    EXPECT_EQ(read_text(store().startup_ack_path(attempt)),
              R"({"application_schema":1,"build_id":"launcher-1","interface":"cli","manifest_sha256":")" + sha +
                  R"(","nonce":")" + nonce + R"(","pid":)" + pid +
                  R"(,"runtime_lease_abi":2,"schema_version":1,"state":"leased"})");
    // Inside the console scope with the bootstrap's reader, the launcher says so.
    EXPECT_EQ(read_text(store().health_path(attempt)),
              R"({"application_schema":1,"build_id":"launcher-1","console_interrupt_abi":1,"health_abi":1,)"
              R"("interface":"cli","manifest_sha256":")" + sha + R"(","nonce":")" + nonce + R"(","pid":)" + pid +
                  R"(,"schema_version":1,"state":"ready"})");

    // The launcher runs in parallel, so its reports are read once this word says it has got that
    // far.
    ASSERT_TRUE(folder.await("dropped"));
    const auto attached = read_report(folder / "attach.report");
    EXPECT_EQ(attached.value("pending_before"), "1");
    EXPECT_EQ(attached.value("pending_after"), "0");
    EXPECT_TRUE(attached.value("outcome").starts_with("attached")) << attached.value("outcome");
    EXPECT_FALSE(names_a_startup_variable(attached.environment));
    EXPECT_EQ(read_report(folder / "health.report").value("outcome"), "reported");
    const auto child = read_report(folder / "child.report");
    // An empty list would let the next check pass without looking at anything.
    EXPECT_FALSE(child.environment.empty());
    EXPECT_FALSE(names_a_startup_variable(child.environment)) << "children inherit no startup authority";

    // The runtime is gone, its leases are not.
    EXPECT_EQ(testing::exclusive_lock_probe(startup_lease(attempt)), "busy");
    // "busy" means that a process holds a lock on the file; an empty answer, as after the
    // launcher's end below, means it could be locked exclusively.
    EXPECT_EQ(testing::exclusive_lock_probe(version_lease()), "busy");
    // The store's own guard meets the same lock, so a version in use cannot be taken exclusively.
    EXPECT_ZARNU_CODE(store().version_guard(candidate, LockMode::exclusive), "busy");

    folder.tell("release");
    // Has to come before the probes: the leases end with the process, and an earlier look could
    // still find them busy. The 7 is the status asked for above.
    EXPECT_EQ(result.launcher->wait(), 7);
    EXPECT_EQ(testing::exclusive_lock_probe(startup_lease(attempt)), "");
    EXPECT_EQ(testing::exclusive_lock_probe(version_lease()), "");
}

TEST_F(CandidateProtocolTest, AGoodWindowStartIsConfirmedWithoutTheConsoleChannel) {
    result = testing::drive_candidate_start(data, options("good", "gui"));
    ASSERT_TRUE(result.confirmed()) << result.failure->code << ": " << result.failure->what();
    EXPECT_EQ(json_or_null(store().load().active), candidate);

    const std::string nonce = result.attempt["nonce"];
    const std::string sha = candidate["manifest_sha256"];
    const auto pid = std::to_string(result.launcher->pid());
    EXPECT_EQ(read_text(store().startup_ack_path(result.attempt)),
              R"({"application_schema":1,"build_id":"launcher-1","interface":"gui","manifest_sha256":")" + sha +
                  R"(","nonce":")" + nonce + R"(","pid":)" + pid +
                  R"(,"runtime_lease_abi":2,"schema_version":1,"state":"leased"})");
    // A gui launcher must leave this key out, while the cli report above has it with the value 1.
    EXPECT_EQ(nlohmann::json::parse(read_text(store().health_path(result.attempt))).count("console_interrupt_abi"), 0u);
    folder.tell("release");
    EXPECT_EQ(result.launcher->wait(), 0);
}

TEST_F(CandidateProtocolTest, ASecondVersionTakesOverAndKeepsTheFirstForRollback) {
    // Without an active version, launcher-1 becomes the first one confirmed and nothing moves to
    // rollback.
    testing::edit_record(data, [](LauncherStoreRecord& record) { record.active.reset(); });
    result = testing::drive_candidate_start(data, options("good"));
    ASSERT_TRUE(result.confirmed()) << result.failure->code << ": " << result.failure->what();
    auto record = store().load();
    EXPECT_EQ(json_or_null(record.active), candidate);
    EXPECT_FALSE(record.rollback) << "a first confirmation has nothing to roll back to";
    folder.tell("release");
    ASSERT_EQ(result.launcher->wait(), 0);
    // An old "release" would let the second launcher go without waiting, and old reports could be
    // taken for its own.
    fs::remove_all(folder.path());
    fs::create_directories(folder.path());

    // Offered in the same store, where launcher-1 is now active and so becomes the rollback.
    const auto second = testing::place_candidate(data, testing::candidate_release("launcher-2"));
    result = testing::drive_candidate_start(data, options("good", "gui", 0, "launcher-2"));
    ASSERT_TRUE(result.confirmed()) << result.failure->code << ": " << result.failure->what();
    record = store().load();
    EXPECT_EQ(json_or_null(record.active), second);
    EXPECT_EQ(json_or_null(record.rollback), candidate);
    EXPECT_FALSE(record.failed_candidate);
    EXPECT_FALSE(record.candidate);
}

// A launcher that ends on its own right after its report, as a short command
// does, is confirmed whatever its status, however soon it ended.
TEST_F(CandidateProtocolTest, ALauncherThatReportedAndEndedIsConfirmed) {
    // Given before the start, so the launcher need not wait after its report and may be gone by
    // the time the driver confirms it.
    folder.tell("release");
    result = testing::drive_candidate_start(data, options("good", "cli", 5));
    ASSERT_TRUE(result.confirmed()) << result.failure->code << ": " << result.failure->what();
    EXPECT_EQ(result.launcher->wait(), 5);
    EXPECT_EQ(json_or_null(store().load().active), candidate);
}

TEST_F(CandidateProtocolTest, FailedStartsAreRejectedAndTheWorkingVersionStays) {
    struct Case {
        std::string behaviour;
        std::string interface;
        std::string code;
        std::string message;
    };
    // Shared by the four rows whose report arrives with wrong content; the sentence does not tell
    // which field was off.
    const auto mismatch = "Launcher health does not match its build, process, mode, interrupt contract and attempt";
    // "crash" ends before any report and "held-crash" after one: they share a code and differ in
    // the sentence.
    const std::vector<Case> cases = {
        {"crash", "cli", "launcher_startup_failed", "Launcher candidate exited before initialization"},
        {"hang", "gui", "launcher_startup_timeout", "Launcher candidate did not confirm initialization"},
        {"other-pid", "gui", "launcher_health", mismatch},
        {"pid-text", "gui", "launcher_health", mismatch},
        {"extra-key", "cli", "launcher_health", mismatch},
        {"no-console", "cli", "launcher_health", mismatch},
        {"lease-less", "gui", "launcher_lease", "The running launcher did not retain native startup ownership"},
        {"held-crash", "gui", "launcher_startup_failed", "Launcher candidate crashed after reporting its health"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.behaviour);
        auto driver = options(row.behaviour, row.interface);
        // "hang" has to reach its limit, so 1.5 seconds keeps the test short. The others get 30
        // seconds, so a slow machine does not turn their failure into a timeout.
        driver.health_limit = std::chrono::milliseconds(row.behaviour == "hang" ? 1500 : 30000);
        result = testing::drive_candidate_start(data, driver);
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->code, row.code) << result.failure->what();
        EXPECT_EQ(std::string(result.failure->what()), row.message);
        // Taken before the rejection is stored: the refused confirmation leaves the record alone,
        // and the failed_candidate checked below is written afterwards.
        EXPECT_EQ(result.record_at_failure, result.record_at_begin) << "a refusal changes nothing";
        EXPECT_EQ(result.problem, "startup_failed");
        ASSERT_TRUE(result.launcher);
        EXPECT_TRUE(result.launcher->poll().has_value()) << "the launcher was ended";

        const auto record = store().load();
        EXPECT_EQ(json_or_null(record.failed_candidate),
                  (nlohmann::json{{"problem", "startup_failed"}, {"reference", candidate}}));
        EXPECT_EQ(json_or_null(record.active), active);
        EXPECT_FALSE(record.rollback);
        EXPECT_FALSE(record.attempt);

        // Offer the version again for the next row.
        testing::edit_record(data, [&](LauncherStoreRecord& record) {
            // A rejected version is no longer on offer, and without a candidate the next row would
            // have nothing to start.
            record.candidate = LauncherVersionReference::from_json(candidate);
        });
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directories(folder.path());
    }
}

TEST_F(CandidateProtocolTest, AVersionChangedDuringTheStartIsNotConfirmed) {
    auto driver = options("good");
    const auto notes = store().payload(candidate) / "share" / "notes.txt";
    // Checked whole before the start; the confirmation checks it again.
    driver.after_start = [&](ChildProcess&) {
        auto text = read_text(notes);
        // Flips the lowest bit of the first byte. The file keeps its size, so comparing sizes
        // would not notice.
        text[0] = static_cast<char>(text[0] ^ 1);
        testing::write_text(notes, text);
    };
    result = testing::drive_candidate_start(data, driver);
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->code, "content_mismatch") << result.failure->what();
    EXPECT_EQ(result.record_at_failure, result.record_at_begin);
    EXPECT_EQ(json_or_null(store().load().failed_candidate)["problem"], "startup_failed");
    EXPECT_EQ(json_or_null(store().load().active), active);
}

// The launcher had reported its health when its bootstrap was killed: the
// recovery names it while it runs, and once it ended its release is given
// back as the candidate rather than held against it.
TEST_F(CandidateProtocolTest, RecoveryWaitsWhileTheLauncherOfAKilledBootstrapRuns) {
    const auto launcher = start_with_killed_driver(options("good"));
    // Recovery must find a launcher that has attached and holds its leases. Without this wait it
    // could come too early and treat the start as interrupted, as in the last test.
    ASSERT_TRUE(folder.await("dropped"));
    const auto attempt = json_or_null(store().load().attempt);
    ASSERT_FALSE(attempt.is_null()) << "the killed bootstrap left its attempt";

    {
        // Ownership ends with this block, so the second recovery below can take it again through a
        // store of its own.
        LauncherStore owner_side(data);
        const auto owner = owner_side.owner();
        try {
            owner_side.recover_attempt();
            // Without this, a recovery that does not throw would pass unnoticed, since the other
            // checks on the error sit in the catch block.
            ADD_FAILURE() << "recovered while the launcher runs";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "launcher_running") << error.what();
            EXPECT_EQ(std::string(error.what()),
                      "The unfinished launcher is still using its startup attempt; close it before restarting: "
                      "launcher process " +
                          std::to_string(launcher) + " holds it, and Zarnu starts again once it has closed");
            EXPECT_EQ(error.next_steps, std::vector<std::string>{"self status"});
        }
        // The refused recovery keeps the attempt, so it can be tried again once the launcher has
        // closed.
        EXPECT_EQ(json_or_null(owner_side.load().attempt), attempt);
    }
    EXPECT_EQ(testing::exclusive_lock_probe(startup_lease(attempt)), "busy");
    EXPECT_EQ(testing::exclusive_lock_probe(version_lease()), "busy");

    const int status = end_orphan();
    // WEXITSTATUS has a meaning only for a process that exited by itself, so WIFEXITED is asked
    // first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " from " << launcher;

    LauncherStore owner_side(data);
    const auto owner = owner_side.owner();
    owner_side.recover_attempt();
    const auto record = owner_side.load();
    EXPECT_FALSE(record.failed_candidate);
    EXPECT_FALSE(record.attempt);
    EXPECT_EQ(json_or_null(record.candidate), candidate);
    EXPECT_EQ(json_or_null(record.active), active);
    // A failure could also be kept as a marker file, so the record alone does not show that the
    // version is free of one.
    EXPECT_FALSE(fs::exists(owner_side.failure_marker(candidate["manifest_sha256"].get<std::string>())));
    // The lease file itself stays on disk; what ended with the launcher was its lock.
    EXPECT_TRUE(fs::is_regular_file(startup_lease(attempt)));
}

TEST_F(CandidateProtocolTest, ALateLauncherCannotAttachAfterRecovery) {
    // This launcher waits for "go" before it attaches, so its attempt is recorded while no lease
    // is held.
    start_with_killed_driver(options("late"));
    const auto attempt = json_or_null(store().load().attempt);
    {
        LauncherStore owner_side(data);
        const auto owner = owner_side.owner();
        // With no lock to find, recovery does not wait for the launcher that still runs: it ends
        // the attempt and holds the version as failed.
        owner_side.recover_attempt();
        EXPECT_EQ(json_or_null(owner_side.load().failed_candidate)["problem"], "startup_interrupted");
    }

    // Said after the recovery, so the launcher tries to attach to an attempt that the record no
    // longer has.
    folder.tell("go");
    ASSERT_TRUE(folder.await("dropped"));
    const auto attached = read_report(folder / "attach.report");
    EXPECT_EQ(attached.value("outcome"), "launcher_health");
    EXPECT_EQ(attached.value("message"), "Launcher startup is no longer pending or cannot protect its content");
    // Still running, and holding nothing.
    EXPECT_EQ(testing::exclusive_lock_probe(startup_lease(attempt)), "");
    // Both probes run before end_orphan, because a launcher that has ended would hold no lock in
    // any case.
    EXPECT_EQ(testing::exclusive_lock_probe(version_lease()), "");
    end_orphan();
}

}  // namespace
}  // namespace zarnu
