/*
 * Checks what NativeInstaller::status reports for data folders in different states: without
 * records, half set up, installed, damaged, or closed to the user. The tests build real files in
 * temporary directories, then compare a whole status through its JSON or check single fields and
 * error codes. Together they fix an order of precedence: the setup-incomplete marker wins over the
 * records, a bad installation or setup status record raises an error, and a bad launcher store
 * only leaves the launcher build empty. The InstalledStatus tests start from a recorded
 * installation and change one part of it at a time.
 */
#include "app/store/launcher_store.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "candidate_fixture.hpp"
#include "desktop.hpp"
#include "file_layer.hpp"
#include "installed_folder.hpp"
#include "launcher_fixture.hpp"
#include "platform/paths/paths.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Builds the expected answer for a folder where nothing but the root and the incomplete flag is
// known. The other fields keep their defaults, so comparing its JSON with a real status also
// catches a field that was filled in by mistake.
NativeInstallStatus only_root(const fs::path& root, bool incomplete) {
    NativeInstallStatus status;
    status.data_root = root;
    status.incomplete = incomplete;
    return status;
}

TEST(InstallationStatus, AFolderWithoutRecordsIsNeitherInstalledNorUnfinished) {
    TempDir dir;
    EXPECT_EQ(NativeInstaller::status(dir / "not-yet").to_json(), only_root(dir / "not-yet", false).to_json());
    EXPECT_EQ(NativeInstaller::status(dir.path()).to_json(), only_root(dir.path(), false).to_json());
    // The filesystem root is refused with an error, not reported as one more folder without
    // records.
    EXPECT_ZARNU_CODE(NativeInstaller::status("/"), "unsafe_path");
}

// An installation made with administrator rights in a user's folder: the
// user's status, repair and uninstall meet a folder they cannot look into,
// and each says so in one sentence with the error, the path and what to do.
TEST(InstallationStatus, AFolderTheUserCannotLookIntoIsNamedInOneSentence) {
    TempDir dir;
    // The ordinary user needs search permission on the outer folder. Without it the refusal could
    // come from a level above the one this test is about.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path root = testing::user_link_folder(dir.path()) / "Zarnu";
    const DataPaths paths(root);
    // The user creates the root and so owns it, while the native folder below is made by the test
    // process. With mode 0700 on that inner folder, only the inner step fails with error 13.
    ASSERT_EQ(testing::run_as_ordinary_user([&] { fs::create_directory(root); }), 0);
    fs::create_directory(paths.native);
    testing::write_text(paths.installation, "{}");
    fs::permissions(paths.native, fs::perms(0700));
    const std::string sentence = "Cannot reach " + paths.installation.string() +
                                 " (error 13, Permission denied); make it and the folders above it yours and "
                                 "accessible to you (an installation made with administrator rights is repaired or "
                                 "removed with them), then try again";
    // Both calls run under the ordinary user's identity, because a privileged process would pass
    // the 0700 folder without an error. Status and uninstall must give the very same sentence.
    const int status = testing::run_as_ordinary_user([&] {
        for (const auto& run : std::vector<std::function<void()>>{
                 [&] { NativeInstaller::status(root); },
                 [&] { NativeInstaller::uninstall({root, false, std::chrono::milliseconds(0)}, {}); },
             }) {
            try {
                run();
                // Reached only when the call returned normally, which counts as a failure here.
                testing::child_check(false, "nothing thrown");
            } catch (const Error& error) {
                testing::child_check(error.code == "permissions" && error.what() == sentence, error.what());
            }
        }
    });
    EXPECT_EQ(status, 0);
    // The refused uninstall must not have removed the record.
    EXPECT_TRUE(fs::exists(paths.installation));
}

// Both records hold broken JSON, which status reports as an error when it parses them. Getting a
// plain incomplete status therefore shows that the marker is looked at first. The dangling link
// matters because fs::exists follows links and would call it absent: the entry itself has to
// count, whatever it points to.
TEST(InstallationStatus, TheMarkerHidesEverythingElseEvenDamagedRecords) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make_marker;
    };
    const Case cases[] = {
        {"marker file", [](const fs::path& p) { testing::write_text(p, "{}"); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const DataPaths paths(dir.path());
        fs::create_directories(paths.native);
        testing::write_text(paths.installation, "{broken");
        testing::write_text(paths.setup_status, "{broken");
        c.make_marker(paths.setup_incomplete);
        EXPECT_EQ(NativeInstaller::status(dir.path()).to_json(), only_root(dir.path(), true).to_json());
    }
}

// An installed folder with a bootstrap, its records and a Desktop of its own.
class InstalledStatus : public ::testing::Test {
protected:
    // Keep this order: members are initialised from top to bottom, and each path below is derived
    // from one above it. Destruction runs the other way, so the temporary folder goes last.
    TempDir temp;
    testing::DesktopHome home{temp.path()};
    testing::BootstrapLayout installation = testing::make_installation(temp / "data");
    fs::path root = installation.data_root;
    DataPaths paths{root};

    // Runs before each test body, so the folder already counts as installed there. The manifest's
    // build id is what bootstrap_build must return.
    void SetUp() override { testing::record_installation(root, testing::sample_bootstrap_manifest()); }

    // Puts a complete launcher version into the store and returns its reference as JSON. This does
    // not select the version: a test must still write the reference into the state record as
    // candidate or active before status names it.
    json stored_version(const std::string& build_id) const {
        const testing::LauncherPayload payload = testing::launcher_payload(build_id);
        const std::string descriptor =
            testing::launcher_descriptor(build_id, payload, testing::launcher_archive(payload)).dump();
        return testing::store_launcher_version(paths.launcher, build_id, descriptor);
    }
};

TEST_F(InstalledStatus, ReportsTheBuildsShortcutsAndPendingUpdate) {
    NativeInstallStatus status = NativeInstaller::status(root);
    EXPECT_TRUE(status.installed);
    EXPECT_FALSE(status.incomplete);
    EXPECT_EQ(status.bootstrap_build, testing::sample_bootstrap_manifest().at("build_id"));
    // The launcher build goes through three stages in this test: empty without a store, launcher-7
    // while only a candidate exists, then launcher-6 once an active version is recorded. The
    // candidate is still in the record at the end, so active takes precedence over it, even with
    // the lower number.
    EXPECT_EQ(status.launcher_build, "");  // no store at all
    EXPECT_FALSE(status.bootstrap_update_pending);
    EXPECT_TRUE(status.shortcuts.empty());
    EXPECT_FALSE(status.last_operation);

    LauncherStore store(root);
    const json candidate = stored_version("launcher-7");
    testing::edit_record(
        root, [&](LauncherStoreRecord& record) { record.candidate = LauncherVersionReference::from_json(candidate); });
    EXPECT_EQ(NativeInstaller::status(root).launcher_build, "launcher-7");
    const json active = stored_version("launcher-6");
    testing::edit_record(
        root, [&](LauncherStoreRecord& record) { record.active = LauncherVersionReference::from_json(active); });
    EXPECT_EQ(NativeInstaller::status(root).launcher_build, "launcher-6");

    // An empty object is enough to make the update pending.
    testing::write_text(paths.native / "bootstrap-update.json", "{}");
    const fs::path first = NativeInstaller::create_shortcut(root, "", temp / "first.zarnu-launch", "");
    const fs::path second = NativeInstaller::create_shortcut(root, "moon-game", temp / "second.zarnu-launch", "");
    fs::remove(first);  // the user deleted it; the ledger still owns it
    status = NativeInstaller::status(root);
    EXPECT_TRUE(status.bootstrap_update_pending);
    // The comparison includes the order. Here the order of creation and the order of names agree,
    // so the test does not tell which of the two decides.
    EXPECT_EQ(status.shortcuts, (std::vector<fs::path>{first, second}));

    write_status(paths, "repair", "failed", "No space left");
    status = NativeInstaller::status(root);
    ASSERT_TRUE(status.last_operation);
    EXPECT_EQ(status.last_operation->action, "repair");
    EXPECT_EQ(status.last_operation->outcome, "failed");
    EXPECT_EQ(status.last_operation->message, "No space left");
    // A UTC time such as 2026-12-14T17:31:22Z has 20 characters: 10 for the date, 8 for the time,
    // plus T and Z.
    EXPECT_EQ(status.last_operation->finished_at.size(), 20u);
}

TEST_F(InstalledStatus, ARepairThatFailedWithALongNonAsciiMessageIsReportedAsFailed) {
    // An earlier success is on record first. If the failed repair could not be written because of
    // its message, status would still show this install as succeeded, and the test would notice.
    write_status(paths, "install", "succeeded", "");
    std::string message = "Cannot write ";
    while (message.size() < 4000) message += "\xC3\xA9";
    message += "\xFF";
    write_status(paths, "repair", "failed", message);
    const NativeInstallStatus status = NativeInstaller::status(root);
    ASSERT_TRUE(status.last_operation);
    EXPECT_EQ(status.last_operation->action, "repair");
    EXPECT_EQ(status.last_operation->outcome, "failed");
    // The text starts with 13 ASCII bytes followed by two-byte characters, so 2047 bytes hold 13 +
    // 1017 * 2 and end on a whole character. A cut at 2048 would split the next one. The loop
    // stops at 4001 bytes, so the invalid byte FF after it lies far behind the cut.
    EXPECT_EQ(status.last_operation->message, message.substr(0, 2047));
}

TEST_F(InstalledStatus, AnUnreadableStoreLeavesTheLauncherBuildEmpty) {
    struct Case {
        const char* name;
        std::function<void(const DataPaths&)> damage;
    };
    const Case cases[] = {
        {"damaged state record",
         [](const DataPaths& p) { testing::write_text(p.launcher / "installation.json", "{broken"); }},
        {"build id of another type",
         [](const DataPaths& p) {
             // Only the type of one value changes and the file stays valid JSON, so this case gets
             // past the parser. It relies on the candidate that the loop records before calling
             // damage.
             json record = json::parse(testing::read_text(p.launcher / "installation.json"));
             record["candidate"]["build_id"] = 7;
             testing::write_text(p.launcher / "installation.json", record.dump());
         }},
        {"store folder is a file",
         [](const DataPaths& p) {
             fs::remove_all(p.launcher);
             testing::write_text(p.launcher, "not a store");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left behind, including a plain file in place of the
        // folder, before a new store is set up.
        fs::remove_all(paths.launcher);
        LauncherStore store(root);
        const json candidate = stored_version("launcher-7");
        testing::edit_record(root, [&](LauncherStoreRecord& record) {
            record.candidate = LauncherVersionReference::from_json(candidate);
        });
        // Proves that the build was readable before the damage; otherwise an empty result below
        // would mean nothing.
        ASSERT_EQ(NativeInstaller::status(root).launcher_build, "launcher-7");
        c.damage(paths);
        const NativeInstallStatus status = NativeInstaller::status(root);
        // The installation itself still counts, and no error is raised for the store.
        EXPECT_TRUE(status.installed);
        EXPECT_EQ(status.launcher_build, "");
    }
}

TEST_F(InstalledStatus, InstallationRecordMustBeOfItsKind) {
    const std::string where = path_utf8(paths.installation);
    struct Case {
        std::string text;
        std::string message;
    };
    // The five cases share one error code, so only the message separates them. A kind or version
    // that is present but wrong is unsupported, even the string "1" in place of the number; a
    // missing kind or a top-level array is malformed.
    const Case cases[] = {
        {R"({"kind":"zarnu-setup-status","schema_version":1})", "Unsupported installation record " + where},
        {R"({"kind":"zarnu-installation","schema_version":2})", "Unsupported installation record " + where},
        {R"({"kind":"zarnu-installation","schema_version":"1"})", "Unsupported installation record " + where},
        {R"({"schema_version":1})", "Installation record is malformed: " + where},
        {R"([1])", "Installation record is malformed: " + where},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::write_text(paths.installation, c.text);
        EXPECT_ZARNU_ERROR(NativeInstaller::status(root), "unsupported_schema", c.message);
    }
    // Text that is not JSON at all fails earlier, in the parser, and has a code of its own.
    testing::write_text(paths.installation, "{broken");
    EXPECT_ZARNU_CODE(NativeInstaller::status(root), "invalid_json");
}

TEST_F(InstalledStatus, SetupStatusRecordIsCheckedBeforeItIsRead) {
    const std::string malformed = "Setup status record is malformed: " + path_utf8(paths.setup_status);
    const std::string unsupported = "Unsupported setup status record";
    // The four data fields without the outer braces, so that each case can add its own kind,
    // version or padding.
    const std::string fields = R"("action":"install","finished_at":"2026-12-14T17:31:22Z","message":"","outcome":"succeeded")";
    struct Case {
        std::string text;
        std::string code;  // empty when the record is read
        std::string message;
    };
    // An unknown extra field is tolerated. The two cases without a kind show the order of the
    // checks: with version 2 the record is unsupported, and only with version 1 does the absent
    // kind make it malformed.
    const Case cases[] = {
        {"{" + fields + R"(,"kind":"zarnu-setup-status","schema_version":1,"extra":[1]})", "", ""},
        {"{" + fields + R"(,"kind":"zarnu-setup-status","schema_version":2})", "unsupported_schema", unsupported},
        {"{" + fields + R"(,"kind":"zarnu-setup-status","schema_version":"1"})", "unsupported_schema", unsupported},
        {"{" + fields + R"(,"kind":"zarnu-installation","schema_version":1})", "unsupported_schema", unsupported},
        {"{" + fields + R"(,"schema_version":2})", "unsupported_schema", unsupported},
        {"{" + fields + R"(,"schema_version":1})", "unsupported_schema", malformed},
        {R"({"action":"install","finished_at":"x","message":7,"outcome":"succeeded","kind":"zarnu-setup-status",)"
         R"("schema_version":1})",
         "unsupported_schema", malformed},
        {R"(["zarnu-setup-status"])", "unsupported_schema", malformed},
        {"{" + fields + R"(,"kind":"zarnu-setup-status","schema_version":1,"pad":")" + std::string(65536, 'p') +
             "\"}",
         "size_limit", "File exceeds read limit"},
        {"{" + fields + ",", "invalid_json", ""},
    };
    for (const Case& c : cases) {
        // Shortened so that the record with 65536 bytes of padding does not flood the test output.
        SCOPED_TRACE(c.text.substr(0, 160));
        testing::write_text(paths.setup_status, c.text);
        if (c.code.empty()) {
            const NativeInstallStatus status = NativeInstaller::status(root);
            ASSERT_TRUE(status.last_operation);
            EXPECT_EQ(status.last_operation->finished_at, "2026-12-14T17:31:22Z");
            EXPECT_EQ(status.last_operation->outcome, "succeeded");
        } else if (c.message.empty()) {
            // For broken JSON only the code is compared, not the wording.
            EXPECT_ZARNU_CODE(NativeInstaller::status(root), c.code);
        } else {
            EXPECT_ZARNU_ERROR(NativeInstaller::status(root), c.code, c.message);
        }
    }
}

TEST_F(InstalledStatus, ASetupStatusRecordOfExactlyTheLimitIsRead) {
    std::string text = R"({"action":"install","finished_at":"t","kind":"zarnu-setup-status","message":")";
    const std::string tail = R"(","outcome":"succeeded","schema_version":1})";
    // The filler takes up whatever the head and tail leave of 65536 bytes. Its message is far
    // longer than the 2047 bytes kept on writing, so that cut is no limit on reading. The time "t"
    // is accepted as well: its form is not checked.
    text += std::string(65536 - text.size() - tail.size(), 'm') + tail;
    ASSERT_EQ(text.size(), 65536u);
    testing::write_text(paths.setup_status, text);
    EXPECT_TRUE(NativeInstaller::status(root).last_operation);
    // One space before the closing brace gives 65537 bytes of still valid JSON, so size alone can
    // be the reason for the refusal.
    testing::write_text(paths.setup_status, text.substr(0, text.size() - 1) + " }");
    EXPECT_ZARNU_CODE(NativeInstaller::status(root), "size_limit");
}

}  // namespace
}  // namespace zarnu
