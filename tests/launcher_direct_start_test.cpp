// Direct starts by the installed zarnu-bootstrap program on real stores: the
// bootstrap becomes a launcher version (the active one, the rollback, the
// newest intact one), counts unconfirmed window starts in the start marker,
// and as a last resort becomes the installed game.

#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "bootstrap_run.hpp"
#include "candidate_fixture.hpp"
#include "domain/json.hpp"
#include "installed_game.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::read_report;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Start of each line the bootstrap prints for a version it passes over; the error code, a closing
// bracket and the message follow.
const std::string unusable = "zarnu: launcher version unusable (";

// Lays out three versions, numbered 0 to 2, in a fresh data folder. A test chooses the active one
// and the rollback with record(), runs the bootstrap with start() and reads from the talk folder
// which version came up. Members are initialised in the order written, and the later ones use dir
// and data.
class DirectStartTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir / "data";
    std::vector<nlohmann::json> versions = testing::lay_out_versions(data, 3);
    fs::path talk = dir / "talk";
    fs::path marker = data / "launcher" / "start-attempt.json";
    int runs = 0;

    // Sets both references in one edit, so a test never runs with one of them left from before.
    void record(const nlohmann::json& active, const nlohmann::json& rollback) {
        testing::edit_record(data, [&](LauncherStoreRecord& record) {
            record.active = optional_from_json<LauncherVersionReference>(active);
            record.rollback = optional_from_json<LauncherVersionReference>(rollback);
        });
    }

    std::unique_ptr<testing::ProgramRun> start(const std::vector<std::string>& arguments, const std::string& interface,
                                               std::map<std::string, std::optional<std::string>> extra = {}) {
        // Reports of an earlier run would otherwise still be there and started() would count them.
        fs::remove_all(talk);
        // `extra` is taken by value so that this entry can be added without touching the caller's
        // map.
        extra["ZARNU_TEST_LAUNCHER_WORDS"] = testing::launcher_words(talk, 3, interface);
        // The counter gives each run a folder of its own, run-1, run-2 and so on, even when one
        // test starts the bootstrap many times.
        return testing::start_bootstrap(data, arguments, extra, dir / ("run-" + std::to_string(++runs)));
    }

    fs::path report_of(int version) const { return talk / ("launcher-" + std::to_string(version)) / "attach.report"; }

    // The versions that ran, by index.
    std::vector<int> started() const {
        // The result is in order of index, not of start; a comparison with a single index also
        // proves that no other version left a report.
        std::vector<int> found;
        for (int version = 0; version < 3; ++version)
            if (fs::exists(report_of(version))) found.push_back(version);
        return found;
    }

    std::string sha(int version) const { return versions[version].at("manifest_sha256"); }
    fs::path payload(int version) const { return LauncherStore(data).payload(versions[version]); }
};

TEST_F(DirectStartTest, TriesActiveRollbackAndNewestIntactVersionReportingEachUnusableOne) {
    record(versions[0], versions[1]);
    // The active window entry is a byte short; the rollback's stored descriptor changed.
    const fs::path entry = payload(0) / "bin" / "zarnu-gui";
    // One byte less is enough for the version to be refused as launcher_damaged.
    fs::resize_file(entry, fs::file_size(entry) - 1);
    const fs::path descriptor = data / "launcher" / "manifests" / (sha(1) + ".json");
    // A trailing space leaves the JSON's meaning alone but changes its bytes, so the file no
    // longer fits the digest it is named after.
    write_text(descriptor, read_text(descriptor) + " ");

    // Both variables are set beforehand as if inherited from another launcher, to see that their
    // values do not reach the version that starts.
    auto bootstrap = start({"--gui"}, "gui",
                           {{"ZARNU_LAUNCHER_HEALTH_NONCE", std::string(32, 'a')}, {"ZARNU_LAUNCHER_MANIFEST", "inherited"}});
    EXPECT_EQ(bootstrap->wait(), 0);
    EXPECT_EQ(bootstrap->standard_error(),
              unusable + "launcher_damaged): Zarnu's files are damaged. Reinstall Zarnu to repair them.\n" + unusable +
                  "content_mismatch): Stored launcher manifest changed\n");
    // Versions 0 and 1 were refused in that order, as the error lines show, which leaves 2. ASSERT
    // stops here because the report read next would not exist otherwise.
    ASSERT_EQ(started(), std::vector<int>{2});

    const auto report = read_report(report_of(2));
    // A process keeps its number when it replaces its program, whereas a child would have another
    // one.
    EXPECT_EQ(report.value("pid"), std::to_string(bootstrap->pid())) << "the bootstrap became the launcher";
    EXPECT_EQ(report.value("pending_before"), "0");
    EXPECT_EQ(report.arguments, (std::vector<std::string>{"--data-dir", data.string()}));
    for (const std::string name : {"ZARNU_LAUNCHER_HEALTH_NONCE", "ZARNU_LAUNCHER_MANIFEST", "ZARNU_LAUNCHER_BUILD",
                                   "ZARNU_LAUNCHER_INTERFACE", "ZARNU_LAUNCHER_DATA_ROOT"}) {
        // The entry must be the name and an equals sign with nothing after it, exactly once; a
        // leftover inherited value or a second copy fails.
        EXPECT_EQ(std::count(report.environment.begin(), report.environment.end(), name + "="), 1) << name;
    }
}

TEST_F(DirectStartTest, TheStartMarkerCountsUnconfirmedWindowStartsOfOneVersion) {
    record(versions[0], versions[1]);
    const std::string refused = unusable + "launcher_damaged): This Zarnu version failed to start twice\n";
    const std::string damaged = unusable + "unexpected_file): Game tree contains an unmanaged file\n";
    // Read once, so that the ages in the table are all measured from the same moment.
    const std::int64_t now = testing::now_seconds();
    const std::string a = sha(0);
    // Time and attempts are passed as JSON values so that a case can also put text where a number
    // belongs.
    auto marker_of = [](const nlohmann::json& started_at, const nlohmann::json& attempts, const std::string& sha) {
        return nlohmann::json{{"attempts", attempts}, {"manifest_sha256", sha}, {"started_at", started_at}}.dump();
    };
    struct Case {
        const char* name;
        std::string interface;
        std::string marker;  // empty: none
        bool extra_file;     // a file the descriptor does not list, in the active version
        int version;         // the version that starts
        std::string errors;
        int attempts;  // of the marker afterwards; 0: the marker is as it was
    };
    // A marker for the active version is judged by age and count. At 10 s the unlisted file goes
    // unnoticed and the count is 1 again; at 40 s the version is checked in full, and then either
    // starts as attempt 2 or gives way to the rollback. Two attempts an hour ago refuse it without
    // a new try. A future time, another version's digest or a value of the wrong type counts as no
    // marker. For the earliest time, a plain `now - started_at` would overflow, yet it has to
    // count as old.
    const std::vector<Case> cases{
        {"no marker", "gui", "", false, 0, "", 1},
        {"10 s old: no check", "gui", marker_of(now - 10, 1, a), true, 0, "", 1},
        {"40 s old: checked in full", "gui", marker_of(now - 40, 1, a), false, 0, "", 2},
        {"40 s old and damaged", "gui", marker_of(now - 40, 1, a), true, 1, damaged, 1},
        {"twice, an hour ago", "gui", marker_of(now - 3600, 2, a), false, 1, refused, 1},
        {"in the future", "gui", marker_of(now + 3600, 2, a), false, 0, "", 1},
        {"another version's", "gui", marker_of(now - 3600, 2, sha(1)), false, 0, "", 1},
        {"text time", "gui", marker_of("long ago", 2, a), false, 0, "", 1},
        {"text attempts", "gui", marker_of(now - 40, "2", a), false, 0, "", 1},
        {"earliest time", "gui", marker_of(INT64_MIN, 2, a), false, 1, refused, 1},
        {"console ignores it", "cli", marker_of(now - 3600, 2, a), false, 0, "", 0},
        {"console writes none", "cli", "", false, 0, "", 0},
    };
    const fs::path extra = payload(0) / "share" / "extra.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own marker or from none, never from the one the previous run
        // wrote.
        fs::remove(marker);
        if (!c.marker.empty()) write_text(marker, c.marker);
        if (c.extra_file) write_text(extra, "not in the descriptor");
        const std::int64_t before = testing::now_seconds();

        auto bootstrap = start({"--" + c.interface}, c.interface);
        EXPECT_EQ(bootstrap->wait(), 0);
        // Removed before the checks, so that the next case finds version 0 undamaged.
        fs::remove(extra);
        EXPECT_EQ(bootstrap->standard_error(), c.errors);
        EXPECT_EQ(started(), std::vector<int>{c.version});

        if (c.attempts == 0) {
            // A console start neither creates a marker nor deletes one; the text comparison below
            // shows that it does not rewrite one either.
            EXPECT_EQ(fs::exists(marker), !c.marker.empty());
            if (!c.marker.empty()) {
                EXPECT_EQ(read_text(marker), c.marker);
            }
            continue;
        }
        const auto written = nlohmann::json::parse(read_text(marker));
        // After a fallback the marker names the version that really started, with a count of its
        // own beginning at 1.
        EXPECT_EQ(written.at("manifest_sha256"), sha(c.version));
        EXPECT_EQ(written.at("attempts"), c.attempts);
        // The time has to be that of this start; a 40 s old marker whose count alone was raised
        // would fail.
        EXPECT_GE(written.at("started_at").get<std::int64_t>(), before);
    }
}

TEST_F(DirectStartTest, WithoutAUsableVersionAWindowStartOfOneGameBecomesThatGame) {
    // No version on disk at all.
    fs::remove_all(data / "launcher");
    // The temporary is dropped at once: it is wanted for what its constructor does on disk now
    // that the launcher folder is gone.
    LauncherStore{data};
    testing::install_game(data, "demo-game", testing::helper_program("sample_bootstrap"));
    const fs::path reports = dir / "reports";
    fs::create_directories(reports);
    const std::string none = "No installed Zarnu version could be started; run the Zarnu installer and choose Repair\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string errors;
        bool game;
    };
    // Both ways of naming one game lead to it. A further word after the game's name, or no game at
    // all, ends with status 1 and the advice to repair, although the game is installed.
    const std::vector<Case> cases{
        {"the helper's form", {"--gui", "--game", "demo-game"}, 0,
         "zarnu: starting demo-game directly; repair Zarnu by running its installer again\n", true},
        {"--launch GAME", {"--gui", "--launch", "demo-game"}, 0,
         "zarnu: starting demo-game directly; repair Zarnu by running its installer again\n", true},
        {"three words", {"--gui", "--launch", "demo-game", "now"}, 1, none, false},
        {"no game", {"--gui"}, 1, none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so a report found below comes from this run.
        fs::remove_all(reports);
        fs::create_directories(reports);
        auto bootstrap = start(c.arguments, "gui", {{"ZARNU_SAMPLE_REPORTS", reports.string()}});
        EXPECT_EQ(bootstrap->wait(), c.status);
        EXPECT_EQ(bootstrap->standard_error(), c.errors);
        // The file is looked up under the bootstrap's own process number, so a game started as a
        // child would not be found.
        const fs::path report = reports / (std::to_string(bootstrap->pid()) + ".report");
        EXPECT_EQ(fs::exists(report), c.game) << "the game runs as the bootstrap's process";
        if (c.game) {
            // The game gets none of the bootstrap's words, neither `--gui` nor its own name.
            EXPECT_EQ(read_report(report).arguments, std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace zarnu
