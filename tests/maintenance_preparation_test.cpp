/*
 * Starts real programs against a laid-out data folder and checks that a maintenance command either
 * turns the running program into the console helper, gives a window launcher a prepared helper, or
 * ends with a stated outcome. The programs meet the test in one folder, `run`: a helper reports
 * there under its pid, launchers and the bootstrap write maintenance.report, and the release file
 * lets a holding program end. Locks of a live program are therefore checked after its report
 * appears and before the release. Where one test starts several programs, leftovers of an earlier
 * one must not satisfy or disturb the later checks.
 */
#include "app/maintenance/maintenance_preparation.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_folder/native_install.hpp"
#include "app/store/launcher_store.hpp"
#include "lock_holders.hpp"
#include "maintenance_fixture.hpp"
#include "platform/files/file_lock.hpp"
#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Strings = std::vector<std::string>;
using Variables = std::map<std::string, std::optional<std::string>>;

// Goes both into the laid-out release and into the `build=` word of the launchers, so that the
// started program and the placed version name the same build.
const char* const prepared_build = "maint-1";

// An installed data folder whose candidate carries the maintenance helpers;
// the programs started here report in `run`.
class MaintenancePreparation : public ::testing::Test {
protected:
    // Declared first because the members below are built from its path; members are destroyed in
    // reverse order, so the folder outlives them.
    testing::TempDir temp;
    testing::MaintenanceHome home{temp.path()};
    // The folder name "data" matters: one test passes it as a relative path and expects temp /
    // "data" back.
    testing::MaintenanceInstallation installation =
        testing::lay_out_maintenance_installation(temp / "data", testing::maintenance_release(prepared_build));
    testing::CandidateFolder run{temp / "run"};

    // The test's environment with the helper told to report in `run` and hold.
    Variables helper_variables(Variables extra = {}) const {
        // emplace does not replace an existing key, so a value the caller put in `extra` wins over
        // these two defaults.
        extra.emplace("ZARNU_TEST_HELPER_REPORTS", run.path().string());
        extra.emplace("ZARNU_TEST_HELPER_MODE", "hold");
        return extra;
    }
    // A launcher entry acting as `behaviour`, with the command words after "--".
    std::unique_ptr<testing::ProgramRun> launcher(const fs::path& program, const std::string& behaviour,
                                                  const std::string& data, const Strings& command,
                                                  Variables variables = {}) const {
        // The words before "--" steer the test program itself; those after it are the command
        // under test, kept apart so that an option such as --json is not taken for one of the
        // launcher's own.
        Strings arguments = {"--data-dir", data, "behaviour=" + behaviour, "interface=cli", std::string("build=") + prepared_build,
                             "folder=" + run.path().string(), "--"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return std::make_unique<testing::ProgramRun>(program.string(), arguments,
                                                     testing::environment_with(helper_variables(variables)), run.path());
    }
    // Runs the bootstrap program with the same helper variables as `launcher`; `interrupted` makes
    // it act as if Ctrl+C had come before the command.
    std::unique_ptr<testing::ProgramRun> bootstrap(const Strings& words, bool interrupted = false,
                                                   Variables variables = {}) const {
        // The positions count here: the report file comes first, then the data folder. The report
        // is the same file that `outcome` reads.
        Strings arguments = {(run / "maintenance.report").string(), installation.data.string()};
        if (interrupted) arguments.push_back("interrupted");
        arguments.push_back("--");
        arguments.insert(arguments.end(), words.begin(), words.end());
        return std::make_unique<testing::ProgramRun>(testing::helper_program("bootstrap_maintenance"), arguments,
                                                     testing::environment_with(helper_variables(variables)), run.path());
    }
    // Reads whatever report is there at the moment, so call it after the program has ended or its
    // report was awaited.
    testing::ProcessReport outcome() const { return testing::read_report(run / "maintenance.report"); }

    // Both store locks of the placed version can be taken by someone else.
    void expect_locks_free() const {
        // The lease file is named after the manifest hash, so this looks at the placed version and
        // not at the sample. Exclusive mode also conflicts with a shared holder, and both locks
        // are temporaries, given up again at the end of their statement.
        const fs::path launcher = installation.data / "launcher";
        const std::string lease = installation.reference.at("manifest_sha256").get<std::string>() + ".lock";
        EXPECT_NO_THROW(FileLock(launcher / "bootstrap.lock", false, LockMode::exclusive));
        EXPECT_NO_THROW(FileLock(launcher / "leases" / "versions" / lease, false, LockMode::exclusive));
    }
    // The program became the console helper: same pid, the helper's folder,
    // the seven variables, no loader variables, the store's locks given up.
    void expect_console_helper(testing::ProgramRun& program, const Strings& arguments) {
        // The file name carries the helper's pid. Had the program started the helper as a child
        // instead of becoming it, the report would bear another pid and this wait would fail.
        const std::string report = std::to_string(program.pid()) + ".report";
        ASSERT_TRUE(run.await(report)) << program.standard_error();
        const auto helper = testing::read_report(run / report);
        EXPECT_EQ(helper.value("cwd"), (installation.version / "bin").string());
        EXPECT_EQ(helper.arguments, arguments);
        EXPECT_EQ(helper.value("attach"), "none");
        for (const char* variable : {"ZARNU_MAINTENANCE_COPY", "ZARNU_MAINTENANCE_READY", "ZARNU_LAUNCHER_HEALTH_NONCE",
                                     "ZARNU_LAUNCHER_MANIFEST", "ZARNU_LAUNCHER_BUILD", "ZARNU_LAUNCHER_INTERFACE",
                                     "ZARNU_LAUNCHER_DATA_ROOT"}) {
            // The whole entry has to be "NAME=", present once with an empty value. An inherited
            // "ZARNU_LAUNCHER_BUILD=other" would not match, giving a count of 0.
            EXPECT_EQ(std::count(helper.environment.begin(), helper.environment.end(), std::string(variable) + "="), 1)
                << variable;
        }
        for (const std::string& entry : helper.environment)
            EXPECT_FALSE(entry.starts_with("LD_") || entry.starts_with("DYLD_")) << entry;
        // Must come before the release: while the helper is still holding, a lock carried over
        // into it would show here, whereas its end would drop the lock and hide that.
        expect_locks_free();
        run.tell("release");
        EXPECT_EQ(program.wait(), 0);
    }
};

// Values that must not reach the helper: the five launcher variables have to arrive empty, and the
// two with loader prefixes have to be gone. They give the checks in `expect_console_helper`
// something to catch.
const Variables startup_values = {{"ZARNU_LAUNCHER_HEALTH_NONCE", "0123456789abcdef0123456789abcdef"},
                                  {"ZARNU_LAUNCHER_MANIFEST", std::string(64, 'a')},
                                  {"ZARNU_LAUNCHER_BUILD", "other"},
                                  {"ZARNU_LAUNCHER_INTERFACE", "cli"},
                                  {"ZARNU_LAUNCHER_DATA_ROOT", "/elsewhere"},
                                  {"LD_ZARNU_TEST", "1"},
                                  {"DYLD_ZARNU_TEST", "1"}};

TEST_F(MaintenancePreparation, TheBootstrapBecomesTheHelperOfTheNewestIntactVersion) {
    // No version is active: the placed release is the newest intact one.
    auto program = bootstrap({"--json", "self", "uninstall", "--remove-data"}, false, startup_values);
    // The helper's words are rebuilt, not passed on: "self" is dropped, the data folder is put in
    // after "uninstall", and --json moves from the front to the end.
    expect_console_helper(*program, {"uninstall", "--data-dir", installation.data.string(), "--remove-data", "--json"});
}

TEST_F(MaintenancePreparation, TheBootstrapTakesTheActiveVersionFirst) {
    const std::string sample_missing =
        "This Zarnu version has no maintenance helper; use the Zarnu installer to uninstall";
    // The sample launcher, which carries no helper, is made the newest.
    const fs::path sample_version =
        installation.data / "launcher" / "versions" / installation.sample.at("manifest_sha256").get<std::string>();
    // The age of a version is taken from the write time of its folder. A whole hour puts the
    // sample clearly ahead, however close together the two folders were laid out.
    fs::last_write_time(sample_version, fs::last_write_time(installation.version) + std::chrono::hours(1));
    // The newest version is chosen first and only then asked for its helper, so the bootstrap
    // fails here and does not fall back to the older release that has one.
    auto newest = bootstrap({"self", "uninstall"});
    EXPECT_EQ(newest->wait(), 1);
    EXPECT_EQ(outcome().value("outcome"), "maintenance_unavailable");
    EXPECT_EQ(outcome().value("message"), sample_missing);

    // The sample stays newer by an hour, so success below shows that the active version goes
    // before the newest one.
    testing::edit_record(installation.data, [&](LauncherStoreRecord& record) {
        record.active = LauncherVersionReference::from_json(installation.reference);
    });
    auto active = bootstrap({"self", "uninstall"});
    expect_console_helper(*active, {"uninstall", "--data-dir", installation.data.string()});
}

TEST_F(MaintenancePreparation, TheBootstrapRefusesWithoutAnIntactVersionOrAfterCtrlC) {
    // The store is still intact at this point, so the cancellation cannot come from a missing
    // version.
    auto interrupted = bootstrap({"self", "uninstall"}, true);
    EXPECT_EQ(interrupted->wait(), 1);
    EXPECT_EQ(outcome().value("outcome"), "cancelled");
    EXPECT_EQ(outcome().value("message"), "Uninstall cancelled");

    // The version folders stay in place; without their manifests none of them counts as intact.
    for (const auto& entry : fs::directory_iterator(installation.data / "launcher" / "manifests"))
        fs::remove(entry.path());
    auto missing = bootstrap({"self", "uninstall"});
    EXPECT_EQ(missing->wait(), 1);
    EXPECT_EQ(outcome().value("outcome"), "launcher_missing");
    expect_locks_free();
}

TEST_F(MaintenancePreparation, TheCommandLineLauncherBecomesItsOwnVersionsHelper) {
    // A relative data folder reaches the helper absolute: the helper runs in its own folder.
    // (The launcher inherits the working folder when it is started.)
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole test process, so it is changed just around the start
    // and put back before anything else runs.
    fs::current_path(temp.path());
    auto program = launcher(installation.cli, "cli-maintenance", "data", {"--json", "self", "uninstall"});
    fs::current_path(previous);
    expect_console_helper(*program, {"uninstall", "--data-dir", (temp / "data").string(), "--json"});

    // The store locked is the one of the running version; the named folder
    // only becomes the helper's data folder, and is never opened as a store.
    fs::remove(run / (std::to_string(program->pid()) + ".report"));
    // A release left from the first program would let the second helper end before its locks are
    // looked at.
    fs::remove(run / "release");
    auto other = launcher(installation.cli, "cli-maintenance", (temp / "other").string(), {"self", "uninstall"});
    expect_console_helper(*other, {"uninstall", "--data-dir", (temp / "other").string()});
    // Naming a folder that does not exist must not create it.
    EXPECT_FALSE(fs::exists(temp / "other"));
}

TEST_F(MaintenancePreparation, ShortcutCommandsTakeNoStoreLock) {
    // The returned path is what the report has to list as removed, so the shortcut must exist
    // before the command runs.
    const fs::path shortcut = NativeInstaller::create_shortcut(installation.data, "", "", "");
    testing::LockHolder owner(testing::take_file_lock(installation.data / "launcher" / "bootstrap.lock",
                                                      LockMode::exclusive));
    // An empty outcome means that the lock is held. Without that the command would meet no
    // obstacle and the test would show nothing.
    ASSERT_EQ(owner.outcome(), "");
    auto program = launcher(installation.cli, "cli-maintenance", installation.data.string(),
                            {"self", "shortcut", "remove"});
    ASSERT_EQ(program->wait(), 0) << program->standard_error();
    const json removal = {{"changed", json::array()}, {"removed", {shortcut.string()}}, {"schema_version", 1}};
    // Compares the whole text. The JSON library sorts object keys, so the outcome reads changed,
    // removed, schema_version whatever order they are written in above.
    EXPECT_EQ(testing::read_text(run / "maintenance.report"), "outcome=" + removal.dump() + "\nstatus=0\n");
    EXPECT_FALSE(fs::exists(shortcut));
}

TEST_F(MaintenancePreparation, TheCommandLineLauncherRefusals) {
    const fs::path outside = temp / "elsewhere" / "zarnu";
    fs::create_directories(outside.parent_path());
    // The same bytes as the installed launcher, so that the location alone makes the difference.
    fs::copy_file(installation.cli, outside);
    struct Case {
        const char* what;
        fs::path program;
        Strings command;
        Variables variables;
        const char* code;
        const char* message;
    };
    // The second and third rows share program and command and differ in one variable. The
    // different messages show that the pending start is checked before the image's location.
    const Case cases[] = {
        {"not a maintenance command", installation.cli, {"self", "status"}, {}, "usage",
         "Expected a native maintenance command"},
        {"a pending start, before the image is looked at", outside, {"self", "uninstall"},
         {{"ZARNU_LAUNCHER_HEALTH_NONCE", "0123456789abcdef0123456789abcdef"}}, "maintenance_unavailable",
         "Start native maintenance through the installed bootstrap to release startup ownership"},
        {"an image outside the versions", outside, {"self", "uninstall"}, {}, "maintenance_unavailable",
         "Installed maintenance needs a managed launcher image; use the external installer"},
        {"the window entry", installation.gui, {"self", "uninstall"}, {}, "launcher_identity",
         "Native maintenance requires this build's verified CLI image"},
        {"a word after the command", installation.cli, {"self", "uninstall", "--keep"}, {}, "usage",
         "Use self uninstall [--remove-data]"},
    };
    // The report is not removed between rounds; since the five messages all differ, one left from
    // the round before cannot pass for the expected one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto program = launcher(c.program, "cli-maintenance", installation.data.string(), c.command, c.variables);
        // This launcher ends with 0 even when maintenance is refused, and the refusal is read from
        // the report; the bootstrap ends with 1 instead.
        ASSERT_EQ(program->wait(), 0) << program->standard_error();
        EXPECT_EQ(outcome().value("outcome"), c.code);
        EXPECT_EQ(outcome().value("message"), c.message);
        expect_locks_free();
    }
}

TEST_F(MaintenancePreparation, TheWindowLauncherGetsAPreparedHelperWithTheLocksFree) {
    auto program = launcher(installation.gui, "gui-prepare", installation.data.string(), {});
    // Waiting for the program's end would hang here, because it stays alive until the release.
    ASSERT_TRUE(run.await("maintenance.report"));
    EXPECT_EQ(outcome().value("outcome"), "prepared");
    EXPECT_EQ(outcome().value("image"), (installation.version / "bin" / "zarnu-maintenance-gui").string());
    // The launcher still holds the prepared runtime.
    EXPECT_FALSE(program->poll().has_value());
    expect_locks_free();
    run.tell("release");
    EXPECT_EQ(program->wait(), 0);

    const fs::path outside = temp / "elsewhere" / "zarnu-gui";
    fs::create_directories(outside.parent_path());
    fs::copy_file(installation.gui, outside);
    const struct {
        fs::path program;
        const char* code;
        const char* message;
    } refusals[] = {
        {installation.cli, "launcher_identity", "Maintenance handoff requires this build's verified GUI image"},
        {outside, "maintenance_unavailable",
         "Start the installed Zarnu GUI or use the external installer to review removal"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.program.string());
        fs::remove(run / "maintenance.report");
        fs::remove(run / "release");
        // Given before the start, so that a launcher which wrongly prepared a helper would still
        // end and show up as a wrong outcome, not as a hang.
        run.tell("release");
        auto refused = launcher(refusal.program, "gui-prepare", installation.data.string(), {});
        ASSERT_EQ(refused->wait(), 0) << refused->standard_error();
        EXPECT_EQ(outcome().value("outcome"), refusal.code);
        EXPECT_EQ(outcome().value("message"), refusal.message);
        expect_locks_free();
    }
}

}  // namespace
}  // namespace zarnu
