/*
 * These tests check how command words become maintenance work: one function turns a self uninstall
 * command into arguments for a helper, the other runs self shortcut commands and answers in JSON.
 * Both are fed commands that belong to neither, which must come back as an empty vector or a null
 * value so that a caller can try something else. Malformed commands of their own must raise a
 * usage error instead. The fixture at the end runs shortcut commands against a recorded
 * installation in a temporary folder, while the earlier tests need none.
 */
#include "app/maintenance/maintenance_commands.hpp"

#include <gtest/gtest.h>

#include "app/data_folder/native_install.hpp"
#include "desktop.hpp"
#include "installed_folder.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Words = std::vector<std::string>;
using testing::TempDir;

// Default interrupt query for calls where interruption plays no part; it always answers no.
const std::function<bool()> never_interrupted = [] { return false; };

TEST(MaintenanceArguments, SelfUninstallBecomesTheConsoleHelpersCommandLine) {
    const fs::path data = "/users/me/Zarnu Data";
    const std::string folder = data.string();
    struct Case {
        Words words;
        Words vector;
    };
    // "--json" is taken out wherever it stands and added once at the end, so two of them still
    // give one. "--remove-data" is passed on as often as it was given. The data folder is always
    // inserted right after "uninstall".
    const Case cases[] = {
        {{"--json", "self", "uninstall", "--remove-data"},
         {"uninstall", "--data-dir", folder, "--remove-data", "--json"}},
        {{"self", "uninstall"}, {"uninstall", "--data-dir", folder}},
        {{"self", "uninstall", "--remove-data", "--remove-data"},
         {"uninstall", "--data-dir", folder, "--remove-data", "--remove-data"}},
        {{"self", "--json", "uninstall", "--json"}, {"uninstall", "--data-dir", folder, "--json"}},
        {{"self", "uninstall", "--remove-data", "--json"},
         {"uninstall", "--data-dir", folder, "--remove-data", "--json"}},
        // Not the uninstall command: no vector, and no failure.
        {{}, {}},
        {{"self"}, {}},
        {{"status"}, {}},
        {{"--json"}, {}},
        {{"self", "shortcut", "remove"}, {}},
        {{"uninstall", "self"}, {}},
        {{"Self", "uninstall"}, {}},
        {{"self", "Uninstall", "now"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json(c.words).dump());
        EXPECT_EQ(maintenance_arguments(c.words, data), c.vector);
    }
    // Once the words start with "self uninstall", anything but "--remove-data" is refused. The
    // match is on the whole word, so a trailing "=" fails, and an empty word counts as an extra
    // one.
    for (const Words& words : {Words{"self", "uninstall", "now"}, Words{"self", "uninstall", "--remove-data", "--keep"},
                               Words{"self", "uninstall", "--remove-data="}, Words{"self", "uninstall", ""}}) {
        SCOPED_TRACE(json(words).dump());
        EXPECT_ZARNU_ERROR(maintenance_arguments(words, data), "usage", "Use self uninstall [--remove-data]");
    }
}

TEST(MaintenanceArguments, TheDataFolderReachesTheHelperAbsoluteAndNormal) {
    TempDir dir;
    fs::create_directories(dir / "work");
    // The relative cases below resolve against this folder. Being declared after the temporary
    // folder, this object is destroyed before it.
    testing::ScopedWorkingFolder working(dir / "work");
    // Folder "a" is never created, so "./a/../data" must reduce to "data" without needing its
    // parts to exist. Paths that are already absolute keep their root and lose only the "." and
    // ".." steps.
    const struct {
        fs::path given;
        fs::path passed;
    } cases[] = {
        {"data", dir / "work" / "data"},
        {"./a/../data", dir / "work" / "data"},
        {"../elsewhere/data", dir / "elsewhere" / "data"},
        {"/srv/zarnu/data", "/srv/zarnu/data"},
        {"/srv/zarnu/./old/../data", "/srv/zarnu/data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.string());
        EXPECT_EQ(maintenance_arguments({"self", "uninstall"}, c.given),
                  (Words{"uninstall", "--data-dir", c.passed.string()}));
    }
}

TEST(NativeMaintenanceControl, OtherCommandsAndMalformedShortcutCommands) {
    // None of these reaches the installer: the folder does not even exist.
    const fs::path nowhere = "/nonexistent/zarnu-data";
    // Null means "not a shortcut command". The first two words decide once "--json" is dropped, so
    // "self --json" counts as plain "self", and the right words in the wrong order do not match.
    for (const Words& words : {Words{}, Words{"self"}, Words{"status"}, Words{"--json"},
                               Words{"self", "uninstall"}, Words{"self", "--json"},
                               Words{"shortcut", "self", "remove"}}) {
        SCOPED_TRACE(json(words).dump());
        EXPECT_TRUE(native_maintenance_control(nowhere, words, never_interrupted).is_null());
    }
    const std::string usage = "Use self shortcut create [--game GAME] or self shortcut remove";
    // "create" takes either nothing or "--game" with exactly one non-empty value, and "remove"
    // takes nothing. "self shortcut --json" loses its flag and is left without an action, so it is
    // a usage error too.
    for (const Words& words : {Words{"self", "shortcut"}, Words{"self", "shortcut", "remove", "--game", "g"},
                               Words{"self", "shortcut", "remove", "now"},
                               Words{"self", "shortcut", "create", "--game"},
                               Words{"self", "shortcut", "create", "--game", "g", "extra"},
                               Words{"self", "shortcut", "create", "--game", ""},
                               Words{"self", "shortcut", "create", "--name", "g"},
                               Words{"self", "shortcut", "create", "g"}, Words{"self", "shortcut", "make"},
                               Words{"self", "shortcut", "--json"}}) {
        SCOPED_TRACE(json(words).dump());
        EXPECT_ZARNU_ERROR(native_maintenance_control(nowhere, words, never_interrupted), "usage", usage);
    }
    // The game name is checked before the installation: the folder is missing here as well, yet
    // the error is about the identity and not "not_installed".
    for (const char* game : {"Space", "space game", ".."}) {
        SCOPED_TRACE(game);
        EXPECT_ZARNU_CODE(native_maintenance_control(nowhere, {"self", "shortcut", "create", "--game", game},
                                                     never_interrupted),
                          "invalid_identity");
    }
    // A well-formed command gets past the word checks, so this time the missing installation is
    // what is reported.
    EXPECT_ZARNU_ERROR(native_maintenance_control(nowhere, {"self", "shortcut", "remove"}, never_interrupted),
                       "not_installed", "Zarnu is not installed in /nonexistent/zarnu-data");
}

// Members are built in the order written, and each later one uses an earlier one: the home and the
// installation lie in the temporary folder, and the root comes from the installation.
class ShortcutCommands : public ::testing::Test {
protected:
    TempDir temp;
    testing::DesktopHome home{temp.path()};
    testing::BootstrapLayout installation = testing::make_installation(temp / "data");
    fs::path root = installation.data_root;

    void SetUp() override { testing::record_installation(root, testing::sample_bootstrap_manifest()); }
    // Returns the dumped text rather than the JSON value, so the tests also pin the spacing and
    // the alphabetical key order.
    std::string run(const Words& words, const std::function<bool()>& interrupted = never_interrupted) {
        return native_maintenance_control(root, words, interrupted).dump();
    }
};

TEST_F(ShortcutCommands, AnswersAreCompactJsonWithTheirPaths) {
    // Having nothing to remove is a success with two empty lists, not an error.
    EXPECT_EQ(run({"self", "shortcut", "remove"}), R"({"changed":[],"removed":[],"schema_version":1})");

    // The direct installer call supplies the expected path. Creating the same shortcut again
    // through the command must name that same path.
    const fs::path launcher = NativeInstaller::create_shortcut(root, "", "", "");
    EXPECT_EQ(run({"self", "shortcut", "create"}), R"({"created":")" + launcher.string() + R"(","schema_version":1})");
    // "--json" counts wherever it stands, even between an option and its value.
    const std::string created =
        run({"--json", "self", "shortcut", "--json", "create", "--game", "--json", "moon-game"});
    // Here the command ran first, so this call only recovers the path to compare with.
    const fs::path game = NativeInstaller::create_shortcut(root, "moon-game", "", "");
    EXPECT_EQ(created, R"({"created":")" + game.string() + R"(","schema_version":1})");
    EXPECT_TRUE(fs::is_regular_file(game));

    // A shortcut whose content differs from what was written is reported under "changed" and left
    // in place, while the untouched launcher is deleted and listed under "removed".
    testing::write_text(game, "edited by the user");
    // The interrupt query is not consulted: the removal still runs.
    EXPECT_EQ(run({"self", "--json", "shortcut", "remove"}, [] { return true; }),
              R"({"changed":[")" + game.string() + R"("],"removed":[")" + launcher.string() +
                  R"("],"schema_version":1})");
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(testing::read_text(game), "edited by the user");
    // The edited file still exists but is not reported again, so the first removal also stopped
    // tracking it.
    EXPECT_EQ(run({"self", "shortcut", "remove"}), R"({"changed":[],"removed":[],"schema_version":1})");
}

}  // namespace
}  // namespace zarnu
