// The sample run's road, as scripts/run-sample.sh walks it, with the programs
// and the initial package this build made: the sample installer installs the
// package, the launcher's document it made starts the packaged launcher as
// the candidate through the helper and the installed bootstrap, and a game's
// document made by that bootstrap has the launcher install and start the
// game it carries, and a second launcher release that a repository on
// 127.0.0.1 publishes is staged by the launcher and confirmed at the next
// launcher document, the first kept for rollback.

#include <signal.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/launcher_store.hpp"
#include "app/native_install.hpp"
#include "domain/json.hpp"
#include "platform/private_directories.hpp"
#include "processes.hpp"
#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::helper_program;
using testing::ProgramRun;
using testing::TempDir;

#ifdef ZARNU_SAMPLE_DIR

class SampleRunTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = dir / "home";
    fs::path data = home / "Library" / "Application Support" / "Zarnu";
    fs::path opener = home / ".local" / "share" / "zarnu" / "zarnu-launch-opener";
    fs::path bootstrap = data / "native" / "bootstrap" / "bin" / "zarnu-bootstrap";
    int runs = 0;

    void SetUp() override { private_directory(home); }

    // Without a display: what runs here never shows a message box.
    std::vector<std::string> environment() const {
        std::vector<std::string> entries{"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                         "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                                         "SDL_VIDEO_DRIVER=dummy"};
        for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(kept)) entries.push_back(std::string(kept) + "=" + value);
        return entries;
    }

    std::unique_ptr<ProgramRun> run(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& extra_environment = {}) {
        const fs::path folder = dir / ("run-" + std::to_string(++runs));
        fs::create_directory(folder);
        std::vector<std::string> entries = environment();
        entries.insert(entries.end(), extra_environment.begin(), extra_environment.end());
        return std::make_unique<ProgramRun>(program, arguments, entries, folder);
    }

    // Runs a program to its end; its standard output and error together.
    std::string finished(const std::string& program, const std::vector<std::string>& arguments) {
        auto program_run = run(program, arguments);
        const int status = program_run->wait(std::chrono::seconds(120));
        const std::string output = program_run->standard_output() + program_run->standard_error();
        EXPECT_EQ(status, 0) << program << ": " << output;
        return output;
    }

    // Runs a program that must fail with status 1, as the installer does; its
    // standard output and error together.
    std::string refused(const std::string& program, const std::vector<std::string>& arguments) {
        auto program_run = run(program, arguments);
        const int status = program_run->wait(std::chrono::seconds(120));
        const std::string output = program_run->standard_output() + program_run->standard_error();
        EXPECT_EQ(status, 1) << program << ": " << output;
        return output;
    }

    std::string installer(const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments{ZARNU_SAMPLE_DIR "/package"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return finished(helper_program("zarnu-installer"), arguments);
    }
    std::string refused_installer(const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments{ZARNU_SAMPLE_DIR "/package"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return refused(helper_program("zarnu-installer"), arguments);
    }

    std::string open_document(const fs::path& document) { return finished("/bin/sh", {opener, document}); }

    std::string launcher_line(const std::string& build, const std::string& start, const std::string& arguments) {
        return build + " (gui, " + start + ") started with: --data-dir " + data.string() + arguments + "\n";
    }

    static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // The sample repository serving launcher-2 until the test ends it.
    std::unique_ptr<ProgramRun> publish_second_release() {
        auto publisher = run(helper_program("zarnu-sample-publisher"),
                             {"serve", ZARNU_SAMPLE_DIR "/repository", std::to_string(ZARNU_SAMPLE_REPOSITORY_PORT),
                              ZARNU_SAMPLE_DIR "/launcher-2", "launcher-2"});
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!contains(publisher->standard_output(), "serving") && !publisher->poll() &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return publisher;
    }

    // SIGTERM lets the publisher stop the HTTPS server it started.
    static void stop(ProgramRun& publisher) {
        kill(publisher.pid(), SIGTERM);
        EXPECT_EQ(publisher.wait(), 0) << publisher.standard_error();
    }
};

TEST_F(SampleRunTest, InstallThenTheLauncherAGameAndAnUpdate) {
    const std::string installed = finished(helper_program("zarnu-installer"), {ZARNU_SAMPLE_DIR "/package"});
    const NativeInstallStatus status = NativeInstaller::status(data);
    ASSERT_TRUE(status.installed) << installed;
    EXPECT_EQ(status.launcher_build, "launcher-1");
    ASSERT_EQ(status.shortcuts.size(), 1u) << installed;
    const fs::path document = status.shortcuts.front();
    EXPECT_EQ(document.parent_path(), home / "Desktop");
    const std::size_t result_at = installed.find("Result: "), status_at = installed.find("\nStatus: ");
    ASSERT_TRUE(result_at != std::string::npos && status_at > result_at) << installed;
    const nlohmann::json result = parse_json(installed.substr(result_at + 8, status_at - result_at - 8), 65536);
    EXPECT_EQ(result.at("replaced"), nlohmann::json({"bootstrap", "launcher", "trust"})) << installed;
    EXPECT_EQ(result.at("shortcuts"), nlohmann::json({document.string()})) << installed;
    const auto seeded = LauncherStore(data).load().at("candidate");
    ASSERT_EQ(seeded.at("build_id"), "launcher-1");

    const std::string first = open_document(document);
    EXPECT_TRUE(contains(first, launcher_line("launcher-1", "candidate start, health reported", ""))) << first;
    const auto confirmed = LauncherStore(data).load();
    EXPECT_EQ(confirmed.at("active"), seeded);
    EXPECT_TRUE(confirmed.at("candidate").is_null());
    EXPECT_FALSE(fs::exists(data / "launcher" / "start-attempt.json")) << "the launcher confirmed its start";

    const nlohmann::json created = parse_json(
        finished(bootstrap.string(), {"--data-dir", data.string(), "--cli", "self", "shortcut", "create", "--game",
                                      "demo-game"}),
        65536);
    const fs::path game_document = created.at("created").get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(game_document));

    auto game = run("/bin/sh", {opener, game_document});
    ASSERT_EQ(game->wait(std::chrono::seconds(120)), 0) << game->standard_error();
    const std::string output = game->standard_error();
    EXPECT_TRUE(contains(output, launcher_line("launcher-1", "direct start", " --launch demo-game"))) << output;
    EXPECT_TRUE(contains(output, "installed the game demo-game from its payload\n")) << output;
    EXPECT_TRUE(contains(output, "started the game demo-game\n")) << output;
    const std::string folder = (data / "games" / "demo-game" / "versions" / "build-1").string();
    // The game runs detached and may write after the helper ended.
    const std::string ran = "runs in " + folder + " with arguments: none\n";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(game->standard_error(), ran) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(contains(game->standard_error(), ran)) << game->standard_error();

    auto publisher = publish_second_release();
    ASSERT_TRUE(contains(publisher->standard_output(), "serving https://127.0.0.1:" +
                                                           std::to_string(ZARNU_SAMPLE_REPOSITORY_PORT)))
        << publisher->standard_error();
    const std::string staged = finished(bootstrap.string(), {"--data-dir", data.string(), "--gui", "--stage-update"});
    stop(*publisher);
    EXPECT_TRUE(contains(staged, launcher_line("launcher-1", "direct start", " --stage-update"))) << staged;
    for (const char* phase : {"verifying", "downloading", "staging", "activating"})
        EXPECT_TRUE(contains(staged, std::string("staging phase ") + phase + "\n")) << staged;
    const auto candidate = LauncherStore(data).load().at("candidate");
    ASSERT_FALSE(candidate.is_null()) << staged;
    EXPECT_EQ(candidate.at("build_id"), "launcher-2");
    EXPECT_TRUE(contains(staged, "staged: " + nlohmann::json({{"activated", false},
                                                               {"build_id", "launcher-2"},
                                                               {"manifest_sha256", candidate.at("manifest_sha256")},
                                                               {"staged", true}})
                                                 .dump()))
        << staged;

    const std::string updated = open_document(document);
    EXPECT_TRUE(contains(updated, launcher_line("launcher-2", "candidate start, health reported", ""))) << updated;
    const auto record = LauncherStore(data).load();
    EXPECT_EQ(record.at("active"), candidate);
    EXPECT_EQ(record.at("rollback"), seeded);
    EXPECT_TRUE(record.at("candidate").is_null());
}

// Every node below `root`, links not followed, with each file's bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> nodes;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const fs::file_status own = entry.symlink_status();
        nodes[entry.path().lexically_relative(root).string()] =
            fs::is_symlink(own)     ? "link " + fs::read_symlink(entry.path()).string()
            : fs::is_directory(own) ? std::string("folder")
                                    : testing::read_text(entry.path());
    }
    return nodes;
}

TEST_F(SampleRunTest, TheInstallerLeavesAFolderOfTheUsersOwnAlone) {
    fs::create_directories(data / "launcher");
    fs::create_directories(data / "native" / "src");
    testing::write_text(data / "launcher" / "main.c", "int main(void) { return 0; }\n");
    testing::write_text(data / "native" / "src" / "x.c", "int x;\n");
    testing::write_text(data / "notes.txt", "my notes\n");
    testing::write_text(data / "report.doc", "my report\n");
    const auto before = tree(data);

    const std::string output = refused_installer();
    EXPECT_TRUE(contains(output, "zarnu-installer: Choose an empty folder or an earlier Zarnu data folder (unsafe_path)\n"))
        << output;
    EXPECT_EQ(tree(data), before);
    EXPECT_FALSE(fs::exists(home / "Desktop")) << "no shortcut for a refused install";
}

// A game started through the installed bootstrap holds none of the folder's
// locks; while it runs, neither an uninstall nor a repair may pull its files
// from under it.
TEST_F(SampleRunTest, TheInstallerNeitherRemovesNorRepairsWhileAGameRuns) {
    installer();
    const fs::path hold = dir / "game-runs";
    testing::write_text(hold, "");
    auto started = run(bootstrap.string(), {"--data-dir", data.string(), "--gui", "--game", "demo-game"},
                       {"ZARNU_SAMPLE_GAME_HOLD=" + hold.string()});
    ASSERT_EQ(started->wait(std::chrono::seconds(120)), 0) << started->standard_error();
    // The game writes its line once it runs, perhaps after the bootstrap ended.
    const std::string folder = (data / "games" / "demo-game" / "versions" / "build-1").string();
    const auto said_so_far = [&] { return started->standard_output() + started->standard_error(); };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(said_so_far(), "runs in " + folder) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string said = said_so_far();
    const std::size_t at = said.find("sample game ");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string game = said.substr(at + 12, said.find(' ', at + 12) - at - 12);
    const fs::path image = "/proc/" + game + "/exe";
    ASSERT_TRUE(fs::read_symlink(image).string().starts_with(fs::weakly_canonical(folder).string())) << said;

    const std::string running = "Zarnu or a game from this folder is still running; close it and try again (zarnu_running)\n";
    for (const char* option : {"--uninstall", "--repair"}) {
        SCOPED_TRACE(option);
        const std::string output = refused_installer({option});
        EXPECT_TRUE(contains(output, "zarnu-installer: " + running)) << output;
        EXPECT_TRUE(NativeInstaller::status(data).installed);
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(image, error).string().find(" (deleted)"), std::string::npos);
    }

    // Once the player quits, the uninstall goes through.
    fs::remove(hold);
    const auto still_runs = [&] {
        std::error_code ended;
        return !fs::read_symlink(image, ended).empty();
    };
    const auto quit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (still_runs() && std::chrono::steady_clock::now() < quit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(still_runs()) << "the game did not end";
    const std::string removed = installer({"--uninstall"});
    EXPECT_FALSE(fs::exists(data)) << removed;
}

// Entries that a user's desktop or tools leave in a part the package does not
// have: a folder icon and a link out of the folder. The repair finishes and
// the installed bootstrap starts again.
TEST_F(SampleRunTest, ARepairFinishesOverStrayEntriesAndTheBootstrapStartsAgain) {
    installer();
    const fs::path outside = dir / "hostname";
    testing::write_text(outside, "somewhere\n");
    fs::create_directories(data / "native" / "theme");
    fs::create_symlink(outside, data / "native" / "theme" / "font.ttf");
    testing::write_text(data / "native" / "theme" / "Icon\r", "");

    installer({"--repair"});
    EXPECT_FALSE(fs::exists(data / "native" / "theme"));
    EXPECT_EQ(testing::read_text(outside), "somewhere\n");
    const nlohmann::json created = parse_json(
        finished(bootstrap.string(), {"--data-dir", data.string(), "--cli", "self", "shortcut", "create", "--game",
                                      "demo-game"}),
        65536);
    EXPECT_TRUE(fs::is_regular_file(created.at("created").get<std::string>())) << created;
}

#endif

}  // namespace
}  // namespace zarnu
