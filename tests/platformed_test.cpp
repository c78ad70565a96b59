/*
 * Runs a copied probe program as a separate process and compares the lines it prints with the
 * expected answers. Each test arranges a game folder, writes or omits the platform file beside the
 * probe, and sends a list of commands; refusals come back as text lines too. Because a reading can
 * be kept for the life of a process, a changed file needs a new run, except where a test pauses
 * the probe on purpose to change the file in between. The cases cover the file's contents, its
 * form on disk, and its precedence over the data folder.
 */
#include "app/launching/platformed.hpp"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "processes.hpp"
#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::helper_program;
using testing::ProgramRun;
using testing::TempDir;
using testing::write_text;

// A copy of the probe program in a game folder of the test's own: the core
// finds its platform file beside its image, which names the copy, not the
// build folder's original.
class PlatformedGameTest : public ::testing::Test {
protected:
    PlatformedGameTest() {
        fs::create_directories(game / "bin");
        fs::create_directories(runs);
        fs::copy_file(helper_program("platformed_probe"), probe);
        // Plain text is enough here: these tests have the program located, not started.
        write_text(game / "bin" / "game", "the game's program");
    }

    // Holds the required keys only; "channel" and "ca_bundle" are optional and left out. Each call
    // builds a new object, so a test can break one rule without touching the next case.
    static nlohmann::json valid_file() {
        return {{"schema_version", 1},
                {"game_id", "demo-game"},
                {"name", "Demo Game"},
                {"build", "build-7"},
                {"executable", "bin/game"},
                {"crash_service", "https://crash.example.com"}};
    }

    void write_platform_file(const nlohmann::json& content) const { write_text(platform_file, content.dump()); }

    // Runs the probe with its commands and returns its answer lines.
    std::vector<std::string> ask(const std::vector<std::string>& commands,
                                 const std::function<void()>& while_paused = {}) {
        // The counter rises before use, so the runs get the folders 1, 2 and so on, and no two
        // runs of a test share one.
        const fs::path folder = runs / std::to_string(++run_count);
        fs::create_directory(folder);
        // HOME points into the test's folder, which makes the data-root answer predictable and
        // independent of the user running the tests.
        ProgramRun run(probe.string(), commands, {"HOME=" + (dir / "home").string()}, folder);
        // The probe creates "ready" and waits for "go", so the callback runs between two of its
        // commands. The caller must pass these same two paths with its "pause" command, and remove
        // both files before another paused run.
        if (while_paused) {
            testing::wait_for_file(dir / "ready");
            while_paused();
            write_text(dir / "go", "");
        }
        // Exit code 0 is expected even when the platform file is refused, because the refusal is
        // an answer line and not a failed run.
        EXPECT_EQ(run.wait(), 0) << run.standard_error();
        std::vector<std::string> lines;
        std::istringstream in(run.standard_output());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Anything but exactly one line becomes a fixed text that matches no expected answer, so a
    // test fails on it instead of reading the front of an empty list.
    std::string describe() {
        const auto lines = ask({"describe"});
        return lines.size() == 1 ? lines.front() : "unexpected answers";
    }

    // Members are initialised in the order they are declared and each path is built from one above
    // it, so dir must stay first and game must precede probe and platform_file. The constructor
    // body can then use them all.
    TempDir dir;
    fs::path game = dir / "game";
    fs::path probe = game / "zarnu-game";
    fs::path platform_file = game / "zarnu-platform.json";
    fs::path runs = dir / "runs";
    int run_count = 0;
};

TEST_F(PlatformedGameTest, WithoutAPlatformFileThereIsNoPlatformedGame) {
    fs::create_directories(dir / "data");
    // Five commands give five answers. The empty text belongs to the second "lookup", and "locate"
    // takes a data folder and an ID. Without a platform file, locating goes on to the game's
    // record in that data folder, which does not exist.
    EXPECT_EQ(ask({"describe", "lookup", "demo-game", "lookup", "", "data-root", "locate", (dir / "data").string(),
                   "demo-game"}),
              (std::vector<std::string>{
                  "empty", "null", "null", "none",
                  "error file_read: Cannot open file: " + (dir / "data/games/demo-game/record.json").string()}));
}

TEST_F(PlatformedGameTest, DescribesTheGameBesideTheRunningImage) {
    struct Case {
        const char* name;
        nlohmann::json file;
        nlohmann::json expected;
    };
    // What a minimal file turns into: the relative executable is joined to the game folder, the
    // channel becomes "stable", and the absent ca_bundle is reported as an empty text.
    const nlohmann::json base = {{"game_id", "demo-game"},
                                 {"name", "Demo Game"},
                                 {"build", "build-7"},
                                 {"channel", "stable"},
                                 {"directory", game.string()},
                                 {"executable", (game / "bin/game").string()},
                                 {"crash_service", "https://crash.example.com"},
                                 {"ca_bundle", ""}};
    auto full = valid_file();
    full["channel"] = "beta.2";
    full["ca_bundle"] = "certs/ca.pem";
    full["crash_service"] = "https://crash.example.com:8443";
    auto full_expected = base;
    full_expected["channel"] = "beta.2";
    // No certs folder is ever created, so a description gives the joined path without requiring
    // the file to exist.
    full_expected["ca_bundle"] = (game / "certs/ca.pem").string();
    full_expected["crash_service"] = "https://crash.example.com:8443";
    auto longest = valid_file();
    // The longest accepted name; the refusal table has the 201-byte counterpart.
    longest["name"] = std::string(200, 'n');
    auto longest_expected = base;
    longest_expected["name"] = std::string(200, 'n');

    const std::vector<Case> cases{
        {"the required keys; the channel defaults to stable", valid_file(), base},
        {"every key, a host with a port", full, full_expected},
        {"a name of 200 bytes", longest, longest_expected},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        write_platform_file(row.file);
        // Comparing text works because the JSON library keeps object keys sorted, so the order in
        // which they were set does not matter.
        EXPECT_EQ(describe(), "game " + row.expected.dump());
    }
}

TEST_F(PlatformedGameTest, LooksUpByExactIdAndNamesItsDataFolder) {
    write_platform_file(valid_file());
    // The near misses differ by case, by being a mere prefix and by a trailing space; none may
    // match.
    EXPECT_EQ(ask({"lookup", "demo-game", "lookup", "Demo-Game", "lookup", "demo", "lookup", "demo-game ",
                   "data-root"}),
              (std::vector<std::string>{
                  "game demo-game", "null", "null", "null",
                  (dir / "home/Library/Application Support/Zarnu/platformed/demo-game").string()}));
}

TEST_F(PlatformedGameTest, RefusesAPlatformFileThatBreaksARule) {
    // Each change is applied to a fresh valid file, so the answer can be traced to that one
    // change.
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string answer;
    };
    const std::string not_origin =
        "error platformed_config: zarnu-platform.json needs \"crash_service\" as a plain https:// origin";
    // The returned function keeps just the pointer, which is fine for the string literals passed
    // below, since they live as long as the program.
    const auto crash_service = [](const char* value) {
        return [value](nlohmann::json& file) { file["crash_service"] = value; };
    };
    // A schema_version of the wrong type surfaces as the JSON library's own error, while a wrong
    // or absent number gets the platform file's message. The name with a NUL states its length of
    // 5, or the literal would be cut to "De" and be accepted.
    const std::vector<Case> cases{
        {"schema_version 2", [](nlohmann::json& f) { f["schema_version"] = 2; },
         "error platformed_config: zarnu-platform.json is not a version 1 platform file"},
        {"no schema_version", [](nlohmann::json& f) { f.erase("schema_version"); },
         "error platformed_config: zarnu-platform.json is not a version 1 platform file"},
        {"schema_version -1", [](nlohmann::json& f) { f["schema_version"] = -1; },
         "error platformed_config: zarnu-platform.json is not a version 1 platform file"},
        {"not an object", [](nlohmann::json& f) { f = nlohmann::json::array({1}); },
         "error platformed_config: zarnu-platform.json is not a version 1 platform file"},
        {"schema_version true", [](nlohmann::json& f) { f["schema_version"] = true; },
         "json-error [json.exception.type_error.302] type must be number, but is boolean"},
        {"schema_version as text", [](nlohmann::json& f) { f["schema_version"] = "1"; },
         "json-error [json.exception.type_error.302] type must be number, but is string"},
        {"two unknown keys",
         [](nlohmann::json& f) {
             // "zone" is added first but "arch" is reported, because the sorted object is walked
             // in key order.
             f["zone"] = 1;
             f["arch"] = "x";
         },
         "error platformed_config: zarnu-platform.json has an unknown field: arch"},
        {"a name of 201 bytes", [](nlohmann::json& f) { f["name"] = std::string(201, 'n'); },
         "error platformed_config: zarnu-platform.json has an unusable \"name\""},
        {"an empty name", [](nlohmann::json& f) { f["name"] = ""; },
         "error platformed_config: zarnu-platform.json has an unusable \"name\""},
        {"a name holding NUL", [](nlohmann::json& f) { f["name"] = std::string("De\0mo", 5); },
         "error platformed_config: zarnu-platform.json has an unusable \"name\""},
        {"no name", [](nlohmann::json& f) { f.erase("name"); },
         "error platformed_config: zarnu-platform.json needs a \"name\" text"},
        {"a game_id given as a number", [](nlohmann::json& f) { f["game_id"] = 7; },
         "error platformed_config: zarnu-platform.json needs a \"game_id\" text"},
        {"an upper-case game_id", [](nlohmann::json& f) { f["game_id"] = "Demo"; },
         "error invalid_identity: Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"a channel that is no identifier", [](nlohmann::json& f) { f["channel"] = "Beta"; },
         "error invalid_identity: Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"an executable that climbs out", [](nlohmann::json& f) { f["executable"] = "../bin/game"; },
         "error unsafe_path: Path contains an unsafe component"},
        {"an executable of an absolute path", [](nlohmann::json& f) { f["executable"] = "/bin/sh"; },
         "error unsafe_path: Path must be a safe relative path"},
        {"exactly https://", crash_service("https://"), not_origin},
        {"plain http", crash_service("http://crash.example.com"), not_origin},
        {"a trailing /", crash_service("https://crash.example.com/"), not_origin},
        {"a path", crash_service("https://crash.example.com/report"), not_origin},
        {"a query", crash_service("https://crash.example.com?x=1"), not_origin},
        {"a fragment", crash_service("https://crash.example.com#x"), not_origin},
        {"a user part", crash_service("https://user@crash.example.com"), not_origin},
        {"a space", crash_service("https://crash example.com"), not_origin},
        {"an upper-case scheme", crash_service("HTTPS://crash.example.com"), not_origin},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto file = valid_file();
        row.change(file);
        write_platform_file(file);
        EXPECT_EQ(describe(), row.answer);
    }
}

TEST_F(PlatformedGameTest, ReadsOnlyAnOrdinaryFileWithinItsBound) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"16384 bytes",
         [&] {
             std::string text = valid_file().dump();
             // Trailing spaces are legal JSON whitespace, so the text remains valid and its size
             // alone is tested, here exactly at the limit.
             text.append(16384 - text.size(), ' ');
             write_text(platform_file, text);
         },
         "game"},
        {"16385 bytes",
         [&] {
             std::string text = valid_file().dump();
             // One byte more than the accepted case, with the same JSON inside, so the refusal can
             // come from the size alone.
             text.append(16385 - text.size(), ' ');
             write_text(platform_file, text);
         },
         "error size_limit: File exceeds read limit"},
        {"a link to a valid file",
         [&] {
             // The target is a valid file, which leaves the link as the one reason to refuse.
             write_text(dir / "elsewhere.json", valid_file().dump());
             fs::create_symlink(dir / "elsewhere.json", platform_file);
         },
         "error unsafe_path: Cannot open file: " + platform_file.string()},
        {"a folder", [&] { fs::create_directory(platform_file); },
         "error unsafe_path: Expected an ordinary file: " + platform_file.string()},
        {"not JSON", [&] { write_text(platform_file, "{\"schema_version\": 1,"); }, "error invalid_json"},
        {"a repeated key",
         [&] { write_text(platform_file, R"({"schema_version": 1, "name": "a", "name": "b"})"); },
         "error duplicate_key"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The previous row may have left a file, a link or a folder under this name. Creating a
        // link or folder there would fail, and writing through an old link would change its target
        // instead.
        fs::remove_all(platform_file);
        row.arrange();
        const std::string answer = describe();
        // Compares just the start of the answer: "game" stands for any accepted description, and
        // the JSON errors go on with details that are not fixed here.
        EXPECT_EQ(answer.substr(0, row.answer.size()), row.answer) << answer;
    }
}

TEST_F(PlatformedGameTest, AFailedFirstReadingIsRetriedAndASuccessfulOneIsKept) {
    auto broken = valid_file();
    broken["name"] = "";
    auto renamed = valid_file();
    renamed["name"] = "Renamed Game";
    // Both descriptions come from one process, with the file changed during the pause, so the
    // second answer shows whether the first reading was kept.
    const std::vector<std::string> commands{"describe", "pause", (dir / "ready").string(), (dir / "go").string(),
                                            "describe"};

    write_platform_file(broken);
    auto answers = ask(commands, [&] { write_platform_file(renamed); });
    // Stops the test before answers[1] is read from a list that is too short.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "error platformed_config: zarnu-platform.json has an unusable \"name\"");
    EXPECT_NE(answers[1].find("\"name\":\"Renamed Game\""), std::string::npos) << answers[1];

    // A leftover "ready" would end the wait at once, and a leftover "go" would let the probe
    // continue before the file is changed.
    fs::remove(dir / "ready");
    fs::remove(dir / "go");
    write_platform_file(valid_file());
    answers = ask(commands, [&] { write_platform_file(broken); });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], answers[1]);
    // Equal answers alone could also be the same error twice; finding the original name shows that
    // the good reading was kept.
    EXPECT_NE(answers[1].find("\"name\":\"Demo Game\""), std::string::npos) << answers[1];

    // An absent file is an answer too: a file that appears later is not read.
    fs::remove(dir / "ready");
    fs::remove(dir / "go");
    fs::remove(platform_file);
    answers = ask(commands, [&] { write_platform_file(valid_file()); });
    EXPECT_EQ(answers, (std::vector<std::string>{"empty", "empty"}));
}

TEST_F(PlatformedGameTest, APlatformedGameIsLocatedBeforeAnyDataFolder) {
    // This folder does not exist, so a successful answer cannot have come from it.
    const std::string nowhere = (dir / "no-such-data").string();
    const std::string located = nlohmann::json{{"program", (game / "bin/game").string()},
                                               {"directory", game.string()},
                                               {"build", "build-7"}}
                                    .dump();
    write_platform_file(valid_file());
    // The first ID is answered from the platform file. "other-game" does not match and moves on to
    // the data folder. "Demo-Game" does not match either, and is refused as an ID before a record
    // is opened.
    EXPECT_EQ(ask({"locate", nowhere, "demo-game", "locate", nowhere, "other-game", "locate", nowhere, "Demo-Game"}),
              (std::vector<std::string>{
                  "located " + located,
                  "error file_read: Cannot open file: " + nowhere + "/games/other-game/record.json",
                  "error invalid_identity: Game and build IDs use lower-case letters, digits, dots and hyphens"}));

    // With its program gone, the matching game gives an error of its own and does not fall back to
    // the data folder.
    fs::remove(game / "bin/game");
    EXPECT_EQ(ask({"locate", nowhere, "demo-game"}),
              (std::vector<std::string>{"error missing_file: The game's program is missing"}));

    // A refused platform file stands in the way of every game, the data
    // folder's included.
    auto refused = valid_file();
    refused["crash_service"] = "http://crash.example.com";
    write_platform_file(refused);
    const std::string refusal =
        "error platformed_config: zarnu-platform.json needs \"crash_service\" as a plain https:// origin";
    EXPECT_EQ(ask({"locate", nowhere, "other-game", "locate", nowhere, "demo-game"}),
              (std::vector<std::string>{refusal, refusal}));
}

}  // namespace
}  // namespace zarnu
