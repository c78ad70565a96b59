/*
 * Exercises creating, recording, restoring and removing launch-document shortcuts in a temporary
 * home and data folder. A shortcut made with create_owned_native_shortcut is entered in
 * native/shortcuts.json with its path and SHA-256. Restoring writes recorded files that have
 * vanished, and removal compares digests to tell an untouched document from an edited one. The
 * tests therefore look at both the files and the ledger, since a failure must not leave one
 * changed without the other. Further tests make a second process wait for the ledger lock and kill
 * a creation at one file call after another.
 */
#include "platform/desktop/shortcuts.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "file_layer.hpp"
#include "lock_holders.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/macos_paths.hpp"
#include "test_support.hpp"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The same refusal is expected for a bad HOME, a bad destination and a bad path read from the
// ledger.
const char* const not_normal = "Shortcut paths must be absolute and normalized";

// The members build on each other in declaration order: temp comes first, the home and the
// installation are placed under it, and both shortcuts take their paths from the installation. The
// launcher is the shortcut with an empty game id.
class Shortcuts : public ::testing::Test {
protected:
    TempDir temp;
    DesktopHome home{temp.path()};
    BootstrapLayout installation = make_installation(temp / "data");
    DesktopShortcut launcher{installation.bootstrap, installation.data_root, "", "Zarnu"};
    DesktopShortcut game{installation.bootstrap, installation.data_root, "space-game", "Space Game"};
    fs::path ledger = installation.data_root / "native" / "shortcuts.json";

    // Creates the Desktop as a side effect, because a destination other than the default entry
    // needs an existing parent. A test that wants the Desktop missing must not call this first.
    fs::path desktop_file(const std::string& name) {
        fs::create_directories(home.desktop());
        return home.desktop() / name;
    }
    void write_ledger_text(const std::string& text) { write_text(ledger, text); }
    // The default digest has the length of a real SHA-256 in hex, so the entry is well formed, but
    // it matches none of the files written here.
    static json ledger_entry(const fs::path& path, const std::string& sha256 = std::string(64, 'a')) {
        return {{"path", path.string()}, {"game", ""}, {"name", "Zarnu"}, {"sha256", sha256}};
    }
    // Writes the ledger directly, without going through the recording code, so a test can set up
    // entries that recording would refuse or that have no file behind them.
    void write_ledger_entries(const json& entries) {
        write_ledger_text(json{{"schema_version", 1}, {"kind", "zarnu-shortcuts"}, {"entries", entries}}.dump());
    }
};

TEST_F(Shortcuts, TheDesktopFolderComesFromHome) {
    EXPECT_EQ(native_menu_directory(), home.home() / "Desktop");
    {
        ScopedVariable unset("HOME", std::nullopt);
        EXPECT_ZARNU_ERROR(native_menu_directory(), "user_path", "Cannot locate the user's Desktop");
    }
    {
        ScopedVariable empty("HOME", "");
        EXPECT_ZARNU_ERROR(native_menu_directory(), "user_path", "Cannot locate the user's Desktop");
    }
    // A set but unusable HOME gets a different error from a missing or empty one: the first value
    // is not absolute, the second is not normalized.
    for (const char* value : {"relative/home", "/home/me/../you"}) {
        ScopedVariable odd("HOME", value);
        EXPECT_ZARNU_ERROR(native_menu_directory(), "shortcut_path", not_normal);
    }
    // This path of 8193 characters is absolute and normalized, so it is refused for its length
    // alone.
    ScopedVariable huge("HOME", "/" + std::string(8192, 'h'));
    EXPECT_ZARNU_CODE(native_menu_directory(), "environment_limit");
}

// The file name depends on the data folder and the game id but not on the display name, so a
// shortcut that is given another name keeps its file. Using the digest of the folder's key lets
// several data folders share one Desktop without clashing.
TEST_F(Shortcuts, DefaultEntriesAreNamedAfterTheDataFolderKey) {
    const std::string key_digest = digest(macos_paths::directory_key(installation.data_root), "sha256");
    const fs::path entry = native_menu_entry(installation.data_root, "", "Zarnu");
    EXPECT_EQ(entry, home.desktop() / ("zarnu-" + key_digest + "-launcher.zarnu-launch"));
    EXPECT_EQ(native_menu_entry(installation.data_root, "", "Another Name"), entry);
    EXPECT_EQ(native_menu_entry(installation.data_root, "space-game", "Space"),
              home.desktop() / ("zarnu-" + key_digest + "-game-space-game.zarnu-launch"));
    {
        // Taken from temp, both spellings mean temp / "data", so they must lead to the same entry
        // as the absolute path. The test creates no "x", so the ".." has to work without it.
        ScopedWorkingFolder working(temp.path());
        EXPECT_EQ(native_menu_entry("data", "", "Zarnu"), entry);
        EXPECT_EQ(native_menu_entry("./x/../data/", "", "Zarnu"), entry);
    }
    EXPECT_NE(native_menu_entry(temp / "other-data", "", "Zarnu"), entry);
    // A display name does not pass as a game id.
    EXPECT_ZARNU_CODE(native_menu_entry(installation.data_root, "Space Game", "Space"), "invalid_identity");
    EXPECT_EQ(native_shortcut_extension(), ".zarnu-launch");
}

TEST_F(Shortcuts, UnrecordedShortcutsCreateOnlyTheMissingDesktop) {
    const fs::path entry = native_menu_entry(installation.data_root, "", "Zarnu");
    // The missing Desktop is a precondition: only then does the call below show that it is
    // created, with access for the owner alone.
    ASSERT_FALSE(fs::exists(home.desktop()));
    EXPECT_EQ(create_native_shortcut(launcher, entry).at("created"), true);
    EXPECT_EQ(node_mode(home.desktop()), 0700u);
    EXPECT_EQ(parse_macos_launch_document(read_text(entry)), launcher);
    // This way of creating a shortcut keeps no record, so a later removal would not know about the
    // file.
    EXPECT_FALSE(fs::exists(ledger));

    // Only the default Desktop is created on demand. For another destination a missing parent is
    // an error, and the folder must not appear.
    EXPECT_ZARNU_ERROR(create_native_shortcut(launcher, temp / "missing" / "d.zarnu-launch"), "shortcut_path",
                       "Custom shortcut destinations require an existing parent directory");
    EXPECT_FALSE(fs::exists(temp / "missing"));

    const fs::path links = user_link_folder(temp.path());
    fs::create_directory(temp / "target");
    fs::create_directory_symlink(temp / "target", links / "linked");
    EXPECT_ZARNU_ERROR(create_native_shortcut(launcher, links / "linked" / "d.zarnu-launch"), "unsafe_path",
                       "Shortcut path contains a symbolic link");
    // With the link one level further up, the direct parent is a real folder, so checking just the
    // parent would miss it.
    fs::create_directory(temp / "target" / "deeper");
    EXPECT_ZARNU_ERROR(create_native_shortcut(launcher, links / "linked" / "deeper" / "d.zarnu-launch"),
                       "unsafe_path", "Shortcut path contains a symbolic link");
    write_text(temp / "file", "x");
    EXPECT_ZARNU_ERROR(create_native_shortcut(launcher, temp / "file" / "d.zarnu-launch"), "shortcut_path",
                       "Shortcut paths need existing plain files and directories");
    EXPECT_ZARNU_ERROR(create_native_shortcut(launcher, fs::path("relative.zarnu-launch")), "shortcut_path",
                       not_normal);
}

TEST_F(Shortcuts, TheLedgerRecordsConfirmsAndRemovesShortcuts) {
    // A ledger that does not exist counts as an empty list, not as an error.
    EXPECT_TRUE(owned_native_shortcuts(installation.data_root).empty());
    const fs::path entry = native_menu_entry(installation.data_root, "", "Zarnu");
    const json created = create_owned_native_shortcut(launcher, entry);
    EXPECT_EQ(created, (json{{"schema_version", 1}, {"created", true}, {"path", entry.string()}, {"game_id", ""}}));

    const std::string sha256 = digest(read_text(entry), "sha256");
    const std::string ledger_text = read_text(ledger);
    // Compared as text, so the compact form, the sorted keys and the absence of a final newline
    // are all part of the expected format.
    EXPECT_EQ(ledger_text, "{\"entries\":[{\"game\":\"\",\"name\":\"Zarnu\",\"path\":\"" + entry.string() +
                               "\",\"sha256\":\"" + sha256 + "\"}],\"kind\":\"zarnu-shortcuts\",\"schema_version\":1}");
    EXPECT_EQ(owned_native_shortcuts(installation.data_root),
              (std::vector<OwnedShortcut>{{entry, "", "Zarnu", sha256}}));

    // Recording it again only confirms it.
    const json confirmed = create_owned_native_shortcut(launcher, entry);
    // The file still has the recorded digest, so there is nothing to write and the ledger keeps
    // its exact text.
    EXPECT_EQ(confirmed.at("created"), false);
    EXPECT_EQ(read_text(ledger), ledger_text);

    const fs::path game_entry = native_menu_entry(installation.data_root, "space-game", "Space Game");
    EXPECT_EQ(create_owned_native_shortcut(game, game_entry).at("game_id"), "space-game");
    ASSERT_EQ(owned_native_shortcuts(installation.data_root).size(), 2u);

    const ShortcutRemoval removal = remove_owned_native_shortcuts(installation.data_root);
    // Paths come back in the order they were recorded. Sorted by name, "-game-space-game" would
    // come before "-launcher".
    EXPECT_EQ(removal.removed, (std::vector<fs::path>{entry, game_entry}));
    EXPECT_TRUE(removal.preserved.empty());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(game_entry));
    // Once its entries are dealt with, the ledger is deleted and not left behind as an empty list.
    EXPECT_FALSE(fs::exists(ledger));
}

TEST_F(Shortcuts, EditedShortcutsArePreservedThenForgotten) {
    const fs::path entry = desktop_file("Zarnu.zarnu-launch");
    create_owned_native_shortcut(launcher, entry);
    write_text(entry, "edited by the user");
    const std::string ledger_text = read_text(ledger);
    // Being recorded does not permit overwriting: the content no longer matches the digest, so the
    // call refuses and leaves both the file and its entry alone.
    EXPECT_ZARNU_ERROR(create_owned_native_shortcut(launcher, entry), "already_exists",
                       "Launch-document destination already exists; it was preserved");
    EXPECT_EQ(read_text(ledger), ledger_text);

    // Removal keeps the edited file and reports it as preserved, but drops its entry all the same.
    // From then on the file belongs to the user, and a second removal would not mention it.
    const ShortcutRemoval removal = remove_owned_native_shortcuts(installation.data_root);
    EXPECT_TRUE(removal.removed.empty());
    EXPECT_EQ(removal.preserved, std::vector<fs::path>{entry});
    EXPECT_EQ(read_text(entry), "edited by the user");
    EXPECT_FALSE(fs::exists(ledger));
    EXPECT_TRUE(owned_native_shortcuts(installation.data_root).empty());
}

TEST_F(Shortcuts, MissingShortcutsAreSkippedByRemovalAndRestored) {
    const fs::path first = desktop_file("first.zarnu-launch");
    const fs::path second = desktop_file("second.zarnu-launch");
    create_owned_native_shortcut(launcher, first);
    create_owned_native_shortcut(game, second);
    fs::remove(first);

    // Restoration points the re-created shortcut at the bootstrap it is given.
    BootstrapLayout moved = make_installation(temp / "moved");
    // Only the missing file is written and returned. The second shortcut is still there, so it is
    // left alone and keeps the old bootstrap.
    EXPECT_EQ(restore_owned_native_shortcuts(installation.data_root, moved.bootstrap), std::vector<fs::path>{first});
    DesktopShortcut expected = launcher;
    expected.bootstrap = moved.bootstrap;
    EXPECT_EQ(parse_macos_launch_document(read_text(first)), expected);
    const std::vector<OwnedShortcut> recorded = owned_native_shortcuts(installation.data_root);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].path, first);
    // The new bootstrap changes the document's content, so the digest has to be recorded again.
    // With the old one, a later removal would take the restored file for an edited one.
    EXPECT_EQ(recorded[0].sha256, digest(read_text(first), "sha256"));
    EXPECT_EQ(recorded[1].path, second);
    // With no recorded file missing, a second restoration has nothing to do.
    EXPECT_TRUE(restore_owned_native_shortcuts(installation.data_root, moved.bootstrap).empty());

    // Recording a recorded shortcut that went missing writes it again.
    fs::remove(second);
    EXPECT_EQ(create_owned_native_shortcut(game, second).at("created"), true);
    EXPECT_EQ(parse_macos_launch_document(read_text(second)), game);

    fs::remove(first);
    const ShortcutRemoval removal = remove_owned_native_shortcuts(installation.data_root);
    // A recorded file that is already gone appears in neither list, and it does not keep the
    // ledger from being deleted.
    EXPECT_EQ(removal.removed, std::vector<fs::path>{second});
    EXPECT_TRUE(removal.preserved.empty());
    EXPECT_FALSE(fs::exists(ledger));
}

TEST_F(Shortcuts, RemovalDeletesOnlyLaunchDocuments) {
    // A ledger from elsewhere may name any file; one whose digest matches is
    // still not deleted unless it is a launch document.
    const fs::path document = desktop_file("Zarnu.zarnu-launch");
    create_owned_native_shortcut(launcher, document);
    const fs::path precious = temp / "precious.txt";
    write_text(precious, "user data");
    // The name consists of nothing but the extension. std::filesystem treats such a name as having
    // no extension at all, and removal has to keep the file.
    const fs::path named_like = temp / ".zarnu-launch";
    write_text(named_like, "hidden");
    // The first three digests match their files, so a digest comparison alone would delete all
    // three. The last entry has no file and ends up in neither list.
    json entries = json::array({ledger_entry(document, digest(read_text(document), "sha256")),
                                ledger_entry(precious, digest("user data", "sha256")),
                                ledger_entry(named_like, digest("hidden", "sha256")),
                                ledger_entry(temp / "gone.txt")});
    write_ledger_entries(entries);

    const ShortcutRemoval removal = remove_owned_native_shortcuts(installation.data_root);
    EXPECT_EQ(removal.removed, std::vector<fs::path>{document});
    EXPECT_EQ(removal.preserved, (std::vector<fs::path>{precious, named_like}));
    EXPECT_EQ(read_text(precious), "user data");
    EXPECT_EQ(read_text(named_like), "hidden");
    EXPECT_FALSE(fs::exists(ledger));
}

TEST_F(Shortcuts, RemovalWithoutANativeFolderTouchesNothing) {
    fs::create_directory(temp / "bare");
    const ShortcutRemoval removal = remove_owned_native_shortcuts(temp / "bare");
    EXPECT_TRUE(removal.removed.empty());
    EXPECT_TRUE(removal.preserved.empty());
    // With nothing recorded there is nothing to remove, and the missing folder must not be created
    // along the way.
    EXPECT_FALSE(fs::exists(temp / "bare" / "native"));
}

TEST_F(Shortcuts, AtMost128ShortcutsAreRecorded) {
    json entries = json::array();
    for (int index = 0; index < 128; ++index)
        entries.push_back(ledger_entry(desktop_file("n" + std::to_string(index) + ".zarnu-launch")));
    // None of the 128 files exists. The ledger is still valid, since reading it does not require
    // its shortcuts to be present.
    write_ledger_entries(entries);

    EXPECT_ZARNU_ERROR(create_owned_native_shortcut(launcher, desktop_file("new.zarnu-launch")), "size_limit",
                       "Too many recorded shortcuts");
    // The limit has to be checked before the document is written, or a file without a record would
    // stay on the Desktop.
    EXPECT_FALSE(fs::exists(desktop_file("new.zarnu-launch")));

    // A path that is already recorded does not count as a 129th. Its file is missing, so it is
    // written, and entry 5 gets the new digest in place while its neighbour keeps the old one.
    const fs::path recorded = desktop_file("n5.zarnu-launch");
    EXPECT_EQ(create_owned_native_shortcut(launcher, recorded).at("created"), true);
    const std::vector<OwnedShortcut> after = owned_native_shortcuts(installation.data_root);
    ASSERT_EQ(after.size(), 128u);
    EXPECT_EQ(after[5].path, recorded);
    EXPECT_EQ(after[5].sha256, digest(read_text(recorded), "sha256"));
    EXPECT_EQ(after[6].sha256, std::string(64, 'a'));
}

TEST_F(Shortcuts, MalformedLedgersAreRefused) {
    const std::string malformed = "Shortcut list is malformed: " + ledger.string();
    const std::string unsupported = "Unsupported shortcut list " + ledger.string();
    const json entry = ledger_entry(temp / "a.zarnu-launch");
    json too_many = json::array();
    // One more than the 128 entries a ledger may hold.
    for (int index = 0; index < 129; ++index) too_many.push_back(entry);
    json without_sha = entry;
    without_sha.erase("sha256");
    json numeric_name = entry;
    numeric_name["name"] = 7;
    // The version is passed as JSON so that a case can give the text "1" where a number is
    // expected.
    auto document = [](const json& version, const json& kind, const json& entries) {
        return json{{"schema_version", version}, {"kind", kind}, {"entries", entries}}.dump();
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // A missing member makes the list malformed, while one with a wrong value or type makes it
    // unsupported. Order matters when both occur: without schema_version the list is malformed
    // even if its kind is wrong too, and with version 2 it is unsupported even though kind is
    // missing. A bad entry inside a good list is malformed.
    const Case cases[] = {
        {document(1, "zarnu-shortcuts", too_many), unsupported},
        {document(2, "zarnu-shortcuts", json::array()), unsupported},
        {document("1", "zarnu-shortcuts", json::array()), unsupported},
        {document(1, "zarnu-other", json::array()), unsupported},
        {document(1, "zarnu-shortcuts", json::object()), unsupported},
        // The first member that disqualifies decides.
        {json{{"kind", "zarnu-other"}, {"entries", json::array()}}.dump(), malformed},
        {json{{"schema_version", 2}, {"entries", json::array()}}.dump(), unsupported},
        {json{{"schema_version", 1}, {"kind", "zarnu-shortcuts"}}.dump(), malformed},
        {document(1, "zarnu-shortcuts", json::array({without_sha})), malformed},
        {document(1, "zarnu-shortcuts", json::array({numeric_name})), malformed},
        {document(1, "zarnu-shortcuts", json::array({"a.zarnu-launch"})), malformed},
        {"[]", malformed},
        {"{\"schema_version\":1,", malformed},
        {"{\"schema_version\":1,\"schema_version\":1}", malformed},
    };
    for (const Case& entry_case : cases) {
        SCOPED_TRACE(entry_case.text.substr(0, 120));
        write_ledger_text(entry_case.text);
        EXPECT_ZARNU_ERROR(owned_native_shortcuts(installation.data_root), "shortcut_ledger", entry_case.message);
        EXPECT_ZARNU_ERROR(remove_owned_native_shortcuts(installation.data_root), "shortcut_ledger",
                           entry_case.message);
        // Neither reading nor removal may rewrite or delete a ledger it cannot understand, since
        // that would lose the record of the files it names.
        EXPECT_EQ(read_text(ledger), entry_case.text);
    }

    json relative = entry;
    // The entry has all its members with the right types, so only the path rule can refuse it, and
    // it does so with its own code.
    relative["path"] = "Desktop/a.zarnu-launch";
    write_ledger_entries(json::array({relative}));
    EXPECT_ZARNU_ERROR(owned_native_shortcuts(installation.data_root), "shortcut_path", not_normal);
    // One byte over 256 KiB. Blanks alone are not valid JSON either, so the size_limit code shows
    // that the size is checked before parsing.
    write_ledger_text(std::string(262145, ' '));
    EXPECT_ZARNU_CODE(owned_native_shortcuts(installation.data_root), "size_limit");
    fs::remove(ledger);
    // The link's target does not exist. The ledger must still be refused, not taken for a missing
    // one, which would read as an empty list.
    fs::create_symlink(temp / "elsewhere.json", ledger);
    EXPECT_ZARNU_CODE(owned_native_shortcuts(installation.data_root), "unsafe_path");
}

TEST_F(Shortcuts, RecordedFilesAreReadWithinTheirBound) {
    const fs::path entry = desktop_file("Zarnu.zarnu-launch");
    create_owned_native_shortcut(launcher, entry);
    const std::string ledger_text = read_text(ledger);
    // One byte over 64 KiB. Such a file is not treated as merely edited and preserved: the whole
    // call fails, and both the file and its ledger entry stay.
    write_text(entry, std::string(65537, 'x'));
    EXPECT_ZARNU_ERROR(remove_owned_native_shortcuts(installation.data_root), "size_limit", "File exceeds read limit");
    EXPECT_ZARNU_ERROR(create_owned_native_shortcut(launcher, entry), "size_limit", "File exceeds read limit");
    EXPECT_EQ(read_text(ledger), ledger_text);
    EXPECT_TRUE(fs::exists(entry));
}

TEST_F(Shortcuts, RecordingNeedsACompleteInstallationAndAPlaceOutsideIt) {
    // The rule covers the whole tree, so a place in a subfolder is refused just like one directly
    // in the data folder.
    EXPECT_ZARNU_ERROR(create_owned_native_shortcut(launcher, installation.data_root / "userdata" / "z.zarnu-launch"),
                       "shortcut_path", "Shortcuts must be outside the data folder");
    EXPECT_ZARNU_ERROR(create_owned_native_shortcut(launcher, installation.data_root / "z.zarnu-launch"),
                       "shortcut_path", "Shortcuts must be outside the data folder");
    // The marker makes the installation count as incomplete. The destination is a valid one this
    // time, so the marker alone causes the refusal, and neither a document nor a ledger may be
    // left.
    write_text(installation.data_root / ".zarnu-setup-incomplete", "");
    EXPECT_ZARNU_CODE(create_owned_native_shortcut(launcher, desktop_file("Zarnu.zarnu-launch")),
                      "native_install_incomplete");
    EXPECT_FALSE(fs::exists(desktop_file("Zarnu.zarnu-launch")));
    EXPECT_FALSE(fs::exists(ledger));
}

TEST_F(Shortcuts, RecordingWaitsForTheLedgerLock) {
    const fs::path lock_path = installation.data_root / "native" / "shortcuts.lock";
    LockHolder holder(take_file_lock(lock_path, LockMode::exclusive));
    ASSERT_EQ(holder.outcome(), "");

    const fs::path entry = desktop_file("Zarnu.zarnu-launch");
    // A separate process does the recording, so this one stays free to watch it wait and then to
    // release the lock.
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        try {
            create_owned_native_shortcut(launcher, entry);
        } catch (...) {
            // The child leaves by _exit on both paths. A normal return would run the remaining
            // tests a second time and the fixture's destructors, on folders the parent still uses.
            _exit(1);
        }
        _exit(0);
    }
    // Gives the writer time to reach the lock. With WNOHANG, waitpid returns 0 while the child is
    // still running. A writer that ignored the lock and finished would give its pid instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writer did not wait for the lock";
    EXPECT_FALSE(fs::exists(ledger));

    holder.release();
    // Waits without a time limit, so a writer that never gets the released lock would hang the
    // test here. Exit code 0 means the recording did not throw.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(owned_native_shortcuts(installation.data_root).size(), 1u);
}

// A crash loop: slow, and labelled so a developer can leave it out.
class ShortcutWriteCrashes : public Shortcuts {};

// Whatever call of a shortcut's creation is the last, the temporaries it
// left outside the data folder (beside the document on the Desktop, the
// opener and the desktop entry) are gone once a later install or repair has
// written the same shortcut. Nothing else of the user's goes with them.
TEST_F(ShortcutWriteCrashes, LaterRunsTakeUpTheTemporariesOfAKilledShortcutWrite) {
    const fs::path entry = native_menu_entry(installation.data_root, "", "Zarnu");
    // Has the form of a temporary, a document name followed by 32 hex digits and ".tmp", but for a
    // document this test never creates. Cleaning up must therefore go by the shortcut's own name
    // and not by the suffix alone.
    const fs::path own = desktop_file("notes.zarnu-launch.0123456789abcdef0123456789abcdef.tmp");
    // The temporaries of file writes; the ones of the folders made on the way
    // are named ".zarnu-<hex>.tmp".
    const auto leftovers = [&] {
        std::vector<std::string> found;
        for (const fs::path& folder : {home.home(), home.data_home()}) {
            if (!fs::exists(folder)) continue;
            for (const auto& item : fs::recursive_directory_iterator(folder)) {
                const std::string name = item.path().filename().string();
                if (name.ends_with(".tmp") && !name.starts_with(".zarnu-") && item.path() != own)
                    found.push_back(item.path());
            }
        }
        return found;
    };
    // The steps of a file's write outside the data folder.
    const auto outside_data = [&](const host::RecordedCall& call) {
        const fs::path file = call.files.front();
        const std::string name = file.filename().string();
        const bool step = call.call == host::FileCall::create || call.call == host::FileCall::write ||
                          call.call == host::FileCall::flush || call.call == host::FileCall::rename ||
                          call.call == host::FileCall::link || call.call == host::FileCall::unlink;
        return step && file.string().starts_with(temp.path().string() + "/") &&
               !file.string().starts_with(installation.data_root.string()) && name.ends_with(".tmp") &&
               !name.starts_with(".zarnu-");
    };
    const auto calls = crash_at_every_call(
        [&] {
            // The opener and the desktop entry are kept under this folder, so removing it makes
            // every run write them again along with the document.
            fs::remove_all(home.data_home());
            fs::remove(entry);
            fs::remove(ledger);
            // Made afresh in every run, so that every run makes the same calls.
            fs::remove(installation.data_root / "native" / "shortcuts.lock");
            write_text(own, "a user's own file");
        },
        [&] { create_owned_native_shortcut(launcher, entry); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " " + call.files.front());
            // An install after the kill, then a repair, as the installer runs them.
            try {
                create_owned_native_shortcut(launcher, entry);
            } catch (const Error& error) {
                // A document the kill left unrecorded is preserved.
                EXPECT_EQ(error.code, "already_exists");
            }
            // Runs even when the creation above was refused. The check that follows is about the
            // two calls together, whichever of them removed the temporaries.
            restore_owned_native_shortcuts(installation.data_root, installation.bootstrap);
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
            EXPECT_EQ(read_text(own), "a user's own file");
        },
        outside_data);
    // The loop killed writes in every folder outside the data folder.
    for (const fs::path& file : {entry, home.data_home() / "zarnu" / "zarnu-launch-opener",
                                 home.data_home() / "applications" / "zarnu-launch-document.desktop"}) {
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const host::RecordedCall& call) {
            return call.call == host::FileCall::create && call.files.front().starts_with(file.string() + ".");
        })) << file;
    }
}

TEST_F(Shortcuts, LinuxDesktopEntriesAreRefusedOnThisBuild) {
    const char* const entries = "Linux desktop entries require a Linux native build";
    const char* const menus = "Application menu creation requires Linux";
    EXPECT_ZARNU_ERROR(linux_desktop_entry(launcher), "unsupported_platform", entries);
    const fs::path destination = temp / "zarnu.desktop";
    EXPECT_ZARNU_ERROR(create_linux_desktop_entry(launcher, destination), "unsupported_platform", entries);
    // The refusal has to come before any file is written.
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_ZARNU_ERROR(linux_menu_directory("/home/me", ""), "unsupported_platform", menus);
    EXPECT_ZARNU_ERROR(linux_menu_directory(), "unsupported_platform", menus);
    EXPECT_ZARNU_ERROR(linux_menu_entry(installation.data_root, "space-game"), "unsupported_platform", menus);
    // Arguments are checked before the platform: an empty data folder or a bad game id gets its
    // own error here, while the valid arguments above get as far as unsupported_platform.
    EXPECT_ZARNU_ERROR(linux_menu_entry("", ""), "shortcut_path", "Application menu entry needs its selected profile");
    EXPECT_ZARNU_CODE(linux_menu_entry(installation.data_root, "Bad Id"), "invalid_identity");
}

}  // namespace
}  // namespace zarnu::testing
