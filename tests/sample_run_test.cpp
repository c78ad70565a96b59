// The sample run's road through the real launch logic: the installation that
// scripts/run-sample.sh lays out, with its documents opened through the
// registered opener as the desktop does. The helper starts the installed
// bootstrap, which starts the seeded candidate, confirms it and waits for it;
// the next document makes the bootstrap the active version directly, and the
// game's document has that launcher start the game.

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/launcher_store.hpp"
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

#ifdef ZARNU_SHORTCUT_BINARY

class SampleRunTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = dir / "home";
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

    std::unique_ptr<ProgramRun> run(const std::string& program, const std::vector<std::string>& arguments) {
        const fs::path folder = dir / ("run-" + std::to_string(++runs));
        fs::create_directory(folder);
        return std::make_unique<ProgramRun>(program, arguments, environment(), folder);
    }

    static std::string value(const std::string& output, const std::string& name) {
        std::smatch found;
        const std::regex line("(^|\n)" + name + "=([^\n]*)");
        return std::regex_search(output, found, line) ? found[2].str() : "";
    }
};

TEST_F(SampleRunTest, DocumentsStartTheCandidateThenTheActiveVersionThenTheGame) {
    auto sample = run(helper_program("zarnu-sample"),
                      {ZARNU_SHORTCUT_BINARY, helper_program("zarnu-bootstrap"), helper_program("zarnu-sample-launcher"),
                       helper_program("zarnu-sample-game")});
    ASSERT_EQ(sample->wait(), 0) << sample->standard_error();
    const std::string laid_out = sample->standard_output();
    const fs::path data = value(laid_out, "data");
    const std::string opener = value(laid_out, "opener");
    const std::string document = value(laid_out, "document");
    const std::string game_document = value(laid_out, "game_document");
    const auto seeded = LauncherStore(data).load().at("candidate");
    ASSERT_FALSE(seeded.is_null());
    const std::string started = "started with: --data-dir " + data.string() + "\n";

    auto first = run("/bin/sh", {opener, document});
    ASSERT_EQ(first->wait(), 0) << first->standard_error();
    EXPECT_NE(first->standard_error().find("(gui, candidate start, health reported) " + started), std::string::npos)
        << first->standard_error();
    const auto record = LauncherStore(data).load();
    EXPECT_EQ(record.at("active"), seeded);
    EXPECT_TRUE(record.at("candidate").is_null());

    auto second = run("/bin/sh", {opener, document});
    ASSERT_EQ(second->wait(), 0) << second->standard_error();
    EXPECT_NE(second->standard_error().find("(gui, direct start) " + started), std::string::npos)
        << second->standard_error();
    EXPECT_FALSE(fs::exists(data / "launcher" / "start-attempt.json")) << "the launcher confirmed its start";

    auto game = run("/bin/sh", {opener, game_document});
    ASSERT_EQ(game->wait(), 0) << game->standard_error();
    const std::string output = game->standard_error();
    EXPECT_NE(output.find("(gui, direct start) started with: --data-dir " + data.string() + " --launch demo-game\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("started the game demo-game\n"), std::string::npos) << output;
    const std::string folder = (data / "games" / "demo-game" / "versions" / "v1").string();
    // The game runs detached and may write after the helper ended.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (game->standard_error().find("runs in " + folder) == std::string::npos &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(game->standard_error().find("runs in " + folder + " with arguments: none\n"), std::string::npos)
        << game->standard_error();
}

#endif

}  // namespace
}  // namespace zarnu
