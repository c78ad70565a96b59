// Candidate starts by the installed zarnu-bootstrap program on real stores:
// the candidate is a real launcher, started as the bootstrap's child, and
// either confirmed and waited for, or stopped and rejected before the working
// version becomes the bootstrap's process.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/launcher_store.hpp"
#include "bootstrap_run.hpp"
#include "candidate_fixture.hpp"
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

    void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    void TearDown() override {
        working_folder.tell("release");
        candidate_folder.tell("release");
        // Launchers the bootstrap left behind became this process's children.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    void record(bool working) {
        testing::edit_record(data, [&](nlohmann::json& record) {
            record["active"] = working ? versions[0] : nlohmann::json();
            record["candidate"] = versions[1];
        });
    }

    std::unique_ptr<ProgramRun> start(const std::vector<std::string>& arguments, const std::string& words) {
        return testing::start_bootstrap(data, arguments, {{"ZARNU_TEST_LAUNCHER_WORDS", words}},
                                        dir / ("run-" + std::to_string(++runs)));
    }

    nlohmann::json stored() const { return LauncherStore(data).load(); }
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
        while (stored().at("active") != versions[1] && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto record = stored();
        EXPECT_EQ(record.at("active"), versions[1]);
        EXPECT_EQ(record.at("rollback"), versions[0]);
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
        testing::edit_record(data, [&](nlohmann::json& stored) {
            stored["active"] = versions[0];
            stored["rollback"] = nullptr;
        });
    }
}

// With a working version, a candidate that fails is stopped and rejected and
// the working version becomes the bootstrap's process.
TEST_F(LauncherCandidateStartTest, AFailedCandidateGivesWayToTheWorkingVersion) {
    struct Case {
        const char* name;
        std::string behaviour;
        bool candidate_attached;
        const char* startup_limit;  // the failing candidates end on their own; only "late" needs the limit
    };
    const std::vector<Case> cases{
        {"health after the limit", "late", false, "500"},
        {"exit before health", "crash", true, "20000"},
        {"lease given up while running", "lease-less", true, "20000"},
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
        EXPECT_EQ(bootstrap->standard_error(), "");

        const auto record = stored();
        EXPECT_EQ(record.at("active"), versions[0]);
        EXPECT_EQ(record.at("failed_candidate"),
                  (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
        EXPECT_TRUE(record.at("attempt").is_null());
        EXPECT_TRUE(record.at("candidate").is_null());
        const auto report = read_report(working_folder / "attach.report");
        EXPECT_EQ(report.value("pid"), std::to_string(bootstrap->pid()));
        EXPECT_EQ(report.value("pending_before"), "0");
        EXPECT_EQ(fs::exists(candidate_folder / "attach.report"), c.candidate_attached);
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
        EXPECT_TRUE(record.at("active").is_null());
        EXPECT_EQ(record.at("failed_candidate"),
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
    EXPECT_EQ(stored().at("active"), versions[1]);

    record(false);
    fs::remove_all(talk);
    words = testing::launcher_words(talk, 2, "gui", "behaviour@launcher-1=hang", false);
    bootstrap = start({"--gui", "--startup-limit", "1"}, words);
    EXPECT_EQ(bootstrap->wait(std::chrono::seconds(90)), 1);
    EXPECT_EQ(bootstrap->standard_error(), "Launcher candidate did not confirm initialization\n");
    const auto record = stored();
    EXPECT_TRUE(record.at("active").is_null());
    EXPECT_EQ(record.at("failed_candidate"),
              (nlohmann::json{{"problem", "startup_failed"}, {"reference", versions[1]}}));
    EXPECT_FALSE(fs::exists(working_folder / "attach.report"));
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
    EXPECT_EQ(stored().at("active"), versions[1]);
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
    const auto attempt = stored().at("attempt");
    ASSERT_FALSE(attempt.is_null());

    auto refused = start({"--cli", "self", "status"}, words);
    EXPECT_EQ(refused->wait(), 1);
    EXPECT_EQ(refused->standard_error(),
              "The unfinished launcher is still using its startup attempt; close it before restarting\n");
    EXPECT_EQ(stored().at("attempt"), attempt);
    EXPECT_FALSE(fs::exists(working_folder / "attach.report"));

    ::kill(orphan, SIGKILL);
    ::waitpid(orphan, nullptr, 0);
    working_folder.tell("release");
    auto next = start({"--cli", "self", "status"}, words);
    EXPECT_EQ(next->wait(), 0);
    const auto record = stored();
    EXPECT_TRUE(record.at("attempt").is_null());
    EXPECT_EQ(record.at("failed_candidate"),
              (nlohmann::json{{"problem", "startup_interrupted"}, {"reference", versions[1]}}));
    EXPECT_EQ(record.at("active"), versions[0]);
    EXPECT_EQ(read_report(working_folder / "attach.report").value("pid"), std::to_string(next->pid()));
}

}  // namespace
}  // namespace zarnu
