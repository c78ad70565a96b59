/*
 * Exercises the code that decides whether a data folder may be used and that creates and removes
 * its desktop shortcuts. The first tests cover the parts: marker files that show an unfinished
 * setup or package, the normalising of a requested folder, path containment, the default folder
 * and the time text. The InstallerShortcuts tests then run NativeInstaller on an installation
 * built in a temporary folder, where the installation record, the bootstrap manifest and the
 * ledger of owned shortcuts decide what happens. Checks that change the process root or depend on
 * a special working folder run in a child process.
 */
#include "app/data_folder/native_install.hpp"

#include <unistd.h>

#include <ctime>
#include <regex>

#include "app/data_folder/brand.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "desktop.hpp"
#include "domain/crypto.hpp"
#include "file_layer.hpp"
#include "installed_folder.hpp"
#include "platform/desktop/macos_launch_document.hpp"
#include "platform/files/macos_paths.hpp"
#include "platform/paths/paths.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::TempDir;

const char* const unfinished_package = "This image belongs to an unfinished package; it cannot start";

// The sentence names the folder, so comparing it also proves in which folder the marker was found.
std::string setup_message(const fs::path& folder) {
    return "Zarnu setup did not finish in " + folder.string() + ". Run the Zarnu installer again to repair it.";
}

// What counts is that a directory entry with this name exists, not its type or content. A missing
// data folder has no such entry and passes.
TEST(RequireCompleteNativeInstall, AnyEntryNamedLikeTheMarkerRefusesTheFolder) {
    TempDir dir;
    EXPECT_NO_THROW(require_complete_native_install(dir.path()));
    EXPECT_NO_THROW(require_complete_native_install(dir / "missing"));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // The dangling link is the telling case: a check that follows links would find nothing at its
    // target and let the folder through.
    const Case cases[] = {
        {"empty file", [](const fs::path& p) { testing::write_text(p, ""); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, because the entry made by the previous one would still
        // occupy the name.
        TempDir data;
        c.make(data / ".zarnu-setup-incomplete");
        // Caught by hand because the next steps are compared too, besides the code and the
        // sentence.
        try {
            require_complete_native_install(data.path());
            ADD_FAILURE() << "nothing thrown";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "native_install_incomplete");
            EXPECT_EQ(std::string(error.what()), setup_message(data.path()));
            EXPECT_EQ(error.next_steps, std::vector<std::string>{"Run the Zarnu installer and choose Repair"});
        }
    }
}

TEST(RequireCompleteNativeInstallImage, LooksInEveryFolderAboveTheImageNearestFirst) {
    TempDir dir;
    fs::path a = dir / "a";
    fs::path bin = a / "b" / "bin";
    fs::create_directories(bin);
    fs::path image = bin / "tool";
    // The image file is never created; the check looks at the folders above it and does not need
    // the image to exist.
    EXPECT_NO_THROW(require_complete_native_install_image(image));

    // This marker lies two folders above the image's own folder and stays in place for the rest of
    // the test.
    testing::write_text(a / ".zarnu-setup-incomplete", "");
    EXPECT_ZARNU_ERROR(require_complete_native_install_image(image), "native_install_incomplete", setup_message(a));

    for (const char* marker : {".zarnu-native-bundle-incomplete.json", ".zarnu-initial-package-incomplete.json",
                               ".zarnu-launcher-package-incomplete.json"}) {
        SCOPED_TRACE(marker);
        // The setup marker in "a" is still there, so getting the package sentence instead of the
        // setup one proves that the nearer folder wins.
        testing::write_text(bin / marker, "{}");
        try {
            require_complete_native_install_image(image);
            ADD_FAILURE() << "nothing thrown";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "native_install_incomplete");
            EXPECT_EQ(std::string(error.what()), unfinished_package);
            EXPECT_TRUE(error.next_steps.empty());
        }
        // Removed so that the next marker is tested alone; otherwise a marker name that is not
        // recognised could hide behind this one.
        fs::remove(bin / marker);
    }

    // In one folder the setup marker is looked at first.
    testing::write_text(bin / ".zarnu-launcher-package-incomplete.json", "");
    testing::write_text(bin / ".zarnu-setup-incomplete", "");
    EXPECT_ZARNU_ERROR(require_complete_native_install_image(image), "native_install_incomplete", setup_message(bin));
}

TEST(RequireCompleteNativeInstallImage, NeverLooksAtTheRoot) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    testing::write_text(dir / ".zarnu-setup-incomplete", "");
    // The test's folder becomes the child's root, so the real root stays untouched.
    int status = testing::run_in_child([&] {
        // chroot() does not move the working directory, so chdir("/") is needed to bring it inside
        // the new root. A process cannot simply undo this change, which is why it happens in a
        // child.
        testing::child_check(::chroot(dir.path().c_str()) == 0 && ::chdir("/") == 0, "chroot");
        // The only marker is in the new root itself and /bin has none, so returning without an
        // error shows that the root is skipped.
        require_complete_native_install_image("/bin/tool");
        // The counterpart: with a marker in /bin the same call must fail. Without this step, a
        // check that examined nothing at all would pass the test as well.
        testing::write_text("/bin/.zarnu-setup-incomplete", "");
        try {
            require_complete_native_install_image("/bin/tool");
            testing::child_check(false, "the image's own folder was not examined");
        } catch (const Error& error) {
            testing::child_check(error.what() == setup_message("/bin"), error.what());
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(RequireCompleteNativeInstallImage, StopsARelativePathAtItsFirstComponent) {
    TempDir dir;
    fs::create_directories(dir / "pkg" / "bin");
    testing::write_text(dir / ".zarnu-native-bundle-incomplete.json", "");
    int status = testing::run_in_child([&] {
        // The working folder belongs to the whole process, so it is changed in the child and the
        // parent keeps its own.
        testing::child_check(::chdir(dir.path().c_str()) == 0, "chdir");
        // The working folder holds a marker but is not part of the relative path.
        require_complete_native_install_image("pkg/bin/tool");
        // "pkg" is the first component and so the last folder that is examined. A marker there
        // must still be found.
        testing::write_text("pkg/.zarnu-launcher-package-incomplete.json", "");
        try {
            require_complete_native_install_image("pkg/bin/tool");
            testing::child_check(false, "the first component was not examined");
        } catch (const Error& error) {
            // unfinished_package is a char pointer; the conversion to std::string makes this
            // compare the text and not two addresses.
            testing::child_check(error.what() == std::string(unfinished_package), error.what());
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(RequireCompleteNativeInstallImage, RefusesImagesMoreThan256FoldersDeep) {
    fs::path deep = "/";
    // The image directly below these 256 folders passes, and one more "d" makes 257 and is
    // refused. None of the folders exist, so the limit depends on the path alone.
    for (int i = 0; i < 256; ++i) deep /= "d";
    EXPECT_NO_THROW(require_complete_native_install_image(deep / "tool"));
    EXPECT_ZARNU_ERROR(require_complete_native_install_image(deep / "d" / "tool"), "unsafe_path",
                       "Native image path is too deep");
}

// Relative requests are resolved against the working folder and "." and ".." are folded away. The
// result need not exist and may even be a plain file, but a symbolic link is refused with the path
// it points to.
TEST(DataFolder, RequestsBecomeAbsoluteAndNormalOrAreRefused) {
    TempDir dir;
    fs::create_directories(dir / "cwd" / "b");
    fs::create_directory(dir / "target");
    fs::create_symlink(dir / "target", dir / "link");
    testing::write_text(dir / "plain-file", "x");
    const fs::path work = dir / "cwd";
    testing::ScopedWorkingFolder working(work);

    // The sentence is also expected for requests that end in a slash or in "/.": a normalised path
    // of that form has an empty file name, just as "/" does.
    const std::string root_message = "The data folder cannot be a filesystem root";
    const std::string choose = "Choose a data folder";
    // Exactly 4096 bytes of text pass the length rule.
    const std::string longest = "/" + std::string(4095, 'n');
    struct Case {
        // Kept as std::string because one request contains a zero byte. It is built with an
        // explicit length of 5; a char pointer would end the text after "da".
        std::string request;
        fs::path result;      // empty when refused
        std::string message;  // the refusal's sentence
    };
    const Case cases[] = {
        {"data", work / "data", ""},
        {"a/../b", work / "b", ""},
        {"./x/./y", work / "x" / "y", ""},
        {(dir / "missing" / "deeper").string(), dir / "missing" / "deeper", ""},
        {(dir / "plain-file").string(), dir / "plain-file", ""},
        {(dir / "target" / ".." / "target").string(), dir / "target", ""},
        {longest + "n", "", choose},
        {"", "", choose},
        {std::string("da\0ta", 5), "", choose},
        {"/", "", root_message},
        {"//", "", root_message},
        {"/Users/a/Data/", "", root_message},
        {"data/.", "", root_message},
        {(dir / "link").string(), "",
         "The data folder cannot be a symbolic link: " + (dir / "link").string() + " points to " +
             (dir / "target").string() + "; choose the folder it points to instead, then try again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // An empty expected path selects the refusal branch, so a case has either a result or a
        // message.
        if (c.result.empty()) {
            EXPECT_ZARNU_ERROR(data_folder(fs::path(c.request)), "unsafe_path", c.message);
        } else {
            EXPECT_EQ(data_folder(fs::path(c.request)), c.result);
        }
    }
    // 4096 bytes pass the length rule and reach the file system, whose own
    // refusal of so long a name is passed on as it is.
    EXPECT_THROW(data_folder(fs::path(longest)), fs::filesystem_error);
}

// None of these paths has to exist. A path is within itself, and whole components are compared:
// "/xy" is not in "/x" although the text begins the same. "/x/..b" is an ordinary name that starts
// with dots, while "/x/../y" is folded to "/y" and lies outside.
TEST(Within, ComparesThePathTextAlone) {
    struct Case {
        const char* path;
        const char* base;
        bool inside;
    };
    const Case cases[] = {
        {"/x/data", "/x", true},  {"/x", "/x/data", false},  {"/x/data", "/x/data", true},
        {"rel", "/x", false},     {"/x/..b", "/x", true},    {"/x/../y", "/x", false},
        {"/xy", "/x", false},     {"/x/data/a", "/x/data", true}, {"/x/data", "rel", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " within " + c.base);
        EXPECT_EQ(within(c.path, c.base), c.inside);
    }
}

TEST(DefaultInstallFolder, ABrandInstallsBesideTheUnbrandedProduct) {
    TempDir dir;
    testing::ScopedVariable home("HOME", (dir / "home").string());
    const fs::path base = dir / "home" / "Library" / "Application Support";
    EXPECT_EQ(default_install_folder(std::nullopt), base / "Zarnu");
    // The folder takes the display name with its space, "Blue Harbor", and not the hyphenated
    // second field.
    EXPECT_EQ(default_install_folder(Brand{"Blue Harbor", "blue-harbor", "Harbor Games", false}), base / "Blue Harbor");
    // A relative HOME gives no fixed place for the folder, so it is refused instead of being
    // resolved against the working folder.
    testing::ScopedVariable relative("HOME", "home");
    EXPECT_ZARNU_CODE(default_install_folder(std::nullopt), "user_path");
}

TEST(UtcNow, IsTheCurrentSecondAsUtcText) {
    // The clock is read before and after the call, so the returned second must lie between the two
    // readings even if a second passes in the middle.
    const std::time_t before = std::time(nullptr);
    const std::string text = utc_now();
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(std::regex_match(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"))) << text;
    std::tm parts{};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr);
    // timegm() reads the fields as UTC. mktime() would take them as local time and shift the
    // result by the offset of the machine's time zone.
    const std::time_t read_back = timegm(&parts);
    EXPECT_GE(read_back, before);
    EXPECT_LE(read_back, after);
}

// An installed data folder with its bootstrap, the launch-document helper and
// the records of the installer, HOME pointing into the test's folder.
class InstallerShortcuts : public ::testing::Test {
protected:
    // Members are built in the order of declaration: the home folder and the installation are
    // placed inside temp, and root is taken from the installation. Moving temp below them would
    // use it before it exists.
    TempDir temp;
    testing::DesktopHome home{temp.path()};
    testing::BootstrapLayout installation = testing::make_installation(temp / "data");
    fs::path root = installation.data_root;
    std::string key_digest;

    // Writes the installation record and the bootstrap manifest, without which create_shortcut()
    // refuses the folder. The digest is taken of the folder's directory key; it makes the default
    // shortcut names differ between data folders.
    void SetUp() override {
        testing::record_installation(root, testing::sample_bootstrap_manifest());
        key_digest = digest(macos_paths::directory_key(root), "sha256");
    }
    // Rebuilds the expected default name from its parts: a suffix of "-launcher" gives "zarnu-",
    // the digest, "-launcher" and the extension.
    fs::path desktop_entry(const std::string& suffix) const {
        return home.desktop() / ("zarnu-" + key_digest + suffix + ".zarnu-launch");
    }
    static DesktopShortcut document_at(const fs::path& path) {
        return parse_macos_launch_document(testing::read_text(path));
    }
    // The paths in ledger order. The tests compare whole vectors, so they check the order and the
    // number of the entries as well.
    std::vector<fs::path> ledger_paths() const {
        std::vector<fs::path> paths;
        for (const OwnedShortcut& entry : owned_native_shortcuts(root)) paths.push_back(entry.path);
        return paths;
    }
};

TEST_F(InstallerShortcuts, DefaultEntriesGoToTheDesktopWithTheDefaultNames) {
    struct Case {
        std::string game;
        std::string name;
        std::string suffix;
        std::string display;
    };
    // An empty game ID means the launcher. An empty name falls back to the product name for the
    // launcher and to the game ID for a game; a given name changes only the displayed text, never
    // the file name.
    const Case cases[] = {
        {"", "", "-launcher", "Zarnu"},
        {"space-game", "", "-game-space-game", "space-game"},
        {"moon-game", "Moon Game", "-game-moon-game", "Moon Game"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix + " " + c.display);
        const fs::path made = NativeInstaller::create_shortcut(root, c.game, "", c.name);
        EXPECT_EQ(made, desktop_entry(c.suffix));
        EXPECT_EQ(document_at(made), (DesktopShortcut{installation.bootstrap, root, c.game, c.display}));
    }
    // The ledger keeps the order in which the shortcuts were created.
    EXPECT_EQ(ledger_paths(), (std::vector<fs::path>{desktop_entry("-launcher"), desktop_entry("-game-space-game"),
                                                     desktop_entry("-game-moon-game")}));
}

TEST_F(InstallerShortcuts, TheProductNameOfABrandNamesTheLauncherShortcut) {
    set_product_name("Blue Harbor");
    const fs::path made = NativeInstaller::create_shortcut(root, "", "", "");
    // The product name is not part of the fixture and would carry over to later tests, which
    // expect "Zarnu". It is put back before the check, so a failed comparison cannot leave it
    // changed.
    set_product_name("Zarnu");
    EXPECT_EQ(document_at(made).name, "Blue Harbor");
}

TEST_F(InstallerShortcuts, GivenPathsAreTakenFromTheWorkingFolderAndKeptOutsideTheData) {
    fs::create_directories(temp / "cwd" / "b");
    testing::ScopedWorkingFolder working(temp / "cwd");
    EXPECT_EQ(NativeInstaller::create_shortcut(root, "", "mine.zarnu-launch", ""), temp / "cwd" / "mine.zarnu-launch");
    // No folder "a" exists below the working folder, so this works only if ".." is folded in the
    // text before the file system sees the path.
    EXPECT_EQ(NativeInstaller::create_shortcut(root, "space-game", "a/../b/game.zarnu-launch", ""),
              temp / "cwd" / "b" / "game.zarnu-launch");
    EXPECT_EQ(document_at(temp / "cwd" / "b" / "game.zarnu-launch").game_id, "space-game");
    // A relative data folder names the same installation.
    EXPECT_EQ(NativeInstaller::create_shortcut("../cwd/../data", "", "other.zarnu-launch", ""),
              temp / "cwd" / "other.zarnu-launch");
    EXPECT_EQ(document_at(temp / "cwd" / "other.zarnu-launch").data_root, root);

    EXPECT_ZARNU_ERROR(NativeInstaller::create_shortcut(root, "", root / "native" / "in.zarnu-launch", ""),
                       "shortcut_path", "Shortcuts must be outside the data folder");
    // From cwd this leads to the data folder, so the rule has to be applied to the resolved path
    // and not to the text as given.
    EXPECT_ZARNU_ERROR(NativeInstaller::create_shortcut(root, "", "../data/inside.zarnu-launch", ""), "shortcut_path",
                       "Shortcuts must be outside the data folder");
    EXPECT_FALSE(fs::exists(root / "inside.zarnu-launch"));
    // Three shortcuts were created; the two refused ones must not have left a ledger entry.
    EXPECT_EQ(ledger_paths().size(), 3u);
}

TEST_F(InstallerShortcuts, AFolderWithoutTheInstallationRecordIsNotInstalled) {
    // Settings and user data remain in the folder, but only the installation record makes it count
    // as installed.
    fs::remove(root / "native" / "installation.json");
    testing::write_text(root / "settings.json", "{}");
    fs::create_directory(root / "userdata");
    testing::ScopedWorkingFolder working(temp.path());
    const std::string message = "Zarnu is not installed in " + root.string();
    // The request is relative, yet the sentence names the absolute folder, so the path is resolved
    // before the record is looked for.
    EXPECT_ZARNU_ERROR(NativeInstaller::create_shortcut("data", "", "", ""), "not_installed", message);
    EXPECT_ZARNU_ERROR(NativeInstaller::remove_shortcuts("./data"), "not_installed", message);
    // A refused request must leave no trace, not even a desktop folder created on the way.
    EXPECT_FALSE(fs::exists(home.desktop()));
    // The folder rules come first: the root is refused as a path before anyone asks whether
    // something is installed there.
    EXPECT_ZARNU_ERROR(NativeInstaller::remove_shortcuts("/"), "unsafe_path",
                       "The data folder cannot be a filesystem root");
}

TEST_F(InstallerShortcuts, AnUnfinishedSetupRefusesNewShortcuts) {
    testing::write_text(root / ".zarnu-setup-incomplete", "{}");
    EXPECT_ZARNU_CODE(NativeInstaller::create_shortcut(root, "", "", ""), "native_install_incomplete");
    EXPECT_TRUE(ledger_paths().empty());
}

TEST_F(InstallerShortcuts, ShortcutsStartTheBootstrapsWindowEntryWhenItNamesOne) {
    // A manifest whose executable is the helper and whose window entry is the
    // stable bootstrap: only the window entry makes a shortcut the desktop can open.
    json manifest = testing::sample_bootstrap_manifest();
    manifest["executable"] = "bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut";
    testing::record_installation(root, manifest);
    // Without a window entry the lookup falls back to "executable", here the helper. Creating a
    // shortcut to it is then refused, so the lookup alone does not promise a usable program.
    EXPECT_EQ(shortcut_bootstrap(DataPaths(root)), installation.helper);
    EXPECT_ZARNU_CODE(NativeInstaller::create_shortcut(root, "", "", ""), "shortcut_bootstrap");

    manifest["gui_executable"] = "bin/zarnu-bootstrap";
    testing::record_installation(root, manifest);
    EXPECT_EQ(shortcut_bootstrap(DataPaths(root)), installation.bootstrap);
    EXPECT_EQ(document_at(NativeInstaller::create_shortcut(root, "", "", "")).bootstrap, installation.bootstrap);

    // Both entries lead out of the bootstrap folder, one by climbing and one by being absolute,
    // and both must be refused before a shortcut is written.
    for (const char* entry : {"../outside", "/bin/sh"}) {
        SCOPED_TRACE(entry);
        manifest["gui_executable"] = entry;
        testing::record_installation(root, manifest);
        EXPECT_ZARNU_CODE(NativeInstaller::create_shortcut(root, "space-game", "", ""), "unsafe_path");
    }
    // A value of the wrong type surfaces as the JSON library's own exception and not as an Error
    // with a code, so callers have to expect both.
    manifest["gui_executable"] = 7;
    testing::record_installation(root, manifest);
    EXPECT_THROW(NativeInstaller::create_shortcut(root, "space-game", "", ""), json::type_error);

    // A link on the way to the bootstrap is refused, so a shortcut never starts what it points at.
    manifest = testing::sample_bootstrap_manifest();
    testing::record_installation(root, manifest);
    // The bootstrap can still be reached through the link, so the refusal comes from the link
    // itself and not from a missing file.
    fs::rename(root / "native" / "bootstrap" / "bin", root / "native" / "bootstrap" / "real-bin");
    fs::create_directory_symlink("real-bin", root / "native" / "bootstrap" / "bin");
    EXPECT_ZARNU_ERROR(NativeInstaller::create_shortcut(root, "space-game", "", ""), "unsafe_path",
                       "Managed path contains a symbolic link");
    // Only the one successful call left an entry; the refused game shortcuts are not recorded.
    EXPECT_EQ(ledger_paths(), std::vector<fs::path>{desktop_entry("-launcher")});
}

TEST_F(InstallerShortcuts, TheInstalledBootstrapManifestMustBeReadable) {
    const fs::path manifest = root / "native" / "bootstrap.json";
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* code;
    };
    // The rows run in order on the same file, and each later row overwrites what the one before it
    // left. 524289 bytes is one more than 512 KiB, and since they are all spaces, the size has to
    // be refused before the text is parsed as JSON.
    const Case cases[] = {
        {"missing", [&] { fs::remove(manifest); }, "file_read"},
        {"too large", [&] { testing::write_text(manifest, std::string(524289, ' ')); }, "size_limit"},
        {"not JSON", [&] { testing::write_text(manifest, "{"); }, "invalid_json"},
        {"not a manifest", [&] { testing::write_text(manifest, "{}"); }, "invalid_manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        EXPECT_ZARNU_CODE(current_bootstrap(DataPaths(root)), c.code);
        EXPECT_ZARNU_CODE(NativeInstaller::create_shortcut(root, "", "", ""), c.code);
    }
    // Repairs the last damage and shows that the manifest is read back unchanged, with the
    // document kept beside the parsed fields.
    testing::record_installation(root, testing::sample_bootstrap_manifest());
    const SnapshotManifest read = current_bootstrap(DataPaths(root));
    EXPECT_EQ(read.executable, "bin/zarnu-bootstrap");
    EXPECT_EQ(read.document, testing::sample_bootstrap_manifest());
}

TEST_F(InstallerShortcuts, CreatingTwiceRecordsOneShortcut) {
    const fs::path first = NativeInstaller::create_shortcut(root, "", "", "");
    const std::string bytes = testing::read_text(first);
    // The second call finds its own earlier file at the same path. It must return that path and
    // keep the bytes instead of failing or choosing another name.
    EXPECT_EQ(NativeInstaller::create_shortcut(root, "", "", ""), first);
    EXPECT_EQ(testing::read_text(first), bytes);
    EXPECT_EQ(ledger_paths(), std::vector<fs::path>{first});
}

TEST_F(InstallerShortcuts, RemovingKeepsEditedShortcutsAndForgetsThemAll) {
    // An installation without shortcuts is a normal case and gives two empty lists, not an error.
    const ShortcutRemoval nothing = NativeInstaller::remove_shortcuts(root);
    EXPECT_TRUE(nothing.removed.empty());
    EXPECT_TRUE(nothing.preserved.empty());

    const fs::path launcher = NativeInstaller::create_shortcut(root, "", "", "");
    const fs::path game = NativeInstaller::create_shortcut(root, "space-game", "", "");
    // One added space is enough to make the file count as edited by the user, and such a file is
    // reported and left in place.
    testing::write_text(game, testing::read_text(game) + " ");
    const ShortcutRemoval removal = NativeInstaller::remove_shortcuts(root);
    EXPECT_EQ(removal.removed, std::vector<fs::path>{launcher});
    EXPECT_EQ(removal.preserved, std::vector<fs::path>{game});
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_TRUE(fs::exists(game));
    // The edited shortcut is dropped from the ledger too. From here on it belongs to the user, so
    // the second removal neither reports nor deletes it.
    EXPECT_TRUE(ledger_paths().empty());

    const ShortcutRemoval again = NativeInstaller::remove_shortcuts(root);
    EXPECT_TRUE(again.removed.empty());
    EXPECT_TRUE(again.preserved.empty());
    EXPECT_TRUE(fs::exists(game));
}

}  // namespace
}  // namespace zarnu
