/*
 * Tests the macOS launch document, a small JSON text that names a bootstrap program, a data
 * folder, a game ID and a display name, and the call that creates it on disk. The first tests work
 * on text alone and check writing, reading back and the refusals on both sides. The fixture tests
 * build a sample installation and a home below a temporary folder, where creating a document also
 * registers a handler for it. A registration shows as a desktop entry file, which lets the tests
 * see whether a refused call got that far.
 */
#include "platform/desktop/macos_launch_document.hpp"

#include <string>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "file_layer.hpp"
#include "platform/desktop/document_handler_registration.hpp"
#include "test_support.hpp"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One message serves for several inputs: a missing parent folder, a missing bootstrap, a missing
// part of the bundle, and a folder given where a program is needed.
const char* const not_ordinary = "Shortcut inputs need existing ordinary files and directories";

DesktopShortcut sample_shortcut() {
    return {"/opt/zarnu/native/bootstrap/bin/zarnu-bootstrap", "/home/me/Zarnu", "space-game",
            "Space Game \xE2\x80\x94 caf\xC3\xA9"};
}

TEST(LaunchDocument, WritesTheDocumentByteForByteAndReadsItBack) {
    const DesktopShortcut shortcut = sample_shortcut();
    const std::string text = macos_launch_document(shortcut);
    // Keys are in alphabetical order with no spaces or final newline. A change in this text
    // changes the format of documents that users already have.
    EXPECT_EQ(text,
              "{\"bootstrap\":\"/opt/zarnu/native/bootstrap/bin/zarnu-bootstrap\",\"data_root\":\"/home/me/Zarnu\","
              "\"game_id\":\"space-game\",\"kind\":\"zarnu-launch-document\","
              "\"name\":\"Space Game \xE2\x80\x94 caf\xC3\xA9\",\"schema_version\":1}");
    EXPECT_EQ(parse_macos_launch_document(text), shortcut);

    DesktopShortcut launcher = shortcut;
    // A document may leave the game ID empty; the creation tests below use that form.
    launcher.game_id.clear();
    // 512 bytes is the longest name accepted; the writing test shows that 513 is refused.
    launcher.name = std::string(512, 'n');
    EXPECT_EQ(parse_macos_launch_document(macos_launch_document(launcher)), launcher);
    // C1 controls are valid UTF-8 and pass.
    launcher.name = "Next \xC2\x85 line";
    EXPECT_EQ(parse_macos_launch_document(macos_launch_document(launcher)), launcher);
}

// Changes the first match in a valid document, so a case is wrong only where it says so.
std::string document_with(const std::string& replaced, const std::string& by) {
    std::string text = macos_launch_document(sample_shortcut());
    const std::size_t at = text.find(replaced);
    // A pattern that is not found is reported here, and `replace` then throws std::out_of_range
    // for npos. A case whose pattern no longer matches therefore cannot pass unnoticed.
    EXPECT_NE(at, std::string::npos) << replaced;
    return text.replace(at, replaced.size(), by);
}

TEST(LaunchDocument, ParsingRefusesMalformedDocuments) {
    struct Case {
        std::string text;
        const char* code;
        const char* message;
    };
    // The rows also fix the order of the checks. The first has both an extra key and version 2,
    // and the unknown field is what gets reported. Renaming "name" to "title" leaves six keys and
    // is reported as incomplete instead. A wrong "kind" counts as an unknown schema, just like a
    // version of 2, -1 or "1".
    const Case cases[] = {
        {document_with("\"schema_version\":1}", "\"schema_version\":2,\"extra\":true}"), "shortcut_document",
         "Unknown launch document fields"},
        {"[]", "shortcut_document", "Unknown launch document fields"},
        {document_with("\"name\":", "\"title\":"), "shortcut_document", "Incomplete launch document"},
        {document_with("\"schema_version\":1", "\"schema_version\":2"), "unsupported_schema",
         "Unknown launch document schema was preserved"},
        {document_with("\"schema_version\":1", "\"schema_version\":\"1\""), "unsupported_schema",
         "Unknown launch document schema was preserved"},
        {document_with("\"schema_version\":1", "\"schema_version\":-1"), "unsupported_schema",
         "Unknown launch document schema was preserved"},
        {document_with("zarnu-launch-document", "zarnu-shortcuts"), "unsupported_schema",
         "Unknown launch document schema was preserved"},
        {document_with("\"game_id\":\"space-game\"", "\"game_id\":7"), "shortcut_document",
         "Launch document choices must be strings"},
        {document_with("\"bootstrap\":\"/opt/zarnu/native/bootstrap/bin/zarnu-bootstrap\"", "\"bootstrap\":null"),
         "shortcut_document", "Launch document choices must be strings"},
        {document_with("Space Game", "Space\\tGame"), "shortcut_text",
         "Shortcut text must be bounded and contain no control characters"},
        {document_with("\"name\":\"Space Game \xE2\x80\x94 caf\xC3\xA9\"", "\"name\":\"\""), "shortcut_text",
         "Shortcut text must be bounded and contain no control characters"},
        {document_with("\"/home/me/Zarnu\"", "\"home/me/Zarnu\""), "shortcut_path",
         "Shortcut paths must be absolute and normalized below a filesystem root"},
        {document_with("\"/home/me/Zarnu\"", "\"/home/me/../Zarnu\""), "shortcut_path",
         "Shortcut paths must be absolute and normalized below a filesystem root"},
        {document_with("\"/home/me/Zarnu\"", "\"/\""), "shortcut_path",
         "Shortcut paths must be absolute and normalized below a filesystem root"},
    };
    for (const Case& entry : cases) EXPECT_ZARNU_ERROR(parse_macos_launch_document(entry.text), entry.code, entry.message);

    // The document holds the six characters of a JSON escape and no real NUL. The NUL appears only
    // once the string is decoded, so the path has to be checked after parsing.
    EXPECT_ZARNU_ERROR(parse_macos_launch_document(document_with("\"/home/me/Zarnu\"", "\"/home/\\u0000me\"")),
                       "unsafe_path", "Native path contains a NUL byte");
    // The value is a proper string, so it passes the type check and is refused by the rule for
    // IDs.
    EXPECT_ZARNU_CODE(parse_macos_launch_document(document_with("\"space-game\"", "\"Space Game\"")),
                      "invalid_identity");
    // 1.0 equals 1 as a number, but the way it is written is refused before the version is
    // compared.
    EXPECT_ZARNU_CODE(parse_macos_launch_document(document_with("\"schema_version\":1", "\"schema_version\":1.0")),
                      "invalid_number");
    // The JSON library by default keeps one of two equal keys and says nothing, so the reader
    // needs a check of its own.
    EXPECT_ZARNU_CODE(parse_macos_launch_document(document_with("\"game_id\":\"space-game\"",
                                                                "\"game_id\":\"a\",\"game_id\":\"b\"")),
                      "duplicate_key");
    // The JSON library alone would stop reading at the NUL.
    EXPECT_ZARNU_CODE(parse_macos_launch_document(macos_launch_document(sample_shortcut()) + std::string("\0junk", 5)),
                      "invalid_json");
    // The name is also far beyond 512 bytes, yet the error is about size: the whole text is
    // measured before any field is looked at.
    std::string long_name(32768, 'n');
    EXPECT_ZARNU_CODE(parse_macos_launch_document(document_with("Space Game", long_name)), "size_limit");
}

TEST(LaunchDocument, WritingChecksEveryField) {
    DesktopShortcut shortcut = sample_shortcut();
    // One byte over the longest accepted name.
    shortcut.name = std::string(513, 'n');
    EXPECT_ZARNU_ERROR(macos_launch_document(shortcut), "shortcut_text",
                       "Shortcut text must be bounded and contain no control characters");
    // A line feed, a tab and DEL (0x7F): the ban covers the ASCII controls above the printable
    // range as well as those below it.
    for (const char* name : {"Line\nbreak", "Tab\tbed", "Del\x7F"}) {
        shortcut.name = name;
        EXPECT_ZARNU_CODE(macos_launch_document(shortcut), "shortcut_text");
    }
    // The byte 0xFF occurs nowhere in valid UTF-8. The code is the same as for a control
    // character, so only the message tells the two apart.
    shortcut.name = "Bad \xFF byte";
    EXPECT_ZARNU_ERROR(macos_launch_document(shortcut), "shortcut_text", "Shortcut text must be valid UTF-8");
    // Each field is tried on a fresh sample, or the bad value left by the step before could be the
    // one refused.
    shortcut = sample_shortcut();
    // 0xC3 starts a two-byte sequence that is cut off here. Paths go into the JSON text too, so
    // they have to be valid UTF-8 like the name.
    shortcut.bootstrap = "/opt/\xC3";
    EXPECT_ZARNU_ERROR(macos_launch_document(shortcut), "shortcut_text", "Shortcut text must be valid UTF-8");
    shortcut = sample_shortcut();
    // The path is 4097 bytes long with its slash. It is absolute and normalized, so its length is
    // what gets refused.
    shortcut.data_root = "/" + std::string(4096, 'd');
    EXPECT_ZARNU_CODE(macos_launch_document(shortcut), "shortcut_text");
    shortcut = sample_shortcut();
    shortcut.game_id = "Not An Id";
    EXPECT_ZARNU_CODE(macos_launch_document(shortcut), "invalid_identity");
}

// The members are built in the order they are declared, and that order matters: `home` and
// `installation` take their paths from `temp`, and `shortcut` copies paths out of `installation`.
// They are destroyed in reverse, so the temporary folder goes last.
class LaunchDocumentCreation : public ::testing::Test {
protected:
    TempDir temp;
    DesktopHome home{temp.path()};
    BootstrapLayout installation = make_installation(temp / "data");
    DesktopShortcut shortcut{installation.bootstrap, installation.data_root, "", "Zarnu"};

    // Creates the folder on first use and does nothing later, so table rows can call it freely.
    fs::path desktop() {
        fs::create_directories(home.desktop());
        return home.desktop();
    }
    // Dereferences what document_handler_files returns, so that call must have given a value. The
    // test that unsets HOME does not use this helper.
    bool registered() { return fs::exists(document_handler_files()->desktop_entry); }
};

TEST_F(LaunchDocumentCreation, CreatesTheDocumentAndRegistersTheHelper) {
    const fs::path destination = desktop() / "Zarnu.zarnu-launch";
    // The shortcut is valid and the destination is free, so every guard is passed and both effects
    // must follow, the file and the registration.
    const json result = create_macos_launch_document(shortcut, destination);
    EXPECT_EQ(result, (json{{"schema_version", 1},
                            {"created", true},
                            {"path", destination.string()},
                            {"game_id", ""},
                            {"bootstrap", installation.bootstrap.string()},
                            {"data_root", installation.data_root.string()},
                            {"shortcut_abi", 1}}));
    // The file holds exactly the text the writer returns, with nothing added, and so it can be
    // read back.
    EXPECT_EQ(read_text(destination), macos_launch_document(shortcut));
    EXPECT_EQ(parse_macos_launch_document(read_text(destination)), shortcut);
    EXPECT_TRUE(registered());
    // The opener must name the helper of this very installation, so that opening a document starts
    // that one.
    EXPECT_NE(read_text(document_handler_files()->opener).find(installation.helper.string()),
              std::string::npos);
}

TEST_F(LaunchDocumentCreation, EveryGuardRefusesBeforeAnythingIsWrittenOrRegistered) {
    const fs::path links = user_link_folder(temp.path());
    // The target does not exist, so a check that follows links would take this destination for a
    // free name.
    fs::create_symlink(temp / "nowhere", links / "dangling.zarnu-launch");
    write_text(desktop() / "existing.zarnu-launch", "mine");
    fs::create_directory(desktop() / "folder.zarnu-launch");
    // These folders really exist, so their rows are refused for where the document would lie and
    // not for a missing parent.
    fs::create_directories(temp / "elsewhere" / "launcher" / "staging" / "x");
    fs::create_directories(temp / "elsewhere" / "launcher" / "versions");
    fs::create_directories(installation.data_root / "launcher" / "versions");

    // Two further installations, each complete but for one part, so each of their rows can fail
    // only on that part.
    BootstrapLayout without_plist = make_installation(temp / "broken");
    fs::remove(without_plist.bootstrap.parent_path() / "ZarnuShortcut.app" / "Contents" / "Info.plist");
    BootstrapLayout without_helper = make_installation(temp / "no-helper");
    fs::remove(without_helper.helper);
    // This program has the right folder and the wrong name; the one below has the right name and
    // the wrong folder. Both exist as ordinary files, so only the rule for the bootstrap's place
    // and name can refuse them.
    write_text(temp / "data" / "native" / "bootstrap" / "bin" / "other-program", "x");
    fs::create_directories(temp / "lib");
    write_text(temp / "lib" / "zarnu-bootstrap", "x");
    fs::create_symlink(installation.bootstrap, links / "zarnu-bootstrap");

    struct Case {
        std::string what;
        DesktopShortcut shortcut;
        fs::path destination;
        const char* code;
        const char* message;
    };
    // Changes one field of the good shortcut, which leaves the other inputs valid and the refusal
    // tied to that field.
    auto with_bootstrap = [&](const fs::path& bootstrap) {
        DesktopShortcut changed = shortcut;
        changed.bootstrap = bootstrap;
        return changed;
    };
    auto with_data = [&](const fs::path& data_root) {
        DesktopShortcut changed = shortcut;
        changed.data_root = data_root;
        return changed;
    };
    // The rows pin down which guard answers. The extension is compared with its case, so
    // .ZARNU-LAUNCH fails. The "elsewhere" rows lie outside this shortcut's data folder and are
    // still refused, so the payload rule goes by folder names and not by the data folder given.
    // The missing bootstrap sits in a "bin" folder under the right name, which leaves its absence
    // as the one fault.
    const Case cases[] = {
        {"upper-case extension", shortcut, desktop() / "Zarnu.ZARNU-LAUNCH", "shortcut_path",
         "macOS launch documents must end in .zarnu-launch"},
        {"no extension", shortcut, desktop() / "Zarnu", "shortcut_path",
         "macOS launch documents must end in .zarnu-launch"},
        {"relative destination", shortcut, "Zarnu.zarnu-launch", "shortcut_path",
         "Shortcut paths must be absolute and normalized below a filesystem root"},
        {"inside the data folder", shortcut, installation.data_root / "Zarnu.zarnu-launch", "shortcut_path",
         "Launch documents must be outside application data"},
        {"deep inside the data folder", shortcut, installation.data_root / "launcher" / "versions" / "x.zarnu-launch",
         "shortcut_path", "Launch documents must be outside application data"},
        {"launcher staging elsewhere", shortcut, temp / "elsewhere" / "launcher" / "staging" / "x" / "d.zarnu-launch",
         "shortcut_path", "Launch documents must be outside managed launcher payloads"},
        {"launcher versions elsewhere", shortcut, temp / "elsewhere" / "launcher" / "versions" / "d.zarnu-launch",
         "shortcut_path", "Launch documents must be outside managed launcher payloads"},
        {"existing file", shortcut, desktop() / "existing.zarnu-launch", "already_exists",
         "Launch-document destination already exists; it was preserved"},
        {"existing folder", shortcut, desktop() / "folder.zarnu-launch", "already_exists",
         "Launch-document destination already exists; it was preserved"},
        // The destination's key is taken before the existence check and
        // refuses any link, a dangling one included.
        {"dangling link", shortcut, links / "dangling.zarnu-launch", "unsafe_path",
         "macOS setup ancestry is linked, unavailable or changed"},
        {"missing parent", shortcut, temp / "missing" / "d.zarnu-launch", "shortcut_path", not_ordinary},
        {"missing bootstrap", with_bootstrap(temp / "bin" / "zarnu-bootstrap"), desktop() / "d.zarnu-launch",
         "shortcut_path", not_ordinary},
        {"linked bootstrap", with_bootstrap(links / "zarnu-bootstrap"), desktop() / "d.zarnu-launch", "unsafe_path",
         "macOS setup ancestry is linked, unavailable or changed"},
        {"data folder is a file", with_data(installation.bootstrap), desktop() / "d.zarnu-launch", "unsafe_path",
         "macOS setup ancestry is linked, unavailable or changed"},
        {"bootstrap of another name", with_bootstrap(installation.bootstrap.parent_path() / "other-program"),
         desktop() / "d.zarnu-launch", "shortcut_bootstrap", "macOS shortcuts require the stable native bootstrap"},
        {"bootstrap outside bin", with_bootstrap(temp / "lib" / "zarnu-bootstrap"), desktop() / "d.zarnu-launch",
         "shortcut_bootstrap", "macOS shortcuts require the stable native bootstrap"},
        {"bundle without Info.plist", with_bootstrap(without_plist.bootstrap), desktop() / "d.zarnu-launch",
         "shortcut_path", not_ordinary},
        {"bundle without helper", with_bootstrap(without_helper.bootstrap), desktop() / "d.zarnu-launch",
         "shortcut_path", not_ordinary},
        {"destination on /proc", shortcut, "/proc/d.zarnu-launch", "unsafe_path",
         "macOS setup control storage requires a local APFS volume"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Does not follow links, so the dangling link counts as existing both before and after the
        // call.
        const bool existed = fs::exists(fs::symlink_status(entry.destination));
        EXPECT_ZARNU_ERROR(create_macos_launch_document(entry.shortcut, entry.destination), entry.code, entry.message);
        // A refused call may neither create the destination nor remove what was there.
        EXPECT_EQ(fs::exists(fs::symlink_status(entry.destination)), existed);
        // Nothing in this loop clears a registration, so a row that let one through would make the
        // later rows fail as well; the first failing row is the one to look at.
        EXPECT_FALSE(registered());
    }
    // The loop only sees that the file still exists; its text shows that it was not overwritten.
    EXPECT_EQ(read_text(desktop() / "existing.zarnu-launch"), "mine");
    EXPECT_TRUE(fs::is_symlink(links / "dangling.zarnu-launch"));

    // Directly inside a folder named "launcher" is no payload folder.
    fs::create_directories(temp / "elsewhere" / "launcher");
    // This call succeeds and registers the handler, so it has to come after the loop that expects
    // no registration.
    EXPECT_NO_THROW(create_macos_launch_document(shortcut, temp / "elsewhere" / "launcher" / "d.zarnu-launch"));
}

TEST_F(LaunchDocumentCreation, AFailedRegistrationWritesNothing) {
    // With both variables unset there is no folder to put the handler files in, so registration
    // cannot succeed.
    ScopedVariable no_data_home("XDG_DATA_HOME", std::nullopt);
    ScopedVariable no_home("HOME", std::nullopt);
    const fs::path destination = temp / "d.zarnu-launch";
    // The shortcut and the destination would pass their guards, so the error comes from
    // registration alone.
    EXPECT_ZARNU_ERROR(create_macos_launch_document(shortcut, destination), "shortcut_api",
                       "Cannot register the installed Zarnu launch-document handler");
    // A failed registration must leave no document behind, since nothing would be set up to open
    // it.
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(LaunchDocumentCreation, RegistrationChecksTheBundleBesideTheBootstrap) {
    // Registration works without creating a document and finds the bundle from the bootstrap's
    // path.
    EXPECT_NO_THROW(register_macos_shortcut_handler(installation.bootstrap));
    EXPECT_TRUE(registered());
    // Gives the "bin" folder in place of the program inside it. It exists, but it is not an
    // ordinary file, so it is refused like a missing input.
    EXPECT_ZARNU_ERROR(register_macos_shortcut_handler(installation.bootstrap.parent_path()), "shortcut_path",
                       not_ordinary);
}

}  // namespace
}  // namespace zarnu::testing
