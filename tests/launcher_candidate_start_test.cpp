// Candidate starts by the installed zarnu-bootstrap program on real stores:
// the candidate is a real launcher, started as the bootstrap's child, and
// either confirmed and waited for, or stopped and rejected before the working
// version becomes the bootstrap's process.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "bootstrap_run.hpp"
#include "candidate_fixture.hpp"
#include "domain/json.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::CandidateFolder;
using testing::ProgramRun;
using testing::read_report;
using testing::TempDir;

// launcher-0 is active (when `working`), launcher-1 the candidate.
class LauncherCandidateStartTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir / "data";
    std::vector<nlohmann::json> versions = testing::lay_out_versions(data, 2);
    fs::path talk = dir / "talk";
    CandidateFolder working_folder{talk / "launcher-0"};
    CandidateFolder candidate_folder{talk / "launcher-1"};
    std::unique_ptr<ProgramRun> bootstrap;
    int runs = 0;

    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Launchers that the tests end by a fault leave no core file in their version.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    }

    void TearDown() override {
        working_folder.tell("release");
        candidate_folder.tell("release");
        // Launchers the bootstrap left behind became this process's children.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    void record(bool working) {
        testing::edit_record(data, [&](LauncherStoreRecord& record) {
            record.active = optional_from_json<LauncherVersionReference>(working ? versions[0] : nlohmann::json());
            record.candidate = LauncherVersionReference::from_json(versions[1]);
            record.failed_candidate.reset();
        });
    }

    std::unique_ptr<ProgramRun> start(const std::vector<std::string>& arguments, const std::string& words,
                                      std::map<std::string, std::optional<std::string>> overrides = {}) {
        overrides["ZARNU_TEST_LAUNCHER_WORDS"] = words;
        return testing::start_bootstrap(data, arguments, overrides, dir / ("run-" + std::to_string(++runs)));
    }

    LauncherStoreRecord stored() const { return LauncherStore(data).load(); }

    // What a start says while the launcher `pid` of an ended bootstrap runs.
    static std::string still_running(int pid) {
        return "The unfinished launcher is still using its startup attempt; close it before restarting: launcher "
               "process " +
               std::to_string(pid) + " holds it, and Zarnu starts again once it has closed\n";
    }

    static std::vector<std::string> command(const std::string& interface, const std::string& settle_period) {
        if (interface == "cli") return {"--cli", "--settle-period", settle_period, "self", "status"};
        return {"--gui", "--settle-period", settle_period};
    }

    // The candidate's process, as it reported it.
    int candidate_pid() const { return std::stoi(read_report(candidate_folder / "attach.report").value("pid")); }

    // The release was confirmed by a start of its own, and nothing holds it against it.
    void expect_confirmed_by(const ProgramRun& next) {
        const auto record = stored();
        EXPECT_EQ(json_or_null(record.active), versions[1]);
        EXPECT_EQ(json_or_null(record.rollback), versions[0]);
        EXPECT_FALSE(record.failed_candidate);
        EXPECT_FALSE(record.attempt);
        EXPECT_FALSE(record.candidate);
        EXPECT_NE(candidate_pid(), next.pid()) << "it ran as the bootstrap's child, as a candidate";
        EXPECT_FALSE(fs::exists(LauncherStore(data).failure_marker(versions[1]["manifest_sha256"].get<std::string>())));
    }
};

TEST_F(LauncherCandidateStartTest, AConfirmedLauncherIsWaitedForAndItsStatusReturned) {
    struct Case {
        const char* name;
        int exit;     // the launcher's own status
        bool killed;  // ended by SIGKILL instead
        int status;
    };
    for (const auto& c : {Case{"status 0", 0, false, 0}, Case{"status 3", 3, false, 3},
                          Case{"killed", 0, true, 137}}) {
        SCOPED_TRACE(c.name);
        record(true);
        fs::remove_all(talk);
        const auto words = testing::launcher_words(talk, 2, "cli", "exit=" + std::to_string(c.exit), false);
        bootstrap = start({"--cli", "self", "status"}, words);
        ASSERT_TRUE(candidate_folder.await("dropped"));
        // Confirmed while it runs: the bootstrap waits on, its child is the launcher.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (json_or_null(stored().active) != versions[1] && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto record = stored();
        EXPECT_EQ(json_or_null(record.active), versions[1]);
        EXPECT_EQ(json_or_null(record.rollback), versions[0]);
        EXPECT_FALSE(bootstrap->poll().has_value());
        const auto report = read_report(candidate_folder / "attach.report");
        EXPECT_NE(report.value("pid"), std::to_string(bootstrap->pid()));
        EXPECT_EQ(report.value("pending_before"), "1");
        EXPECT_EQ(report.arguments, (std::vector<std::string>{"--data-dir", data.string(), "self", "status"}));

        if (c.killed)
            ::kill(std::stoi(report.value("pid")), SIGKILL);
        else
            candidate_folder.tell("release");
        EXPECT_EQ(bootstrap->wait(), c.status);
        EXPECT_EQ(bootstrap->standard_error(), "");
        EXPECT_FALSE(fs::exists(working_folder / "attach.report")) << "the working version stayed unused";

        // The next case needs a candidate again.
        testing::edit_record(data, [&](LauncherStoreRecord& stored) {
            stored.active = LauncherVersionReference::from_json(versions[0]);
            stored.rollback.reset();
        });
    }
}

// With a working version, a candidate that fails is stopped and rejected, the
// reason goes to standard error, and the working version becomes the
// bootstrap's process, now and at the next start.
TEST_F(LauncherCandidateStartTest, AFailedCandidateGivesWayToTheWorkingVersion) {
    struct Case {
        const char* name;
        std::string behaviour;
        bool candidate_attached;
        const char* startup_limit;  // the failing candidates end on their own; only "late" needs the limit
        std::string errors;
    };
    const std::vector<Case> cases{
        {"health after the limit", "late", false, "500",
         "zarnu: launcher candidate rejected (launcher_startup_timeout): Launcher candidate did not confirm "
         "initialization\n"},
        {"exit before health", "crash", true, "20000",
         "zarnu: launcher candidate rejected (launcher_startup_failed): Launcher candidate exited before "
         "initialization\n"},
        {"lease given up while running", "lease-less", true, "20000",
         "zarnu: launcher candidate rejected (launcher_lease): The running launcher did not retain native startup "
         "ownership\n"},
        {"health record that is no JSON", "garbage", true, "20000",
         "zarnu: launcher candidate rejected (invalid_json): "},
        // The sentence goes on with the record's path.
        {"health record that is a FIFO", "fifo", true, "20000",
         "zarnu: launcher candidate rejected (unsafe_path): Expected an ordinary file: "},
        {"crash right after the report", "report-abort", true, "20000",
         "zarnu: launcher candidate rejected (launcher_startup_failed): Launcher candidate crashed after reporting "
         "its health\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record(true);
        fs::remove_all(talk);
        // The candidate is never told to end: only the bootstrap can stop it.
        const auto words = testing::launcher_words(talk, 2, "gui", "behaviour@launcher-1=" + c.behaviour, false);
        working_folder.tell("release");
        bootstrap = start({"--gui", "--startup-limit", c.startup_limit}, words);
        ASSERT_TRUE(working_folder.await("attach.report"));
        EXPECT_EQ(bootstrap->wait(), 0);
        const std::string errors = bootstrap->standard_error();
        EXPECT_TRUE(errors.starts_with(c.errors)) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_TRUE(errors.ends_with("\n"));

        const auto record = stored();
        EXPECT_EQ(json_or_null(record.active), versions[0]);
        EXPECT_EQ(json_or_null(record.failed_candidate),
                  (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
        EXPECT_FALSE(record.attempt);
        EXPECT_FALSE(record.candidate);
        const auto report = read_report(working_folder / "attach.report");
        EXPECT_EQ(report.value("pid"), std::to_string(bootstrap->pid()));
        EXPECT_EQ(report.value("pending_before"), "0");
        EXPECT_EQ(fs::exists(candidate_folder / "attach.report"), c.candidate_attached);

        // The next start runs the working version again, and only it.
        fs::remove_all(talk);
        const auto again = testing::launcher_words(talk, 2, "gui", "behaviour@launcher-1=" + c.behaviour, true);
        auto next = start({"--gui"}, again);
        EXPECT_EQ(next->wait(), 0);
        EXPECT_EQ(next->standard_error(), "");
        EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"), std::to_string(next->pid()));
        EXPECT_FALSE(fs::exists(candidate_folder / "attach.report"));
        EXPECT_EQ(stored(), record);
    }
}

// A launcher may end at once after its report, with any status, and is then
// confirmed; one that a signal ends before the confirmation crashed and is
// rejected. The next start shows which version the store kept.
TEST_F(LauncherCandidateStartTest, ACandidateEndedByASignalAfterItsReportIsRejected) {
    struct Case {
        const char* name;
        std::string extra;
        int status;
        bool confirmed;
    };
    // A loaded machine may let a candidate end long after its report; the
    // lingering rows stand for that: how it ended decides, not how soon.
    for (const auto& c :
         {Case{"abort", "behaviour@launcher-1=report-abort", 0, false},
          Case{"status 3", "behaviour@launcher-1=report-exit exit@launcher-1=3", 3, true},
          Case{"abort after 300 ms", "behaviour@launcher-1=report-abort linger@launcher-1=300", 0, false},
          Case{"status 3 after 300 ms", "behaviour@launcher-1=report-exit linger@launcher-1=300 exit@launcher-1=3", 3,
               true}}) {
        SCOPED_TRACE(c.name);
        record(true);
        fs::remove_all(talk);
        bootstrap = start({"--cli", "self", "status"}, testing::launcher_words(talk, 2, "cli", c.extra, true));
        EXPECT_EQ(bootstrap->wait(), c.status);
        ASSERT_TRUE(fs::exists(candidate_folder / "attach.report"));
        const auto record = stored();
        if (c.confirmed) {
            EXPECT_EQ(bootstrap->standard_error(), "");
            EXPECT_EQ(json_or_null(record.active), versions[1]);
            EXPECT_EQ(json_or_null(record.rollback), versions[0]);
            EXPECT_FALSE(record.failed_candidate);
        } else {
            EXPECT_EQ(bootstrap->standard_error(),
                      "zarnu: launcher candidate rejected (launcher_startup_failed): Launcher candidate crashed "
                      "after reporting its health\n");
            EXPECT_EQ(json_or_null(record.active), versions[0]);
            EXPECT_EQ(json_or_null(record.failed_candidate),
                      (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
            EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"), std::to_string(bootstrap->pid()));
        }
        EXPECT_FALSE(record.attempt);

        fs::remove_all(talk);
        auto next = start({"--cli", "self", "status"}, testing::launcher_words(talk, 2, "cli", c.extra, true));
        EXPECT_EQ(next->wait(), c.status);
        CandidateFolder& runs = c.confirmed ? candidate_folder : working_folder;
        CandidateFolder& idle = c.confirmed ? working_folder : candidate_folder;
        EXPECT_EQ(read_report(runs / "attach.report").value("pid"), std::to_string(next->pid()));
        EXPECT_FALSE(fs::exists(idle / "attach.report"));
        EXPECT_EQ(stored(), record);
    }
}

// A candidate that holds its leases, reports its health and then crashes
// within moments has not started: it is rejected, the working version runs
// now and at the next start, whichever interface started it.
TEST_F(LauncherCandidateStartTest, ACandidateThatCrashesSoonAfterItsReportIsRejected) {
    for (const std::string interface : {"cli", "gui"}) {
        for (const char* delay : {"0", "100", "500"}) {
            SCOPED_TRACE(interface + ", crash " + delay + " ms after the report");
            record(true);
            fs::remove_all(talk);
            const std::vector<std::string> command =
                interface == "cli" ? std::vector<std::string>{"--cli", "self", "status"}
                                   : std::vector<std::string>{"--gui"};
            const std::string extra = "behaviour@launcher-1=held-crash crash_after@launcher-1=" + std::string(delay);
            bootstrap = start(command, testing::launcher_words(talk, 2, interface, extra, true));
            EXPECT_EQ(bootstrap->wait(), 0);
            EXPECT_EQ(bootstrap->standard_error(),
                      "zarnu: launcher candidate rejected (launcher_startup_failed): Launcher candidate crashed "
                      "after reporting its health\n");
            // It reported through its runtime, holding both leases.
            EXPECT_EQ(read_report(candidate_folder / "health.report").value("outcome"), "reported");
            const auto record = stored();
            EXPECT_EQ(json_or_null(record.active), versions[0]);
            EXPECT_EQ(json_or_null(record.failed_candidate),
                      (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
            EXPECT_FALSE(record.attempt);
            EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"), std::to_string(bootstrap->pid()));

            fs::remove_all(talk);
            auto next = start(command, testing::launcher_words(talk, 2, interface, extra, true));
            EXPECT_EQ(next->wait(), 0);
            EXPECT_EQ(next->standard_error(), "");
            EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"), std::to_string(next->pid()));
            EXPECT_FALSE(fs::exists(candidate_folder / "attach.report"));
            EXPECT_EQ(stored(), record);
        }
    }
}

// What the record said failed stays known when the record is lost: damaged
// afterwards, or by the candidate itself before it crashed, the next start
// runs the working version and never the newer release that failed.
TEST_F(LauncherCandidateStartTest, ARejectedReleaseStaysRejectedWhenTheRecordIsLost) {
    struct Case {
        const char* name;
        std::string behaviour;
        int status;  // of the rejecting start
    };
    for (const auto& c : {Case{"record damaged afterwards", "crash", 0},
                          Case{"record damaged by the candidate", "held-crash spoil_record@launcher-1=1", 1}}) {
        SCOPED_TRACE(c.name);
        record(true);
        const fs::path record_file = data / "launcher" / "installation.json";
        const std::string kept = testing::read_text(record_file);
        fs::remove_all(talk);
        const auto words = testing::launcher_words(talk, 2, "gui", "behaviour@launcher-1=" + c.behaviour, true);
        bootstrap = start({"--gui"}, words);
        EXPECT_EQ(bootstrap->wait(), c.status) << bootstrap->standard_error();
        ASSERT_TRUE(fs::exists(candidate_folder / "attach.report"));
        testing::write_text(record_file, "{\"schema_version\": 1, \"act");

        for (int run = 0; run < 2; ++run) {
            fs::remove_all(talk);
            auto next = start({"--gui"}, testing::launcher_words(talk, 2, "gui", "", true));
            EXPECT_EQ(next->wait(), 0);
            EXPECT_EQ(next->standard_error(), "");
            ASSERT_FALSE(fs::exists(candidate_folder / "attach.report")) << "the rejected release started";
            EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"), std::to_string(next->pid()));
        }
        testing::write_text(record_file, kept);
    }
}

// The release that just failed is the newest folder on disk; with the working
// version damaged it must still not be what starts instead.
TEST_F(LauncherCandidateStartTest, ARejectedCandidateIsNeverStartedInItsPlace) {
    record(true);
    const fs::path gui_program = LauncherStore(data).payload(versions[0]) / "bin" / "zarnu-gui";
    std::ofstream(gui_program, std::ios::binary | std::ios::app) << 'x';
    const std::string damaged =
        "zarnu: launcher version unusable (launcher_damaged): Zarnu's files are damaged. Reinstall Zarnu to repair "
        "them.\n";
    const std::string refusal = "Zarnu's files are damaged. Reinstall Zarnu to repair them.\n";

    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "the rejecting start" : "the next start");
        fs::remove_all(talk);
        const auto words = testing::launcher_words(talk, 2, "gui", "behaviour@launcher-1=crash", true);
        bootstrap = start({"--gui"}, words);
        EXPECT_EQ(bootstrap->wait(), 1);
        EXPECT_EQ(bootstrap->standard_error(),
                  (first ? "zarnu: launcher candidate rejected (launcher_startup_failed): Launcher candidate exited "
                           "before initialization\n"
                         : "") +
                      damaged + refusal);
        // The crashed start wrote its report as the bootstrap's child, never as the bootstrap itself.
        EXPECT_EQ(fs::exists(candidate_folder / "attach.report"), first);
        if (first) {
            EXPECT_NE(read_report(candidate_folder / "attach.report").value("pid"), std::to_string(bootstrap->pid()));
        }
        EXPECT_FALSE(fs::exists(working_folder / "attach.report"));
        const auto record = stored();
        EXPECT_EQ(json_or_null(record.active), versions[0]);
        EXPECT_EQ(json_or_null(record.failed_candidate),
                  (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
    }
}

// A rejected candidate takes what it forked with it, whichever interface
// started it: it leads a process group of its own, and the whole group is
// stopped, so nothing of the failed release keeps its version in use.
TEST_F(LauncherCandidateStartTest, WhatARejectedCandidateForkedEndsWithIt) {
    for (const std::string interface : {"cli", "gui"}) {
        SCOPED_TRACE(interface);
        record(true);
        fs::remove_all(talk);
        const auto words = testing::launcher_words(talk, 2, interface, "behaviour@launcher-1=forking", false);
        working_folder.tell("release");
        bootstrap = start(interface == "cli" ? std::vector<std::string>{"--cli", "self", "status"}
                                             : std::vector<std::string>{"--gui"},
                          words);
        EXPECT_EQ(bootstrap->wait(), 0);
        EXPECT_EQ(bootstrap->standard_error(),
                  "zarnu: launcher candidate rejected (launcher_health): Launcher health does not match its build, "
                  "process, mode, interrupt contract and attempt\n");
        ASSERT_TRUE(fs::exists(candidate_folder / "grandchild.pid"));
        const pid_t grandchild = std::stoi(testing::read_text(candidate_folder / "grandchild.pid"));
        // Orphaned, it became this process's child (the subreaper's).
        int status = 0;
        const pid_t ended = ::waitpid(grandchild, &status, WNOHANG);
        if (ended == 0) ::kill(grandchild, SIGKILL);
        ASSERT_EQ(ended, grandchild) << "the grandchild outlived the rejected candidate";
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_NO_THROW(LauncherStore(data).version_guard(versions[1], LockMode::exclusive))
            << "the rejected version is still in use";
        EXPECT_EQ(json_or_null(stored().failed_candidate),
                  (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
        EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"), std::to_string(bootstrap->pid()));
    }
}

// Without a working version the failure is the bootstrap's answer.
TEST_F(LauncherCandidateStartTest, WithoutAWorkingVersionTheFailureIsThrownAfterTheRejection) {
    struct Case {
        const char* name;
        std::string behaviour;
        bool extra_file;
        std::string errors;
    };
    const std::vector<Case> cases{
        {"exit before health", "crash", false, "Launcher candidate exited before initialization\n"},
        {"lease given up while running", "lease-less", false,
         "The running launcher did not retain native startup ownership\n"},
        {"extra file in the version", "good", true, "Game tree contains an unmanaged file\n"},
        {"crash right after the report", "report-abort", false,
         "Launcher candidate crashed after reporting its health\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record(false);
        fs::remove_all(talk);
        const fs::path extra = LauncherStore(data).payload(versions[1]) / "share" / "extra.txt";
        if (c.extra_file) testing::write_text(extra, "not in the descriptor");
        const auto words =
            testing::launcher_words(talk, 2, "cli", "behaviour@launcher-1=" + c.behaviour, false);
        bootstrap = start({"--cli", "--startup-limit", "1"}, words);
        EXPECT_EQ(bootstrap->wait(), 1);
        EXPECT_EQ(bootstrap->standard_error(), c.errors);
        if (c.extra_file) {
            EXPECT_FALSE(fs::exists(candidate_folder / "attach.report")) << "no child was started";
            fs::remove(extra);
        }
        const auto record = stored();
        EXPECT_FALSE(record.active);
        EXPECT_EQ(json_or_null(record.failed_candidate),
                  (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
        EXPECT_FALSE(fs::exists(working_folder / "attach.report"));
    }
}

// A first version has nothing to fall back to, so it gets 30 s whatever the
// limit says; a candidate that stays silent that long is the one slow case.
TEST_F(LauncherCandidateStartTest, AFirstVersionGetsThirtySecondsWhateverTheLimit) {
    record(false);
    auto words = testing::launcher_words(talk, 2, "gui", "behaviour@launcher-1=late", false);
    bootstrap = start({"--gui", "--startup-limit", "1"}, words);
    // Far beyond the 1 ms limit, far within 30 s.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    candidate_folder.tell("go");
    ASSERT_TRUE(candidate_folder.await("dropped"));
    candidate_folder.tell("release");
    EXPECT_EQ(bootstrap->wait(), 0);
    EXPECT_EQ(json_or_null(stored().active), versions[1]);

    record(false);
    fs::remove_all(talk);
    words = testing::launcher_words(talk, 2, "gui", "behaviour@launcher-1=hang", false);
    bootstrap = start({"--gui", "--startup-limit", "1"}, words);
    EXPECT_EQ(bootstrap->wait(std::chrono::seconds(90)), 1);
    EXPECT_EQ(bootstrap->standard_error(), "Launcher candidate did not confirm initialization\n");
    const auto record = stored();
    EXPECT_FALSE(record.active);
    EXPECT_EQ(json_or_null(record.failed_candidate),
              (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
    EXPECT_FALSE(fs::exists(working_folder / "attach.report"));
}

// A launcher that the user's session ends after its report (a closed
// terminal, Ctrl+C, a logout, a kill) was ended, it did not crash: its
// release waits for the next start, once; ended so a second time, it is
// held against the release. One that a fault ends is rejected at once.
TEST_F(LauncherCandidateStartTest, ALauncherTheUsersSessionEndsIsJudgedAgainAndOneAFaultEndsIsRejected) {
    struct Case {
        const char* name;
        int signal;
        bool fault;
    };
    const std::vector<Case> cases{
        {"SIGHUP", SIGHUP, false},   {"SIGINT", SIGINT, false},   {"SIGTERM", SIGTERM, false},
        {"SIGKILL", SIGKILL, false}, {"SIGSEGV", SIGSEGV, true},  {"SIGBUS", SIGBUS, true},
        {"SIGILL", SIGILL, true},    {"SIGFPE", SIGFPE, true},    {"SIGABRT", SIGABRT, true},
        {"SIGSYS", SIGSYS, true},    {"SIGTRAP", SIGTRAP, true},
    };
    // Ended long before its settle period is over, whatever the machine's load.
    const auto starting = command("gui", "30000");
    // A sanitized launcher would otherwise answer a fault itself and exit with a status.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string faults_kill = std::string(sanitizer ? sanitizer : "") +
                                    ":handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record(true);
        for (const bool again : {false, true}) {
            if (again && c.fault) break;
            fs::remove_all(talk);
            const auto words = testing::launcher_words(talk, 2, "gui", "", false);
            working_folder.tell("release");
            bootstrap = start(starting, words, {{"ASAN_OPTIONS", faults_kill}});
            ASSERT_TRUE(candidate_folder.await("health.report"));
            ::kill(candidate_pid(), c.signal);
            const int status = bootstrap->wait();
            const auto record = stored();
            EXPECT_EQ(json_or_null(record.active), versions[0]);
            EXPECT_FALSE(record.attempt);
            if (c.fault) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(bootstrap->standard_error(),
                          "zarnu: launcher candidate rejected (launcher_startup_failed): Launcher candidate crashed "
                          "after reporting its health\n");
                EXPECT_EQ(json_or_null(record.failed_candidate),
                          (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
                EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"),
                          std::to_string(bootstrap->pid()));
                continue;
            }
            // It answers as a launcher ended that way does, and nothing else starts.
            EXPECT_EQ(status, 128 + c.signal);
            EXPECT_EQ(bootstrap->standard_error(), "");
            EXPECT_FALSE(fs::exists(working_folder / "attach.report"));
            if (!again) {
                EXPECT_EQ(json_or_null(record.candidate), versions[1]);
                EXPECT_FALSE(record.failed_candidate);
            } else {
                EXPECT_FALSE(record.candidate);
                EXPECT_EQ(json_or_null(record.failed_candidate),
                          (nlohmann::json{{"problem", "startup_interrupted"}, {"reference", versions[1]}}));
            }
        }
    }
}

// A second click, or a document opened while the launcher starts as a
// candidate, waits for that start to be decided, saying so, and then runs
// what it left: every start succeeds, window and command line alike.
TEST_F(LauncherCandidateStartTest, StartsThatFindACandidateStartUnderWayWaitForIt) {
    const std::string waiting = "zarnu: waiting for the launcher start under way to finish\n";
    const auto within_a_minute = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    for (const int count : {2, 4}) {
        SCOPED_TRACE(std::to_string(count) + " starts at once");
        record(true);
        fs::remove_all(talk);
        // Its candidate reports only when told: until then the first start holds the store.
        bootstrap =
            start(command("gui", "200"), testing::launcher_words(talk, 2, "gui", "behaviour@launcher-1=late", false));
        ASSERT_TRUE(within_a_minute([&] { return stored().attempt.has_value(); }));

        std::vector<std::unique_ptr<ProgramRun>> others;
        std::vector<fs::path> talks;
        for (int index = 1; index < count; ++index) {
            const std::string interface = index % 2 == 1 ? "cli" : "gui";
            talks.push_back(dir / ("talk-" + std::to_string(count) + "-" + std::to_string(index)));
            others.push_back(
                start(command(interface, "200"), testing::launcher_words(talks.back(), 2, interface, "", true)));
        }
        for (auto& other : others)
            ASSERT_TRUE(within_a_minute([&] { return other->standard_error() == waiting; })) << other->standard_error();

        candidate_folder.tell("go");
        ASSERT_TRUE(within_a_minute([&] { return json_or_null(stored().active) == versions[1]; }));
        candidate_folder.tell("release");
        EXPECT_EQ(bootstrap->wait(), 0);
        EXPECT_EQ(bootstrap->standard_error(), "");
        for (std::size_t index = 0; index < others.size(); ++index) {
            EXPECT_EQ(others[index]->wait(), 0);
            EXPECT_EQ(others[index]->standard_error(), waiting);
            // Each became the version the first start confirmed.
            EXPECT_EQ(read_report(talks[index] / "launcher-1" / "attach.report").value("pid"),
                      std::to_string(others[index]->pid()));
            EXPECT_FALSE(fs::exists(talks[index] / "launcher-0" / "attach.report"));
        }
        const auto record = stored();
        EXPECT_EQ(json_or_null(record.active), versions[1]);
        EXPECT_EQ(json_or_null(record.rollback), versions[0]);
        EXPECT_FALSE(record.attempt);
    }
}

TEST_F(LauncherCandidateStartTest, CtrlCInTheHealthWaitReachesTheLauncherWhileTheBootstrapWaits) {
    record(true);
    const auto words = testing::launcher_words(talk, 2, "cli", "behaviour@launcher-1=interrupted", false);
    bootstrap = start({"--cli", "self", "status"}, words);
    ASSERT_TRUE(candidate_folder.await("attach.report"));
    ::kill(bootstrap->pid(), SIGINT);
    ASSERT_TRUE(candidate_folder.await("interrupted"));
    ASSERT_TRUE(candidate_folder.await("dropped"));
    EXPECT_FALSE(bootstrap->poll().has_value()) << "Ctrl+C did not end the bootstrap";
    candidate_folder.tell("release");
    EXPECT_EQ(bootstrap->wait(), 0);
    EXPECT_EQ(json_or_null(stored().active), versions[1]);
}

// A bootstrap killed while its candidate starts leaves the attempt behind;
// the next one refuses while that launcher runs, then records the
// interruption and starts the working version.
TEST_F(LauncherCandidateStartTest, AnAttemptLeftByAKilledBootstrapIsSettledOnceItsLauncherEnded) {
    record(true);
    const auto words = testing::launcher_words(talk, 2, "cli", "behaviour@launcher-1=hang", false);
    bootstrap = start({"--cli", "self", "status"}, words);
    ASSERT_TRUE(candidate_folder.await("attach.report"));
    ::kill(bootstrap->pid(), SIGKILL);
    bootstrap->wait();
    const int orphan = std::stoi(read_report(candidate_folder / "attach.report").value("pid"));
    const auto attempt = json_or_null(stored().attempt);
    ASSERT_FALSE(attempt.is_null());

    auto refused = start({"--cli", "self", "status"}, words);
    EXPECT_EQ(refused->wait(), 1);
    EXPECT_EQ(refused->standard_error(), still_running(orphan));
    EXPECT_EQ(json_or_null(stored().attempt), attempt);
    EXPECT_FALSE(fs::exists(working_folder / "attach.report"));

    ::kill(orphan, SIGKILL);
    ::waitpid(orphan, nullptr, 0);
    working_folder.tell("release");
    auto next = start({"--cli", "self", "status"}, words);
    EXPECT_EQ(next->wait(), 0);
    const auto record = stored();
    EXPECT_FALSE(record.attempt);
    EXPECT_EQ(json_or_null(record.failed_candidate),
              (nlohmann::json{{"problem", "startup_interrupted"}, {"reference", versions[1]}}));
    EXPECT_EQ(json_or_null(record.active), versions[0]);
    EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"), std::to_string(next->pid()));
}

// The bootstrap ended by the user's session (a closed terminal, a logout,
// Ctrl+C on a window start, a kill) at a seeded moment after its candidate
// reported its health, before the confirmation: the launcher lives on and a
// start names it while it runs; once it closed, the next start gives its
// release the start it was owed and confirms it.
class LauncherCandidateStartKills : public LauncherCandidateStartTest {};

TEST_F(LauncherCandidateStartKills, ABootstrapEndedWhileItsCandidateSettlesLeavesTheReleaseToTheNextStart) {
    struct Case {
        std::string interface;
        const char* name;
        int signal;
    };
    // A console bootstrap passes Ctrl+C on to its launcher instead of ending.
    const std::vector<Case> cases{{"gui", "SIGHUP", SIGHUP},  {"gui", "SIGINT", SIGINT}, {"gui", "SIGTERM", SIGTERM},
                                  {"gui", "SIGKILL", SIGKILL}, {"cli", "SIGHUP", SIGHUP}, {"cli", "SIGTERM", SIGTERM},
                                  {"cli", "SIGKILL", SIGKILL}};
    std::mt19937 seeded(51);
    std::uniform_int_distribution<int> moment(0, 400);
    for (const auto& c : cases) {
        const int after = moment(seeded);
        SCOPED_TRACE(c.interface + ", " + c.name + " " + std::to_string(after) + " ms after the report");
        record(true);
        fs::remove_all(talk);
        // A settle period that outlasts the moment on any machine.
        bootstrap = start(command(c.interface, "30000"), testing::launcher_words(talk, 2, c.interface, "", false));
        ASSERT_TRUE(candidate_folder.await("health.report")) << bootstrap->standard_error();
        std::this_thread::sleep_for(std::chrono::milliseconds(after));
        ::kill(bootstrap->pid(), c.signal);
        bootstrap->wait();
        ASSERT_TRUE(stored().attempt) << "the bootstrap was not ended before the confirmation";
        const int launcher = candidate_pid();

        auto refused = start(command(c.interface, "100"), testing::launcher_words(talk, 2, c.interface, "", false));
        EXPECT_EQ(refused->wait(), 1);
        EXPECT_EQ(refused->standard_error(), still_running(launcher));

        candidate_folder.tell("release");
        ::waitpid(launcher, nullptr, 0);
        fs::remove_all(talk);
        auto next = start(command(c.interface, "100"), testing::launcher_words(talk, 2, c.interface, "", true));
        EXPECT_EQ(next->wait(), 0);
        EXPECT_EQ(next->standard_error(), "");
        expect_confirmed_by(*next);
        EXPECT_FALSE(fs::exists(working_folder / "attach.report"));
    }
}

}  // namespace
}  // namespace zarnu
