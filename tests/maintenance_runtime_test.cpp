/*
 * Checks the maintenance runtime from both sides: which folder names and images count as temporary
 * copies, how a helper is chosen, verified and launched, and what the helper makes of its
 * variables when it attaches. The name rules are tested on text alone, the rest by starting real
 * helper programs. A helper learns its mode and report folder from environment variables and
 * leaves a .report file, from which the tests read its arguments, folder, environment and attach
 * result. Tests that start several helpers empty the report folder before each start, because
 * reading the report requires exactly one.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "app/store/maintenance_runtime.hpp"
#include "file_layer.hpp"
#include "maintenance_fixture.hpp"
#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;

TEST(MaintenanceCopyFolder, NamesBeginWithThePrefixAndItsDash) {
    struct Case {
        const char* name;
        bool copy;
    };
    // The prefix is 18 bytes long with its closing dash and compared with case. The bare prefix is
    // enough, while the 17 bytes without the dash are not.
    const std::vector<Case> cases = {
        {"zarnu-maintenance-", true},        {"zarnu-maintenance-a", true},
        {"zarnu-maintenance-0f3e-x", true},  {"zarnu-maintenance", false},
        {"Zarnu-maintenance-a", false},      {"zarnu-maintenancea", false},
        {"xzarnu-maintenance-a", false},     {"zarnu_maintenance-a", false},
        {"", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // For the empty name the join gives "/home/u/", whose last component is empty and so has
        // no prefix.
        EXPECT_EQ(maintenance_copy_folder(fs::path("/home/u") / row.name), row.copy);
    }
    EXPECT_FALSE(maintenance_copy_folder("/tmp/zarnu-maintenance-a/bin")) << "only the last component counts";
}

TEST(MaintenanceRuntimeImage, RefusesEveryImageBelowACopyFolder) {
    const std::string refused = "A temporary maintenance helper cannot start Zarnu";
    struct Case {
        const char* image;
        bool refused;
    };
    // A copy folder counts at any depth above the image: in the second row it is three levels up.
    // Relative paths are judged as written, without being made absolute.
    const std::vector<Case> cases = {
        {"/tmp/zarnu-maintenance-a/helper", true},
        {"/tmp/zarnu-maintenance-a/x/y/helper", true},
        {"/zarnu-maintenance-/helper", true},
        {"relative/zarnu-maintenance-b/helper", true},
        {"/tmp/zarnu-maintenance/helper", false},
        {"/tmp/x/zarnu-maintenance-a", false},  // the image's own name is no folder
        {"/tmp/ZARNU-MAINTENANCE-A/helper", false},
        {"helper", false},
        {"/helper", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.image);
        if (row.refused) {
            // Both the code and the full message are compared, so a refusal for another reason
            // does not pass.
            EXPECT_ZARNU_ERROR(require_maintenance_runtime_image(row.image), "maintenance_copy", refused);
        } else {
            EXPECT_NO_THROW(require_maintenance_runtime_image(row.image));
        }
    }
}

TEST(MaintenanceRuntimeImage, ReadsNothingOnDisk) {
    // A copy folder that does not exist, and a link to one, are judged by text alone.
    testing::TempDir dir;
    // The link leads to a real copy folder, so a check that resolved links would refuse the path
    // through "plain" and fail the first expectation.
    fs::create_directory(dir / "zarnu-maintenance-real");
    fs::create_directory_symlink(dir / "zarnu-maintenance-real", dir / "plain");
    EXPECT_NO_THROW(require_maintenance_runtime_image(dir / "plain" / "helper"));
    EXPECT_ZARNU_CODE(require_maintenance_runtime_image(dir / "zarnu-maintenance-gone" / "helper"), "maintenance_copy");
}

// A store whose candidate carries the maintenance helpers, with HOME, the XDG
// data home and a private TMPDIR inside the test's folder.
class MaintenanceRuntimeTest : public ::testing::Test {
protected:
    // Comes first because `home` and `reports` are built from its path, and it is destroyed last.
    testing::TempDir temp;
    testing::MaintenanceHome home{temp.path()};
    fs::path reports = temp / "reports";

    void SetUp() override { fs::create_directories(reports); }

    // `helpers` gives the path of a helper inside the version and its role. The default declares
    // both a "maintenance" and a "maintenance-gui" helper.
    testing::MaintenanceInstallation install(const testing::HelperRoles& helpers = testing::standard_helpers()) {
        const auto& release = testing::maintenance_release("maint-1", helpers);
        return testing::lay_out_maintenance_installation(temp / "data", release);
    }
    // The store object ends with this function while the runtime is returned, so what the tests do
    // with the runtime afterwards has to work without it.
    static std::unique_ptr<MaintenanceRuntime> prepare(const testing::MaintenanceInstallation& installation,
                                                       std::string_view role) {
        LauncherStore store(installation.data);
        return MaintenanceRuntime::prepare(store, installation.reference, role, installation.data);
    }
    std::vector<fs::path> report_files() const {
        std::vector<fs::path> found;
        // The extension filter keeps the release file, which lies in the same folder, out of the
        // count.
        for (const auto& entry : fs::directory_iterator(reports))
            if (entry.path().extension() == ".report") found.push_back(entry.path());
        return found;
    }
    std::size_t report_count() const { return report_files().size(); }
    // The one report a helper wrote in `reports`.
    testing::ProcessReport only_report() const {
        const auto found = report_files();
        // Throws because the fatal gtest assertions can be used only in functions returning void.
        // Two reports would mean that leftovers were not cleared, none that the helper did not get
        // far enough to write one.
        if (found.size() != 1) throw std::runtime_error("expected one report, found " + std::to_string(found.size()));
        return testing::read_report(found.front());
    }
};

// Matches the whole entry, so "NAME=" asks for a variable that is present and empty, not merely
// present.
bool has_entry(const std::vector<std::string>& environment, const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

TEST_F(MaintenanceRuntimeTest, PrepareTakesTheDeclaredHelperOfTheRole) {
    // Two helpers share the role "maintenance", and the one expected to win is listed last, so
    // taking the first in this list would not pass.
    const auto installation = install({{"bin/zarnu-maintenance-gui", "maintenance-gui"},
                                       {"bin/b-maintenance", "maintenance"},
                                       {"bin/a-maintenance", "maintenance"}});
    const auto console = prepare(installation, "maintenance");
    EXPECT_EQ(console->helper_image(), installation.version / "bin" / "a-maintenance") << "the smaller path wins";
    // Before a launch there is no copy, no ready file and nothing to keep; the launch tests below
    // see `kept` become true and the ready file get its name.
    EXPECT_TRUE(console->copy_folder().empty());
    EXPECT_TRUE(console->ready_file().empty());
    EXPECT_FALSE(console->attached());
    EXPECT_FALSE(console->kept());
    EXPECT_EQ(prepare(installation, "maintenance-gui")->helper_image(),
              installation.version / "bin" / "zarnu-maintenance-gui");

    // Compared as a whole map: all seven variables must be there and empty, and an eighth would
    // fail. The empty values replace what the helper would otherwise inherit.
    EXPECT_EQ(console->environment(), (std::map<std::string, std::string>{{"ZARNU_LAUNCHER_BUILD", ""},
                                                                          {"ZARNU_LAUNCHER_DATA_ROOT", ""},
                                                                          {"ZARNU_LAUNCHER_HEALTH_NONCE", ""},
                                                                          {"ZARNU_LAUNCHER_INTERFACE", ""},
                                                                          {"ZARNU_LAUNCHER_MANIFEST", ""},
                                                                          {"ZARNU_MAINTENANCE_COPY", ""},
                                                                          {"ZARNU_MAINTENANCE_READY", ""}}));
    // Roles are matched exactly: a capital letter or a trailing space makes an unknown role, and
    // the message repeats it as given.
    for (const char* role : {"crash-handler", "Maintenance", "maintenance-gui "}) {
        SCOPED_TRACE(role);
        EXPECT_ZARNU_ERROR(prepare(installation, role), "maintenance_unavailable",
                           "This Zarnu version has no " + std::string(role) +
                               " helper; use the Zarnu installer to uninstall");
    }
}

TEST_F(MaintenanceRuntimeTest, PrepareRefusesAHelperWhoseBytesDiffer) {
    const auto installation = install();
    const fs::path helper = installation.version / "bin" / "zarnu-maintenance";
    const std::string intact = testing::read_text(helper);
    const std::string damaged = "The maintenance helper is damaged; run the Zarnu installer to repair it";
    std::string changed = intact;
    // Flips one bit and keeps the length, so that a comparison of sizes alone would miss it.
    changed[changed.size() / 2] ^= 0x01;
    // For a helper of n bytes these are n-1, n and n+1 bytes, covering a cut, a changed and a
    // lengthened file.
    for (const std::string& bytes : {intact.substr(0, intact.size() - 1), changed, intact + "x"}) {
        SCOPED_TRACE(bytes.size());
        testing::write_text(helper, bytes);
        EXPECT_ZARNU_ERROR(prepare(installation, "maintenance"), "content_mismatch", damaged);
    }
    testing::write_text(helper, intact);
    // Accepted again once the bytes are restored: an earlier refusal is not remembered, and
    // `prepare` reads the file anew.
    EXPECT_EQ(prepare(installation, "maintenance")->helper_image(), helper);
    fs::remove(helper);
    // A helper that is gone gives the plain file system error, not the message about damage.
    EXPECT_THROW(prepare(installation, "maintenance"), fs::filesystem_error);
}

TEST_F(MaintenanceRuntimeTest, LaunchGuiWaitsForTheReadyFileInThePrivateTemporaryFolder) {
    const auto installation = install();
    // Set in the test's own process, from which the launched helper inherits; the old value comes
    // back at the end of the scope.
    testing::ScopedVariable reports_variable("ZARNU_TEST_HELPER_REPORTS", reports.string());
    testing::ScopedVariable loader("LD_ZARNU_TEST", "kept");
    const std::regex ready_name("zarnu-maintenance-ready-[0-9a-f]{32}");
    struct Case {
        const char* mode;
        std::int64_t limit_ms;
        bool ready;
    };
    // The long limit belongs to helpers that report or end by themselves, the short ones to a
    // helper that does neither. A limit of 0 must give the same startup error, not an endless
    // wait.
    const Case cases[] = {
        {"ready-hold", 60000, true},
        {"ready", 60000, true},  // reports and ends at once: still ready
        {"exit", 60000, false},  // ends without reporting: noticed long before the limit
        {"never", 300, false},
        {"never", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.limit_ms));
        // Clears the release file as well as the reports. One left from the round before would let
        // a holding helper end at once.
        for (const auto& entry : fs::directory_iterator(reports)) fs::remove(entry.path());
        testing::ScopedVariable mode("ZARNU_TEST_HELPER_MODE", c.mode);
        auto runtime = prepare(installation, "maintenance-gui");
        // Started after `prepare`, so that the time measured is that of the launch alone.
        const auto began = std::chrono::steady_clock::now();
        std::unique_ptr<ChildProcess> child;
        if (c.ready) {
            child = runtime->launch_gui({"--data-dir", installation.data.string()}, c.limit_ms);
        } else {
            EXPECT_ZARNU_ERROR(runtime->launch_gui({"--data-dir", installation.data.string()}, c.limit_ms),
                               "maintenance_startup", "The uninstall window did not open");
        }
        // Half of the 60 second limit: an "exit" round that returned because the limit ran out
        // would take at least 60 seconds and fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
        // Holds after a failed launch too, not just when a child is returned.
        EXPECT_TRUE(runtime->kept());

        const fs::path ready_file = runtime->ready_file();
        EXPECT_EQ(ready_file.parent_path(), home.temporary());
        EXPECT_TRUE(std::regex_match(ready_file.filename().string(), ready_name)) << ready_file;
        // symlink_status does not follow links, so even a dangling link with that name would count
        // as left over.
        EXPECT_FALSE(fs::exists(fs::symlink_status(ready_file))) << "the ready file outlived the wait";
        EXPECT_EQ(testing::node_mode(home.temporary()), 0700);

        // A helper that never reports is ended at its limit, which on a busy
        // machine may come before it could report anything at all.
        if (std::string_view(c.mode) == "never" && report_count() == 0) continue;
        const auto report = only_report();
        EXPECT_EQ(report.arguments, (std::vector<std::string>{"--data-dir", installation.data.string()}));
        EXPECT_EQ(report.value("cwd"), (installation.version / "bin").string());
        EXPECT_EQ(report.value("attach"), "attached");
        EXPECT_EQ(report.value("ready"), ready_file.string());
        EXPECT_TRUE(has_entry(report.environment, "ZARNU_MAINTENANCE_READY=" + ready_file.string()));
        // The variable for the copy is passed but empty, because this helper runs in the installed
        // version's folder and not in a copy.
        EXPECT_TRUE(has_entry(report.environment, "ZARNU_MAINTENANCE_COPY="));
        EXPECT_TRUE(has_entry(report.environment, "LD_ZARNU_TEST=kept"));
        const auto pid = static_cast<pid_t>(std::stoll(report.value("pid")));
        if (c.ready) {
            ASSERT_TRUE(child);
            // Equal pids show that the returned child is the helper itself, with no process in
            // between.
            EXPECT_EQ(child->pid(), static_cast<std::uint64_t>(pid));
            testing::write_text(reports / "release", "");
            EXPECT_EQ(child->wait(), 0);
        } else {
            // Terminated and reaped by the wait: the pid names nothing any more.
            EXPECT_EQ(::kill(pid, 0), -1);
        }
    }
}

TEST_F(MaintenanceRuntimeTest, LaunchConsoleSharesTheConsoleWithAGroupAndAnInterruptChannel) {
    const auto installation = install();
    testing::ScopedVariable reports_variable("ZARNU_TEST_HELPER_REPORTS", reports.string());
    testing::ScopedVariable loader("LD_ZARNU_TEST", "kept");
    // A pending start in the launching process; the helper must see this variable empty, which is
    // checked below.
    testing::ScopedVariable nonce("ZARNU_LAUNCHER_HEALTH_NONCE", "0123456789abcdef0123456789abcdef");
    auto runtime = prepare(installation, "maintenance");
    auto child = runtime->launch_console({"uninstall", "--data-dir", installation.data.string()});
    EXPECT_TRUE(runtime->kept());
    EXPECT_EQ(child->wait(), 0);
    const auto report = only_report();
    EXPECT_EQ(report.value("pid"), std::to_string(child->pid()));
    // A group id equal to the pid means that the child leads a process group of its own.
    EXPECT_EQ(report.value("pgid"), std::to_string(child->pid()));
    EXPECT_EQ(report.value("cwd"), (installation.version / "bin").string());
    // The copy and ready variables are both passed empty here, and attach treats that like their
    // absence.
    EXPECT_EQ(report.value("attach"), "none");
    EXPECT_EQ(report.arguments, (std::vector<std::string>{"uninstall", "--data-dir", installation.data.string()}));
    EXPECT_TRUE(has_entry(report.environment, "LD_ZARNU_TEST=kept"));
    EXPECT_TRUE(has_entry(report.environment, "ZARNU_LAUNCHER_HEALTH_NONCE="));
    EXPECT_TRUE(std::any_of(report.environment.begin(), report.environment.end(), [](const std::string& entry) {
        // The name with its equals sign is 32 bytes long, so a greater size means that a value
        // follows it.
        return entry.starts_with("ZARNU_LAUNCHER_INTERRUPT_READER=") && entry.size() > 32;
    }));
}

// The helper side: a copy of the helper program started with the two
// variables, whose report says what attach made of them; whether the copy
// folder is gone once the helper ended says what its runtime removed.
TEST_F(MaintenanceRuntimeTest, AttachAcceptsOnlyACopyFolderThatHoldsTheHelper) {
    const std::string invalid = "Maintenance helper copy path is invalid";
    struct Case {
        const char* what;
        const char* folder;    // where the helper copy runs, below the test's folder
        const char* copy;      // ZARNU_MAINTENANCE_COPY below the test's folder; "" unset, "-" empty
        bool ready;            // ZARNU_MAINTENANCE_READY names a file
        const char* attach;    // the report's outcome
        bool folder_removed;   // the copy's own folder afterwards
    };
    // The last two rows name a well-formed copy folder that is not the direct parent of the
    // helper. A valid name is thus not enough: the helper has to lie immediately inside the folder
    // it is told about.
    const Case cases[] = {
        {"neither variable", "plain", "", false, "none", false},
        {"ready file only", "plain", "-", true, "attached", false},
        {"exact prefix", "zarnu-maintenance-", "zarnu-maintenance-", true, "attached", true},
        {"prefix and suffix", "zarnu-maintenance-7f", "zarnu-maintenance-7f", false, "attached", true},
        {"17 bytes", "zarnu-maintenance", "zarnu-maintenance", true, "maintenance_copy", false},
        {"capital letter", "Zarnu-maintenance-a", "Zarnu-maintenance-a", true, "maintenance_copy", false},
        {"grandparent", "zarnu-maintenance-g/bin", "zarnu-maintenance-g", true, "maintenance_copy", false},
        {"another copy folder", "zarnu-maintenance-h", "zarnu-maintenance-i", false, "maintenance_copy", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir place;
        const fs::path folder = place / c.folder;
        fs::create_directories(folder);
        // The other folder really exists, so the refusal comes from its not being the helper's and
        // not from its absence.
        if (std::string(c.what) == "another copy folder") fs::create_directories(place / c.copy);
        const fs::path program = folder / "zarnu-maintenance";
        fs::copy_file(testing::helper_program("maintenance_helper"), program);
        const fs::path ready_file = place / "window.ready";
        // Three cases: "-" sets the variable to an empty string, "" leaves it unset through the
        // nullopt below, and other text becomes a path under `place`. The path computed for "" is
        // not used.
        const std::string copy = std::string(c.copy) == "-" ? "" : (place / c.copy).string();
        std::map<std::string, std::optional<std::string>> variables = {
            {"ZARNU_TEST_HELPER_REPORTS", reports.string()},
            {"ZARNU_TEST_HELPER_MODE", "ready"},
            {"ZARNU_MAINTENANCE_COPY", std::string(c.copy).empty() ? std::nullopt : std::optional(copy)},
            {"ZARNU_MAINTENANCE_READY", c.ready ? std::optional(ready_file.string()) : std::nullopt},
        };
        // `place` is new in each round, but `reports` is shared, so the previous helper's report
        // has to go first.
        for (const auto& entry : fs::directory_iterator(reports)) fs::remove(entry.path());
        testing::ProgramRun run(program.string(), {}, testing::environment_with(variables), place.path());
        // The helper ends with 0 even if attach refused its variables; the refusal stands in the
        // report.
        ASSERT_EQ(run.wait(), 0) << run.standard_error();

        const auto report = only_report();
        EXPECT_EQ(report.value("attach"), c.attach);
        if (std::string(c.attach) == "attached") {
            EXPECT_EQ(report.value("image"), program.string());
            EXPECT_EQ(report.value("copy"), copy);
            EXPECT_EQ(report.value("ready"), c.ready ? ready_file.string() : "");
            // The file appears exactly when its variable was set. In the refused rows below it
            // must be absent even where it was named, so a refused helper does not announce a
            // window.
            EXPECT_EQ(fs::exists(ready_file), c.ready);
            if (c.ready) {
                EXPECT_EQ(testing::read_text(ready_file), "ready");
            }
        } else if (std::string(c.attach) == "maintenance_copy") {
            EXPECT_EQ(report.value("message"), invalid);
            EXPECT_FALSE(fs::exists(ready_file));
        }
        // Checked after the helper has ended. The folder goes when it was accepted as the copy; it
        // stays after a refusal, even with a well-formed name, and when no copy was named.
        EXPECT_EQ(!fs::exists(folder), c.folder_removed);
    }
}

}  // namespace
}  // namespace zarnu
