// The bootstrap's entry, run as the installed zarnu-bootstrap program on a
// real store whose active version is a real launcher: what it checks, what
// it answers itself, and what it hands the launcher.

#include "app/launching/launcher_bootstrap.hpp"

#include <gtest/gtest.h>

#include "app/command_line/cli_entry.hpp"
#include "bootstrap_run.hpp"
#include "candidate_fixture.hpp"
#include "maintenance_fixture.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class BootstrapEntryTest : public ::testing::Test {
protected:
    // The order of the members matters: each later one is initialised from those above it, and
    // lay_out_versions has filled the data folder before SetUp edits its record.
    TempDir dir;
    fs::path data = dir / "data";
    std::vector<nlohmann::json> versions = testing::lay_out_versions(data, 1);
    fs::path talk = dir / "talk";
    fs::path attach_report = talk / "launcher-0" / "attach.report";

    void SetUp() override {
        // The bootstrap starts the version that the store's record names as active, so the one
        // laid out above is entered there before each test.
        testing::edit_record(data, [&](LauncherStoreRecord& record) {
            record.active = LauncherVersionReference::from_json(versions[0]);
        });
    }
};

TEST_F(BootstrapEntryTest, ChecksItsParametersAnswersHelpAndForwardsTheRest) {
    // The record is one line of JSON ending in a line feed. The library writes its keys in sorted
    // order, so the whole output can be compared as text.
    const std::string help_record =
        nlohmann::json{{"kind", "help"}, {"schema_version", 1}, {"text", cli_help()}}.dump() + "\n";
    const std::string data_dir_misplaced =
        "Set the data directory on the native bootstrap, before forwarded arguments\n";
    const std::string unbounded = "Launcher startup limit must be bounded to 30 seconds\n";
    const std::string folder = data.string();
    // One run of the program: its arguments, then the exit status and both output streams it must
    // give. An empty launched list means that the bootstrap must answer by itself.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // after "--data-dir DATA"
        std::string interface;               // of the launcher, when one starts
        int status;
        std::string output;
        std::string errors;
        std::vector<std::string> launched;  // the launcher's arguments; empty: none ran
    };
    // The startup limit is accepted from 1 to 30000, both included. A --data-dir before the "--"
    // is refused, since the bootstrap sets that folder itself; after the "--" it is passed on like
    // any other word. Where a launcher starts, the bootstrap puts its own --data-dir first and
    // drops --gui, --cli and --startup-limit. With --cli, --json without a command gives the same
    // record as --json --help.
    const std::vector<Case> cases{
        {"no interface", {"--startup-limit", "1000"}, "", 1, "", "Choose the CLI or GUI launcher interface\n", {}},
        {"limit 0", {"--gui", "--startup-limit", "0"}, "", 1, "", unbounded, {}},
        {"limit 1", {"--gui", "--startup-limit", "1"}, "gui", 0, "", "", {"--data-dir", folder}},
        {"limit 30000", {"--gui", "--startup-limit", "30000"}, "gui", 0, "", "", {"--data-dir", folder}},
        {"limit 30001", {"--cli", "--startup-limit", "30001"}, "", 1, "", unbounded, {}},
        {"window data folder after --",
         {"--gui", "--launch", "demo-game", "--", "--data-dir", "elsewhere"},
         "gui",
         0,
         "",
         "",
         {"--data-dir", folder, "--launch", "demo-game", "--", "--data-dir", "elsewhere"}},
        {"window data folder before --", {"--gui", "--launch", "demo-game", "--data-dir", "elsewhere"}, "", 1, "",
         data_dir_misplaced, {}},
        {"console without words", {"--cli"}, "cli", 0, "", "", {"--data-dir", folder}},
        {"console help", {"--cli", "help"}, "", 0, cli_help(), "", {}},
        {"console --help", {"--cli", "--help"}, "", 0, cli_help(), "", {}},
        {"console help record", {"--cli", "--json", "--help"}, "", 0, help_record, "", {}},
        {"console json without command", {"--cli", "--json"}, "", 0, help_record, "", {}},
        {"console command", {"--cli", "--json", "self", "status"}, "cli", 0, "", "",
         {"--data-dir", folder, "--json", "self", "status"}},
        {"console data folder", {"--cli", "--data-dir", "elsewhere", "self", "status"}, "", 1, "",
         data_dir_misplaced, {}},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A report left by an earlier row would make this one look as if a launcher had run.
        fs::remove(attach_report);
        // Rows that expect no launcher still get valid words, so that one started by mistake would
        // write its report and be noticed.
        const std::string words = testing::launcher_words(talk, 1, c.interface.empty() ? "cli" : c.interface);
        // Each run gets a folder of its own, numbered from 1.
        auto bootstrap = testing::start_bootstrap(data, c.arguments, {{"ZARNU_TEST_LAUNCHER_WORDS", words}},
                                                  dir / ("run-" + std::to_string(++run)));
        EXPECT_EQ(bootstrap->wait(), c.status);
        EXPECT_EQ(bootstrap->standard_output(), c.output);
        EXPECT_EQ(bootstrap->standard_error(), c.errors);
        // Stops the test on a mismatch, because the lines below would otherwise read a report that
        // is not there.
        ASSERT_EQ(fs::exists(attach_report), !c.launched.empty());
        if (c.launched.empty()) continue;
        const auto report = testing::read_report(attach_report);
        EXPECT_EQ(report.arguments, c.launched);
        // An equal process id shows that the bootstrap was replaced by the launcher and did not
        // start it as a child.
        EXPECT_EQ(report.value("pid"), std::to_string(bootstrap->pid())) << "the bootstrap became the launcher";
    }
}

// The interface is compared exactly; the program only ever passes lower case.
TEST_F(BootstrapEntryTest, RefusesAnInterfaceInCapitalsBeforeAnythingElse) {
    // The program refuses a startup limit of 0 as well, so the zero given here shows that the
    // interface is looked at first.
    EXPECT_ZARNU_ERROR(run_launcher_bootstrap(data, "CLI", {}, std::chrono::milliseconds(0), nullptr),
                       "launcher_interface", "Choose the CLI or GUI launcher interface");
}

// The two maintenance commands never reach a launcher: the bootstrap answers
// the shortcut command itself and becomes the version's console helper for
// the uninstall.
TEST(BootstrapMaintenance, ShortcutResultsArePrintedAndUninstallBecomesTheConsoleHelper) {
    TempDir dir;
    const testing::MaintenanceHome home(dir / "home");
    const auto installation =
        testing::lay_out_maintenance_installation(dir / "data", testing::maintenance_release("maintenance-1"));
    testing::install_bootstrap(installation.data);
    const testing::CandidateFolder talk(dir / "talk");
    // Names the folder in which a launcher would leave its attach.report, so that a missing file
    // there can count as proof that none ran.
    const std::string words = "behaviour=good interface=cli folder=" + talk.path().string();

    // There is no shortcut to remove, which counts as success: both lists are empty and the status
    // is 0. The result is printed as JSON although --json was not given.
    auto removal = testing::start_bootstrap(installation.data, {"--cli", "self", "shortcut", "remove"},
                                            {{"ZARNU_TEST_LAUNCHER_WORDS", words}}, dir / "removal");
    EXPECT_EQ(removal->wait(), 0);
    EXPECT_EQ(removal->standard_output(), "{\"changed\":[],\"removed\":[],\"schema_version\":1}\n");
    EXPECT_EQ(removal->standard_error(), "");
    EXPECT_FALSE(fs::exists(talk / "attach.report")) << "no launcher was started";

    const testing::CandidateFolder reports(dir / "reports");
    auto uninstall = testing::start_bootstrap(
        installation.data, {"--cli", "--json", "self", "uninstall"},
        {{"ZARNU_TEST_LAUNCHER_WORDS", words}, {"ZARNU_TEST_HELPER_REPORTS", reports.path().string()}},
        dir / "uninstall");
    EXPECT_EQ(uninstall->wait(), 0) << uninstall->standard_error();
    // The helper names its report after its own process id. Finding it under the bootstrap's id
    // shows that the same process went on as the helper.
    const fs::path report = reports / (std::to_string(uninstall->pid()) + ".report");
    ASSERT_TRUE(fs::exists(report)) << "the bootstrap became the maintenance helper";
    const auto helper = testing::read_report(report);
    // The words are rearranged for the helper: "self" is dropped, the data folder is added after
    // the command, and --json moves from the front to the end.
    EXPECT_EQ(helper.arguments,
              (std::vector<std::string>{"uninstall", "--data-dir", installation.data.string(), "--json"}));
    // The helper must run from the bin folder of the installed version, whatever folder the
    // bootstrap was started in.
    EXPECT_EQ(helper.value("cwd"), (installation.version / "bin").string());
    // Checked again after the second command, since both runs were given the same talk folder.
    EXPECT_FALSE(fs::exists(talk / "attach.report"));
}

}  // namespace
}  // namespace zarnu
