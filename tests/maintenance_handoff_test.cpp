/*
 * These tests drive an object that runs shortcut and uninstall-window operations on a worker
 * thread and publishes their progress as a JSON view. An operation publishes "starting" on the
 * calling thread, then its outcome on the worker, and a wake-up callback runs after each
 * publication. Callers must join before they rely on a final view. Shortcut operations run inside
 * the test process, with a held file lock used to stall them where order matters. Starting the
 * window runs in a separate launcher program, whose report files and signals in a shared folder
 * show what it and its window helper did.
 */
#include "app/maintenance/maintenance_handoff.hpp"

#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_folder/native_install.hpp"
#include "host/thread_start.hpp"
#include "lock_holders.hpp"
#include "maintenance_fixture.hpp"
#include "platform/desktop/shortcuts.hpp"
#include "platform/files/file_lock.hpp"
#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Used both to lay out the installation and as the launcher's "build=" argument, so the two must
// agree.
const char* const build = "maint-1";

// Builds the complete view for an operation with no progress figures. Comparing whole objects
// means an added or missing key fails the test as well.
json state(const std::string& phase, const json& problem, const json& result) {
    return {{"cancellable", false}, {"completed_bytes", 0}, {"owned_path", ""}, {"phase", phase},
            {"problem", problem},   {"result", result},     {"total_bytes", 0}};
}

// Each publication the wake-up saw: its phase and whether it came on the
// thread that called the operation.
class Observer {
public:
    // The callback captures this object, so the observer must stay alive while the hand-off can
    // still call it. "caller" means the thread that constructed the observer, so operations have
    // to be started from that same thread.
    explicit Observer(MaintenanceHandoff& handoff) : handoff_(handoff), caller_(std::this_thread::get_id()) {
        handoff.set_wakeup([this] {
            // Reading the view from inside the wake-up works only if the new state is stored
            // before the callback runs and the view can be read at that moment.
            const std::string phase = handoff_.view().at("phase").get<std::string>();
            const std::lock_guard lock(guard_);
            seen_.push_back(phase + (std::this_thread::get_id() == caller_ ? " caller" : " worker"));
        });
    }
    Strings seen() const {
        // The worker may be appending while the test reads, so the list is copied under the lock.
        const std::lock_guard lock(guard_);
        return seen_;
    }

private:
    MaintenanceHandoff& handoff_;
    std::thread::id caller_;
    mutable std::mutex guard_;
    Strings seen_;
};

// The installation, the simulated home and the folder shared with child programs all lie under one
// temporary folder. Tests pass a data folder to each operation rather than to the hand-off itself.
class MaintenanceHandoffTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    testing::MaintenanceHome home{temp.path()};
    testing::MaintenanceInstallation installation =
        testing::lay_out_maintenance_installation(temp / "data", testing::maintenance_release(build));
    testing::CandidateFolder run{temp / "run"};
    // Holding this lock from a test keeps a shortcut operation from finishing.
    fs::path ledger_lock = installation.data / "native" / "shortcuts.lock";

    // The GUI entry driving the hand-off's start; its window helper acts as `mode`.
    std::unique_ptr<testing::ProgramRun> launcher(const std::string& behaviour, const std::string& mode,
                                                  const std::string& data) const {
        const Strings arguments = {"--data-dir", data, "behaviour=" + behaviour, "interface=gui",
                                   std::string("build=") + build, "folder=" + run.path().string()};
        // The helper is started by the launcher and not by the test, so its mode and report folder
        // travel through the environment.
        const auto environment = testing::environment_with(
            {{"ZARNU_TEST_HELPER_REPORTS", run.path().string()}, {"ZARNU_TEST_HELPER_MODE", mode}});
        return std::make_unique<testing::ProgramRun>(installation.gui.string(), arguments, environment, run.path());
    }
    // The one report the window helper wrote.
    testing::ProcessReport helper_report() const {
        // The launcher writes "maintenance.report" into the same folder, so that name is skipped;
        // any other report is the helper's.
        for (const auto& entry : fs::directory_iterator(run.path()))
            if (entry.path().extension() == ".report" && entry.path().stem() != "maintenance")
                return testing::read_report(entry.path());
        throw std::runtime_error("the window helper wrote no report");
    }
    // The same search without the exception, for polling before the report exists.
    bool helper_report_written() const {
        for (const auto& entry : fs::directory_iterator(run.path()))
            if (entry.path().extension() == ".report" && entry.path().stem() != "maintenance") return true;
        return false;
    }
};

// Signal 0 delivers nothing; the call only tells whether the process can be signalled.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(MaintenanceHandoffTest, ShortcutOperationsPublishTheirAnswers) {
    MaintenanceHandoff handoff;
    EXPECT_TRUE(handoff.view().is_null());
    Observer observer(handoff);

    // With no game given, the second argument has no effect: the result is still the menu entry
    // named "Zarnu".
    handoff.create_shortcut(installation.data, "not consulted", "", "");
    handoff.join();
    const fs::path launcher = native_menu_entry(installation.data, "", "Zarnu");
    EXPECT_EQ(launcher.parent_path(), home.desktop());
    EXPECT_EQ(handoff.view(), state("succeeded", nullptr, {{"created", launcher.string()}}));
    EXPECT_TRUE(fs::is_regular_file(launcher));

    const fs::path game = temp / "moon.zarnu-launch";
    // A given path is used as it stands, so this file lands outside the menu folder.
    handoff.create_shortcut(installation.data, "", game, "moon-game");
    handoff.join();
    EXPECT_EQ(handoff.view(), state("succeeded", nullptr, {{"created", game.string()}}));
    testing::write_text(game, "edited");

    handoff.remove_shortcuts(installation.data);
    handoff.join();
    handoff.join();  // a second join returns at once
    // The view carries counts and not paths: the edited game shortcut is the one changed, the
    // launcher the one removed.
    EXPECT_EQ(handoff.view().dump(),
              R"({"cancellable":false,"completed_bytes":0,"owned_path":"","phase":"succeeded","problem":null,)"
              R"("result":{"changed":1,"removed":1},"total_bytes":0})");
    EXPECT_FALSE(fs::exists(launcher));

    // A failure inside the worker is not thrown at the caller; it becomes a "failed" view with a
    // code and message.
    handoff.remove_shortcuts(temp / "nowhere");
    handoff.join();
    const std::string not_installed = "Zarnu is not installed in " + (temp / "nowhere").string();
    EXPECT_EQ(handoff.view(), state("failed", {{"code", "not_installed"}, {"message", not_installed}}, nullptr));
    // Four operations with two publications each give eight entries, the failed one included.
    EXPECT_EQ(observer.seen(), (Strings{"starting caller", "succeeded worker", "starting caller", "succeeded worker",
                                        "starting caller", "succeeded worker", "starting caller", "failed worker"}));

    // Without a wake-up the state still changes.
    handoff.set_wakeup({});
    // Cancelling while nothing runs must not carry over into the next operation.
    handoff.cancel();
    handoff.remove_shortcuts(installation.data);
    handoff.join();
    EXPECT_EQ(handoff.view(), state("succeeded", nullptr, {{"changed", 0}, {"removed", 0}}));
    EXPECT_EQ(observer.seen().size(), 8u);
}

TEST_F(MaintenanceHandoffTest, ASecondOperationWaitsForTheFirstToPublish) {
    // An empty outcome means the lock was really taken; without it the first operation would not
    // be held up.
    auto holder = std::make_unique<testing::LockHolder>(testing::take_file_lock(ledger_lock, LockMode::exclusive));
    ASSERT_EQ(holder->outcome(), "");
    MaintenanceHandoff handoff;
    Observer observer(handoff);
    handoff.create_shortcut(installation.data, "", "", "");
    // The first operation waits for the ledger's lock; the second must wait for it.
    std::thread releaser([&] {
        // The release has to come from another thread, because the next call blocks this one until
        // the first operation has published. The delay gives that call time to start waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder->release();
    });
    handoff.remove_shortcuts(installation.data);
    handoff.join();
    releaser.join();
    // If the second call did not wait, its "starting caller" would come before the first
    // "succeeded worker".
    EXPECT_EQ(observer.seen(), (Strings{"starting caller", "succeeded worker", "starting caller", "succeeded worker"}));
    // One removal proves that the second operation saw the shortcut the first had created.
    EXPECT_EQ(handoff.view().at("result"), (json{{"changed", 0}, {"removed", 1}}));
}

TEST_F(MaintenanceHandoffTest, ARefusedThreadRaisesToTheCaller) {
    MaintenanceHandoff handoff;
    Observer observer(handoff);
    // This setting stays on until it is switched off, so it must be cleared before the later
    // removal can get its worker.
    host::fail_thread_starts_for_testing(true);
    EXPECT_THROW(handoff.remove_shortcuts(installation.data), std::system_error);
    host::fail_thread_starts_for_testing(false);
    // "starting" is published before the thread is created, so a refused start leaves that phase
    // standing and no failure is published.
    EXPECT_EQ(handoff.view(), state("starting", nullptr, nullptr));
    EXPECT_EQ(observer.seen(), Strings{"starting caller"});
    // Joining with no worker must return, and the hand-off must still accept a new operation.
    handoff.join();
    handoff.remove_shortcuts(installation.data);
    handoff.join();
    EXPECT_EQ(handoff.view().at("phase"), "succeeded");
}

TEST_F(MaintenanceHandoffTest, TheDestructorWaitsForTheOperationUnseen) {
    auto holder = std::make_unique<testing::LockHolder>(testing::take_file_lock(ledger_lock, LockMode::exclusive));
    ASSERT_EQ(holder->outcome(), "");
    // Held by pointer so that the test can destroy it in the middle and still ask the observer
    // afterwards.
    auto handoff = std::make_unique<MaintenanceHandoff>();
    Observer observer(*handoff);
    const fs::path shortcut = temp / "late.zarnu-launch";
    handoff->create_shortcut(installation.data, "", shortcut, "");
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder->release();
    });
    // This blocks until the worker is done, so the releasing thread must already be running or the
    // wait would never end.
    handoff.reset();
    releaser.join();
    EXPECT_TRUE(fs::is_regular_file(shortcut)) << "the operation ran to its end before the hand-off went away";
    // The operation finished, yet its outcome caused no wake-up: the callback is no longer called
    // once destruction begins.
    EXPECT_EQ(observer.seen(), Strings{"starting caller"});
}

TEST_F(MaintenanceHandoffTest, StartOpensTheUninstallWindowThatOutlivesTheLauncher) {
    // A relative data folder reaches the window helper absolute.
    const fs::path previous = fs::current_path();
    // The working folder is changed only while the launcher is started, so its "data" means the
    // folder under the temporary one.
    fs::current_path(temp.path());
    auto program = launcher("handoff", "ready-hold", "data");
    fs::current_path(previous);
    ASSERT_EQ(program->wait(), 0) << program->standard_error();

    const auto report = testing::read_report(run / "maintenance.report");
    // Two phases and the final view make three lines, so no further publication took place.
    EXPECT_EQ(report.lines.size(), 3u);
    EXPECT_EQ(report.lines.at(0), (std::pair<std::string, std::string>{"phase", "starting caller"}));
    EXPECT_EQ(report.lines.at(1), (std::pair<std::string, std::string>{"phase", "ready worker"}));
    EXPECT_EQ(json::parse(report.value("view")), state("ready", nullptr, {{"phase", "ready"}}));

    const auto helper = helper_report();
    EXPECT_EQ(helper.arguments, (Strings{"--data-dir", (temp / "data").string()}));
    // The helper runs in its own version's program folder, not in the folder the launcher was
    // started from.
    EXPECT_EQ(helper.value("cwd"), (installation.version / "bin").string());
    EXPECT_EQ(helper.value("attach"), "attached");
    const auto pid = static_cast<pid_t>(std::stoll(helper.value("pid")));
    EXPECT_TRUE(alive(pid)) << "the window was stopped with the launcher";
    EXPECT_FALSE(fs::exists(helper.value("ready"))) << "the ready file outlived the wait";
    // The helper is still running at this point, so it is told to let go only after the last check
    // on it.
    run.tell("release");
}

TEST_F(MaintenanceHandoffTest, AWindowThatNeverOpensFailsTheStart) {
    auto program = launcher("handoff", "never", installation.data.string());
    // The launcher still exits with 0: the failed start shows in the view, not in the exit code.
    ASSERT_EQ(program->wait(), 0) << program->standard_error();
    const auto report = testing::read_report(run / "maintenance.report");
    EXPECT_EQ(report.lines.at(1), (std::pair<std::string, std::string>{"phase", "failed worker"}));
    EXPECT_EQ(json::parse(report.value("view")),
              state("failed", {{"code", "maintenance_startup"}, {"message", "The uninstall window did not open"}},
                    nullptr));
    // The helper did start, since it wrote a report with its process id, so its absence now means
    // it was stopped.
    const auto pid = static_cast<pid_t>(std::stoll(helper_report().value("pid")));
    EXPECT_FALSE(alive(pid)) << "a window that never opened was left running";
}

TEST_F(MaintenanceHandoffTest, TheDestructorWaitsForARunningStart) {
    auto program = launcher("handoff-destroy", "late-ready", installation.data.string());
    // The order matters: the launcher has begun, the helper has reported itself, and only then is
    // the missing "destroyed" mark meaningful.
    ASSERT_TRUE(run.await("started"));
    while (!helper_report_written()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The window has not reported yet, so the hand-off cannot be gone.
    EXPECT_FALSE(fs::exists(run / "destroyed"));
    // Only after this word may the destructor finish, which the "destroyed" mark then confirms.
    run.tell("go");
    ASSERT_TRUE(run.await("destroyed"));
    EXPECT_EQ(program->wait(), 0);
    const auto pid = static_cast<pid_t>(std::stoll(helper_report().value("pid")));
    // Waiting in the destructor must not end a window that opened successfully.
    EXPECT_TRUE(alive(pid)) << "the window that opened was stopped";
    run.tell("release");
}

}  // namespace
}  // namespace zarnu
