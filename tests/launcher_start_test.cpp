/*
 * Checks how a launcher start is prepared and recorded: the arguments passed on, the program file
 * chosen, the marker of an unconfirmed start, the environment and the list of versions to try. The
 * entry tests store a version on disk, alter it and then ask for its entry, so lay_out has to run
 * before anything that uses the payload. The marker tests work on a data folder that does not
 * exist yet, write the marker with mark_start and take it away with confirm_launcher_start.
 * Arguments and candidates need no files and are compared as plain lists, while the environment is
 * observed from a real child program.
 */
#include "app/launching/launcher_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/store/launcher_store.hpp"
#include "archive_builder.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "launcher_fixture.hpp"
#include "platform/processes/process_image.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::helper_program;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sixty-four lower-case hex digits, the length of a SHA-256 in hex, so it passes for a manifest
// identity.
const std::string identity_a(64, 'a');

// A relative folder is resolved against the working folder, and dot parts and doubled slashes go:
// /srv/x/../y becomes /srv/y. A trailing slash survives, as in one/../two/ giving two/ below the
// working folder. Forwarded arguments follow untouched, even empty ones or a second --data-dir,
// which is neither merged nor dropped.
TEST(LauncherArguments, PutTheDataFolderAbsoluteAndNormalFirst) {
    const std::string working = fs::current_path().string();
    struct Case {
        fs::path data;
        std::vector<std::string> forwarded;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"data", {"--json", "status"}, {"--data-dir", working + "/data", "--json", "status"}},
        {"/srv/x/../y", {}, {"--data-dir", "/srv/y"}},
        {"/srv/./a//b", {"--launch", "demo-game"}, {"--data-dir", "/srv/a/b", "--launch", "demo-game"}},
        {"one/../two/", {"--data-dir", "/elsewhere"}, {"--data-dir", working + "/two/", "--data-dir", "/elsewhere"}},
        {"/srv/data", {"", " spaced "}, {"--data-dir", "/srv/data", "", " spaced "}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.data.string());
        EXPECT_EQ(launcher_arguments(row.data, row.forwarded), row.expected);
    }
}

// A stored launcher version with its payload written out, as a staging
// leaves it.
class PresentEntryTest : public ::testing::Test {
public:
    // The descriptor and the files come from the same payload, so the sizes the store knows and
    // the bytes written by lay_out agree until a test changes them.
    PresentEntryTest() {
        const auto payload = testing::launcher_payload("a");
        descriptor_text = testing::launcher_descriptor("build-1", payload, "archive").dump();
        for (const auto& [path, file] : payload) files.push_back({path, file.content, file.executable});
    }

    // Starts from an empty data folder, because the rows damage the tree they are given. Only data
    // is cleared: whatever a row moves directly into dir stays there, so rows that move things out
    // need different target names.
    void lay_out() {
        fs::remove_all(dir / "data");
        store = std::make_unique<LauncherStore>(dir / "data");
        reference = testing::store_launcher_version(store->launcher, "build-1", descriptor_text);
        testing::write_snapshot_tree(payload(), files);
    }

    // Valid only after lay_out, which sets both the store and the reference it reads.
    fs::path payload() const { return store->payload(reference); }

    TempDir dir;
    std::string descriptor_text;
    std::vector<testing::SnapshotFile> files;
    std::unique_ptr<LauncherStore> store;
    nlohmann::json reference;
};

// Only the exact text cli selects bin/zarnu; an empty or upper-case value falls back to the window
// entry. The other entry may be missing and other files may differ, but the chosen one must be a
// regular file of the recorded size, reached without symbolic links.
TEST_F(PresentEntryTest, ChoosesTheEntryOfTheInterfaceAndChecksOnlyItsSize) {
    struct Refusal {
        std::string code;
        std::string message;
    };
    struct Case {
        const char* name;
        std::string interface;
        std::function<void(PresentEntryTest&)> arrange;
        std::variant<std::string, Refusal> expected;  // the entry below the payload, or the refusal
    };
    const Refusal damaged{"launcher_damaged", "Zarnu's files are damaged. Reinstall Zarnu to repair them."};
    // The path is joined to the payload only when the returned function runs, since no store
    // exists while the table is being built.
    const auto remove = [](const char* path) {
        return [path](PresentEntryTest& t) { fs::remove(t.payload() / path); };
    };
    // file_size is unsigned, so a change of -1 wraps round in the addition and still gives one
    // byte less: 10 becomes 9. Growing a file appends zero bytes.
    const auto resize = [](const char* path, int change) {
        return [path, change](PresentEntryTest& t) {
            fs::resize_file(t.payload() / path, fs::file_size(t.payload() / path) + change);
        };
    };
    const auto intact = [](PresentEntryTest&) {};

    const std::vector<Case> cases{
        {"the window entry", "gui", intact, "bin/zarnu-gui"},
        {"the command-line entry", "cli", intact, "bin/zarnu"},
        {"an empty interface", "", intact, "bin/zarnu-gui"},
        {"an upper-case CLI", "CLI", intact, "bin/zarnu-gui"},
        {"the window entry without the command-line one", "gui", remove("bin/zarnu"), "bin/zarnu-gui"},
        {"the command-line entry without the window one", "cli", remove("bin/zarnu-gui"), "bin/zarnu"},
        {"other files changed", "gui", resize("share/notes.txt", 5), "bin/zarnu-gui"},
        {"a window entry one byte short", "gui", resize("bin/zarnu-gui", -1), damaged},
        {"a command-line entry one byte long", "cli", resize("bin/zarnu", 1), damaged},
        {"a missing window entry", "gui", remove("bin/zarnu-gui"), damaged},
        {"a folder in place of the entry", "gui",
         [](PresentEntryTest& t) {
             // The file has to go first, as a folder cannot be created over it. The path then
             // exists but is no file, which counts as damage and not as a missing launcher.
             fs::remove(t.payload() / "bin/zarnu-gui");
             fs::create_directory(t.payload() / "bin/zarnu-gui");
         },
         damaged},
        {"a missing payload folder", "gui", [](PresentEntryTest& t) { fs::remove_all(t.payload()); }, damaged},
        {"a linked folder on the way", "gui",
         [](PresentEntryTest& t) {
             // The entry can still be reached through the link with its right size, so the refusal
             // comes from the link itself and not from a missing or changed file.
             fs::rename(t.payload() / "bin", t.dir / "bin");
             fs::create_directory_symlink(t.dir / "bin", t.payload() / "bin");
         },
         Refusal{"unsafe_path", "Managed path contains a symbolic link"}},
        {"a linked entry", "cli",
         [](PresentEntryTest& t) {
             // The same for the last part of the path: the link leads to the genuine file, yet it
             // is refused before its size could count in its favour.
             fs::rename(t.payload() / "bin/zarnu", t.dir / "zarnu");
             fs::create_symlink(t.dir / "zarnu", t.payload() / "bin/zarnu");
         },
         Refusal{"unsafe_path", "Managed path contains a symbolic link"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The order matters: a fresh tree, then the row's change, then the manifest. The manifest
        // is read outside the expectation, so it must still load when the payload folder is gone,
        // and the refusal has to come from present_entry.
        lay_out();
        row.arrange(*this);
        const auto manifest = store->manifest(reference);
        if (const auto* entry = std::get_if<std::string>(&row.expected)) {
            EXPECT_EQ(present_entry(*store, reference, manifest, row.interface), payload() / *entry);
        } else {
            const auto& refusal = std::get<Refusal>(row.expected);
            EXPECT_ZARNU_ERROR(present_entry(*store, reference, manifest, row.interface), refusal.code,
                               refusal.message);
        }
    }
}

// The manifest passed here is a good one, so the null reference alone decides. The code is
// launcher_missing, which tells nothing installed apart from something installed but damaged.
TEST_F(PresentEntryTest, ANullReferenceHasNoEntry) {
    lay_out();
    const auto manifest = store->manifest(reference);
    EXPECT_ZARNU_ERROR(present_entry(*store, nullptr, manifest, "gui"), "launcher_missing",
                       "No working launcher is installed");
}

// Nothing below dir is created up front, so the first mark_start of a test has to make the data
// and launcher folders itself.
class StartMarkerTest : public ::testing::Test {
protected:
    fs::path data() const { return dir / "data"; }
    fs::path marker() const { return data() / "launcher/start-attempt.json"; }

    TempDir dir;
};

TEST_F(StartMarkerTest, LivesInTheLauncherFolder) {
    EXPECT_EQ(start_marker(data()), data() / "launcher" / "start-attempt.json");
}

TEST_F(StartMarkerTest, MarkStartWritesTheCompactRecordPrivately) {
    struct Case {
        std::string identity;
        // The last row uses 2147483647, the largest value this type holds, to show that it is
        // written out in full.
        std::int32_t attempts;
    };
    // The identity is copied as given: checking it is the reader's business.
    const std::vector<Case> cases{{identity_a, 1}, {identity_a, 2}, {"not an identity", 2147483647}};
    // The rows share one marker and nothing is removed between them, so the second and third also
    // show that an older marker is replaced.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.attempts);
        // The exact second of the write cannot be known beforehand, so it is bounded by a reading
        // on each side; equal values are allowed because the clock counts whole seconds.
        const auto before = testing::now_seconds();
        mark_start(data(), row.identity, row.attempts);
        const auto after = testing::now_seconds();

        const std::string text = read_text(marker());
        // The time is taken from the record and put back into the expected text, which lets
        // everything else be compared byte for byte: key order, no spaces and no final newline.
        const auto started = nlohmann::json::parse(text).at("started_at").get<std::int64_t>();
        EXPECT_GE(started, before);
        EXPECT_LE(started, after);
        EXPECT_EQ(text, "{\"attempts\":" + std::to_string(row.attempts) + ",\"manifest_sha256\":\"" + row.identity +
                            "\",\"started_at\":" + std::to_string(started) + "}");
        EXPECT_EQ(testing::node_mode(marker()), 0600u);
        EXPECT_EQ(testing::node_mode(marker().parent_path()), 0700u);
        // The temporary it went through is gone.
        EXPECT_EQ(testing::folder_names(marker().parent_path()), std::vector<std::string>{"start-attempt.json"});
    }
}

TEST_F(StartMarkerTest, MarkStartFlushesNothing) {
    // Creates the folders before flushes are made to fail, so the second call has only the marker
    // to write.
    mark_start(data(), identity_a, 1);
    // Any flush now fails, and a failed write leaves no marker behind.
    host::FileFault flushes(host::FileCall::flush, EIO);
    // Without this the read below could find the marker of the first call instead of failing when
    // the second wrote none.
    fs::remove(marker());
    mark_start(data(), identity_a, 2);
    EXPECT_EQ(nlohmann::json::parse(read_text(marker())).at("attempts"), 2);
    // Reading the marker back would not notice a flush that was tried and whose failure was
    // ignored; the count does.
    EXPECT_EQ(flushes.calls(), 0u);
}

// Recording a start is best effort: a full disk, a file in the folder's place and a folder without
// write permission each leave no marker, and the caller sees no exception.
TEST_F(StartMarkerTest, MarkStartRaisesNothingWhenItCannotWrite) {
    fs::create_directories(data() / "launcher");
    {
        // The inner block ends the simulated full disk before the later steps, which write files
        // themselves.
        host::FileFault full(host::FileCall::write, ENOSPC);
        mark_start(data(), identity_a, 1);
        // Proves that the write was reached; a mark_start that gave up earlier would also leave an
        // empty folder.
        EXPECT_EQ(full.failures(), 1u);
    }
    EXPECT_TRUE(testing::folder_names(data() / "launcher").empty());

    // Plain remove is enough, as the folder was just found empty. The file then put in its place
    // must come through with its text unchanged.
    fs::remove(data() / "launcher");
    write_text(data() / "launcher", "a file where the folder belongs");
    mark_start(data(), identity_a, 1);
    EXPECT_EQ(read_text(data() / "launcher"), "a file where the folder belongs");

    // A launcher folder this user may not write.
    fs::remove(data() / "launcher");
    fs::create_directory(data() / "launcher");
    // Each folder on the way gets mode 0755, so another user can reach the launcher folder but not
    // write in it. With a closed parent the call would fail earlier, on the search permission.
    for (const fs::path& folder : {dir.path(), data(), data() / "launcher"})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // Run as an ordinary user because root is not held back by permission bits; the result 0 says
    // the child ended normally.
    EXPECT_EQ(testing::run_as_ordinary_user([&] { mark_start(data(), identity_a, 1); }), 0);
    EXPECT_TRUE(testing::folder_names(data() / "launcher").empty());
}

// Only the marker goes and its folder stays. Confirming again, or for a data folder that does not
// exist, is no error, so a caller need not know whether a start was marked.
TEST_F(StartMarkerTest, ConfirmRemovesTheMarkerAndIgnoresItsAbsence) {
    mark_start(data(), identity_a, 1);
    ASSERT_TRUE(fs::exists(marker()));
    confirm_launcher_start(data());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(fs::is_directory(data() / "launcher"));

    confirm_launcher_start(data());
    confirm_launcher_start(dir / "no-such-data");
    EXPECT_TRUE(testing::folder_names(data() / "launcher").empty());
}

TEST(ClearedStartupEnvironment, ADirectlyStartedLauncherSeesTheFiveVariablesEmpty) {
    TempDir dir;
    const std::vector<std::string> names{"ZARNU_LAUNCHER_HEALTH_NONCE", "ZARNU_LAUNCHER_MANIFEST",
                                         "ZARNU_LAUNCHER_BUILD", "ZARNU_LAUNCHER_INTERFACE",
                                         "ZARNU_LAUNCHER_DATA_ROOT"};
    const fs::path report_file = dir / "report.txt";
    // The child keeps the changed variables out of the test process, and it is the child that the
    // helper program replaces.
    const int status = testing::run_in_child([&] {
        for (const auto& name : names) setenv(name.c_str(), "inherited", 1);
        setenv("ZARNU_UNRELATED", "kept", 1);
        exec_process(helper_program("report_process"), {report_file.string()}, dir.path(),
                     cleared_startup_environment());
    });
    ASSERT_EQ(status, 0);
    const auto report = testing::read_report(report_file);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // Each name must appear exactly once with an empty value. Checking only for the empty
        // entry would miss a second one still holding the inherited value, which a lookup might
        // find first.
        EXPECT_EQ(std::count(report.environment.begin(), report.environment.end(), name + "="), 1);
        EXPECT_EQ(std::count(report.environment.begin(), report.environment.end(), name + "=inherited"), 0);
    }
    EXPECT_EQ(std::count(report.environment.begin(), report.environment.end(), "ZARNU_UNRELATED=kept"), 1);
    // Ties the list above to the function, so a variable added to or dropped from it shows up
    // here.
    EXPECT_EQ(cleared_startup_environment().size(), names.size());
}

// Versions are told apart by manifest_sha256 and not by build_id: a and a_again differ in build
// but share an identity, so only the first offered stays.
TEST(AddCandidate, OffersEachVersionOnceInTheOrderOfFirstOffer) {
    const nlohmann::json a = {{"build_id", "build-a"}, {"manifest_sha256", identity_a}};
    const nlohmann::json a_again = {{"build_id", "build-z"}, {"manifest_sha256", identity_a}};
    const nlohmann::json b = {{"build_id", "build-b"}, {"manifest_sha256", std::string(64, 'b')}};
    const nlohmann::json c = {{"build_id", "build-c"}, {"manifest_sha256", std::string(64, 'c')}};
    const nlohmann::json no_identity = {{"build_id", "build-n"}};
    // A number is no usable identity and reads as empty text, just like a missing one. The two
    // therefore count as the same version, and offering no_identity first keeps odd_identity out.
    const nlohmann::json odd_identity = {{"build_id", "build-o"}, {"manifest_sha256", 7}};
    struct Case {
        const char* name;
        std::vector<nlohmann::json> offered;
        std::vector<nlohmann::json> expected;
    };
    const std::vector<Case> cases{
        {"active, rollback and fallback", {a, b, c}, {a, b, c}},
        {"a rollback equal to the active version", {a, a_again, c}, {a, c}},
        {"a fallback equal to the active version", {a, nullptr, a}, {a}},
        {"empty slots and values that are no reference", {nullptr, "text", 42, nlohmann::json::array({a}), b}, {b}},
        {"nothing at all", {nullptr, nullptr}, {}},
        {"references without a usable identity read as empty", {no_identity, odd_identity, a}, {no_identity, a}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<nlohmann::json> candidates;
        // Values that are no object are passed over without an error, and an array is not
        // searched: the a inside the array row is not added. The list grows in place, so earlier
        // offers decide what later ones add.
        for (const auto& value : row.offered) add_candidate(candidates, value);
        EXPECT_EQ(candidates, row.expected);
    }
}

}  // namespace
}  // namespace zarnu
