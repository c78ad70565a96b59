// The launch-document helper as the desktop runs it: documents are opened
// through the registered opener, the helper starts the installation's sample
// bootstrap, and its message boxes appear on a display of the test's own,
// where their text is read off the X connection.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "app/data_folder/native_install.hpp"
#include "domain/json.hpp"
#include "file_layer.hpp"
#include "host/launch_document_requests.hpp"
#include "platform/desktop/macos_launch_document.hpp"
#include "platform/files/files.hpp"
#include "platform/files/native_lock.hpp"
#include "platform/files/private_directories.hpp"
#include "processes.hpp"
#include "program_run.hpp"
#include "sample_installation.hpp"
#include "test_support.hpp"
#include "virtual_display.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::ProcessReport;
using testing::ProgramRun;
using testing::ScopedVariable;
using testing::TempDir;

// Expected both when a bootstrap exits with a failure and when a signal ends it.
const std::string launch_failure =
    "Zarnu could not complete this shortcut launch. Open Zarnu to inspect the game and operation history.";
const std::string lock_busy = "Another worker owns this native installation";
// The box shows only this sentence; standard error adds the JSON reader's own reason in
// parentheses.
const std::string invalid_document = "This launch document is not valid. Make its shortcut again from Zarnu.";
// A line of a hundred characters of the box's font and its margins fit
// within this; the display (see tests/support) is 1280 by 800 pixels.
constexpr std::size_t readable_box_width = 720;
constexpr std::size_t display_height = 800;

// Each test gets its own home, installation and box recorder, while the display is shared by the
// suite. A started sample bootstrap leaves a ".report" file in reports_ and, when it ends by
// itself, an ".ended" file. With hold_ in its environment it keeps running until the release_ file
// exists, which lets a test look at the helper in the middle of its work.
class MacosShortcutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder comes first because the display's log is written into it.
        display_folder_ = new TempDir;
        display_ = new testing::VirtualDisplay(display_folder_->path() / "xvfb.log");
    }

    static void TearDownTestSuite() {
        // The display goes before the folder that holds its log.
        delete display_;
        delete display_folder_;
    }

    void SetUp() override {
        // The scoped HOME and XDG_DATA_HOME members were constructed before this runs, so code in
        // the test process that reads them gets the test's home, just as the child processes do
        // through environment().
        private_directory(home_);
        fs::create_directory(reports_);
        installation_ = testing::lay_out_sample_installation(home_ / "Data", display_helper(),
                                                             testing::helper_program("sample_bootstrap"));
        register_macos_shortcut_handler(installation_.bootstrap);
    }

    // Bootstraps a failed test left waiting end with it, before their folder goes.
    void TearDown() override {
        // Releasing must come before waiting, or held bootstraps would keep the loop going until
        // its limit. A bootstrap killed by a signal leaves no ".ended" file, so after such a test
        // it is the ten-second limit that ends the wait.
        release_bootstraps();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ended_count() < reports().size() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void release_bootstraps() const {
        // A test may already have released its bootstraps before TearDown asks again, so a second
        // call changes nothing.
        if (!fs::exists(release_)) testing::write_text(release_, "");
    }

    fs::path data() const { return installation_.data; }

    // What runs on the display shows message boxes from a forked child, which
    // the build without AddressSanitizer survives (see tests/CMakeLists.txt).
    static fs::path display_helper() { return testing::helper_program("zarnu-shortcut-ubsan"); }

    // For runs that never fork a message box: the fully sanitized helper.
    void install_sanitized_helper() const {
        // The layout has already put the display helper at this path, and without the overwrite
        // option copy_file would fail on the existing file. Call this before starting the helper.
        fs::copy_file(ZARNU_SHORTCUT_BINARY, installation_.helper, fs::copy_options::overwrite_existing);
    }

    // On the test's display, or without one through SDL's dummy video driver,
    // which shows no message boxes.
    std::vector<std::string> environment(const std::vector<std::string>& extra, bool display = true) const {
        // The child gets this list in place of the test's own environment. The two probe entries
        // are there so that a test can check that names beginning with LD_ and DYLD_ do not reach
        // the bootstrap.
        std::vector<std::string> entries{"PATH=/usr/bin:/bin",
                                         "HOME=" + home_.string(),
                                         "XDG_DATA_HOME=" + (home_ / ".local" / "share").string(),
                                         display ? "DISPLAY=" + recorder_.display_name() : "SDL_VIDEO_DRIVER=dummy",
                                         "ZARNU_SAMPLE_REPORTS=" + reports_.string(),
                                         "LD_ZARNU_PROBE=1",
                                         "DYLD_ZARNU_PROBE=1"};
        // Sanitizer settings are passed on only where they are set, so the helper runs under the
        // same options as the tests.
        for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(kept)) entries.push_back(std::string(kept) + "=" + value);
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    fs::path run_folder() {
        // The counter rises before use, giving "run-1", "run-2" and so on, so several runs in one
        // test do not share a folder.
        const fs::path folder = dir_ / ("run-" + std::to_string(++runs_));
        fs::create_directory(folder);
        return folder;
    }

    // As the desktop entry does it: /bin/sh OPENER DOCUMENT...
    std::unique_ptr<ProgramRun> open(const std::vector<std::string>& documents,
                                     const std::vector<std::string>& extra = {}, bool display = true) {
        // The run begins when the ProgramRun is made, so callers can wait for reports or boxes
        // while it is still going.
        std::vector<std::string> arguments{testing::registered_opener().string()};
        arguments.insert(arguments.end(), documents.begin(), documents.end());
        return std::make_unique<ProgramRun>("/bin/sh", arguments, environment(extra, display), run_folder());
    }

    // Starts the helper without the opener, so a list of documents reaches it only if the caller
    // puts the variable into `extra`.
    std::unique_ptr<ProgramRun> run_helper(const fs::path& helper, const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& extra = {}) {
        return std::make_unique<ProgramRun>(helper.string(), arguments, environment(extra), run_folder());
    }

    // Writes the document as well as returning its path, so calling this inside an argument or
    // case list already changes the desktop folder. An empty game stands for the launcher itself.
    fs::path document(const std::string& name, const std::string& game = "") const {
        const fs::path path = desktop_ / name;
        testing::write_launch_document(installation_, path, game);
        return path;
    }

    // A document for another data folder, started by this installation's helper.
    fs::path document_for(const fs::path& other_data, const std::string& name) const {
        const fs::path path = desktop_ / name;
        private_directory(desktop_);
        // The document carries this installation's bootstrap but the other data folder, so a
        // refusal comes from the state of that folder.
        create_macos_launch_document(DesktopShortcut{installation_.bootstrap, other_data, "", "Other"}, path);
        return path;
    }

    std::vector<ProcessReport> reports() const {
        std::vector<ProcessReport> found;
        // Directory order is unspecified, so tests that expect several reports only count them.
        for (const auto& entry : fs::directory_iterator(reports_))
            if (entry.path().extension() == ".report") found.push_back(testing::read_report(entry.path()));
        return found;
    }

    std::size_t ended_count() const {
        std::size_t count = 0;
        // The comparison adds one for a match and zero otherwise.
        for (const auto& entry : fs::directory_iterator(reports_)) count += entry.path().extension() == ".ended";
        return count;
    }

    // Bounded only against a hang: started bootstraps report within moments.
    void wait_for_reports(std::size_t count) const {
        // A count of zero returns at once, which the quit-request test uses for a helper that has
        // started nothing.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reports().size() < count && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Exact equality also catches a bootstrap too many. A failed ASSERT leaves only this
        // function, not the test that called it.
        ASSERT_EQ(reports().size(), count);
    }

    // The text of each box shown since the first `from`: what it drew, joined.
    // The helper only inserts line breaks, each of which starts another draw,
    // so this is the sentence itself.
    std::vector<std::string> box_texts(std::size_t from = 0) const {
        // In tests with several runs, the caller notes the number of boxes before a run and passes
        // it as `from`, so earlier boxes do not count.
        std::vector<std::string> texts;
        const std::vector<testing::RecordedBox> boxes = recorder_.boxes();
        for (std::size_t index = from; index < boxes.size(); ++index) {
            std::string text;
            for (const std::string& line : boxes[index].lines) text += line;
            texts.push_back(text);
        }
        return texts;
    }

    // What to look at when a run ends otherwise than expected.
    std::string diagnosis(const ProgramRun& run) const {
        std::string text = "standard error:\n" + run.standard_error() + "boxes:\n";
        // Lists every box of the test so far, not only those of the given run.
        for (const std::string& box : box_texts()) text += "  " + box + "\n";
        return text;
    }

    static TempDir* display_folder_;
    static testing::VirtualDisplay* display_;

    // Member order matters. The paths below are built from dir_, the scoped variables from home_,
    // and hold_ from release_. Destruction runs the other way, so the folder is the last of these
    // to go.
    TempDir dir_;
    fs::path home_ = dir_ / "home";
    ScopedVariable home_variable_{"HOME", home_.string()};
    ScopedVariable data_home_variable_{"XDG_DATA_HOME", (home_ / ".local" / "share").string()};
    fs::path desktop_ = home_ / "Desktop";
    fs::path reports_ = dir_ / "reports";
    fs::path release_ = dir_ / "release";
    std::string hold_ = "ZARNU_SAMPLE_HOLD=" + release_.string();
    // Needs the suite's display, which SetUpTestSuite creates before the first fixture object is
    // constructed.
    testing::MessageBoxRecorder recorder_{*display_};
    testing::SampleInstallation installation_;
    int runs_ = 0;
};

TempDir* MacosShortcutTest::display_folder_ = nullptr;
testing::VirtualDisplay* MacosShortcutTest::display_ = nullptr;

TEST_F(MacosShortcutTest, StartsItsOwnBootstrapForADocumentAndWaitsUntilItEnds) {
    auto helper = open({document("launcher.zarnu-launch").string()}, {hold_});
    wait_for_reports(1);
    // The helper is still running and its bootstrap is held, so everything up to the release
    // describes a launch in progress.
    const ProcessReport report = reports().at(0);
    EXPECT_EQ(report.value("argv0"), installation_.bootstrap.string());
    EXPECT_EQ(report.arguments, (std::vector<std::string>{"--data-dir", data().string(), "--gui"}));
    EXPECT_EQ(report.value("cwd"), data().string());
    // Equal ids mean the bootstrap leads a process group of its own, so a signal sent to the
    // helper's group does not reach it.
    EXPECT_EQ(report.value("pgid"), report.value("pid"));
    EXPECT_EQ(report.value("stdin"), "/dev/null");
    for (const std::string& entry : report.environment) {
        EXPECT_FALSE(entry.starts_with("LD_") || entry.starts_with("DYLD_")) << entry;
        EXPECT_FALSE(entry.starts_with("ZARNU_LAUNCH_DOCUMENTS=")) << entry;
    }
    // The removal of entries is selective: an ordinary variable from the helper's environment
    // still arrives.
    EXPECT_TRUE(std::find(report.environment.begin(), report.environment.end(), hold_) != report.environment.end());

    // Still watching its bootstrap, the helper keeps the installation's
    // lifetime lock: no update can take the installation meanwhile.
    EXPECT_FALSE(helper->poll().has_value());
    const fs::path lock = data() / native_bootstrap_lock_name;
    EXPECT_ZARNU_ERROR(NativeFileLock(lock, false, NativeLockSharing::lifetime, LockMode::exclusive), "busy",
                       lock_busy);

    release_bootstraps();
    EXPECT_EQ(helper->wait(), 0) << diagnosis(*helper);
    EXPECT_EQ(ended_count(), 1u);
    EXPECT_TRUE(box_texts().empty());
    // Taking the same lock must now succeed. If the helper's hold had outlived it, the constructor
    // would throw and fail the test.
    NativeFileLock update(lock, false, NativeLockSharing::lifetime, LockMode::exclusive);
}

TEST_F(MacosShortcutTest, AGameDocumentNamesItsGame) {
    auto helper = open({document("game.zarnu-launch", "space-race").string()});
    // No wait for reports is needed: the helper ends only after its bootstrap has, so the report
    // is there by then.
    EXPECT_EQ(helper->wait(), 0) << diagnosis(*helper);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].arguments,
              (std::vector<std::string>{"--data-dir", data().string(), "--gui", "--game", "space-race"}));
}

// As the sample run does on a machine without a display; here the fully
// sanitized helper runs, the leak checker included.
TEST_F(MacosShortcutTest, RunsWithoutADisplay) {
    install_sanitized_helper();
    auto helper = open({document("launcher.zarnu-launch").string()}, {}, false);
    EXPECT_EQ(helper->wait(), 0) << diagnosis(*helper);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].arguments, (std::vector<std::string>{"--data-dir", data().string(), "--gui"}));
}

TEST_F(MacosShortcutTest, NeverStartsTheProgramADocumentNames) {
    // The folders below "rogue" end as an installation's bootstrap path does, so the program is
    // not passed over merely for an odd location.
    const fs::path rogue_bin = dir_ / "rogue" / "native" / "bootstrap" / "bin";
    fs::create_directories(rogue_bin);
    const fs::path rogue = rogue_bin / "zarnu-bootstrap";
    const fs::path marker = dir_ / "rogue-ran";
    // The script leaves the marker if it is ever run, which turns "was not started" into something
    // the test can look for.
    testing::write_text(rogue, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(rogue, fs::perms::owner_all);
    const fs::path path = desktop_ / "rogue.zarnu-launch";
    atomic_write(path, macos_launch_document(DesktopShortcut{rogue, data(), "", "Zarnu"}));

    auto helper = open({path.string()});
    EXPECT_EQ(helper->wait(), 0) << diagnosis(*helper);
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_EQ(reports().size(), 1u);
    // The document still counts as a request for its data folder, but the program started is the
    // one the helper belongs to.
    EXPECT_EQ(reports()[0].value("argv0"), installation_.bootstrap.string());
}

TEST_F(MacosShortcutTest, ReportsAFailedBootstrapInItsBoxAndStillSucceeds) {
    auto helper = open({document("launcher.zarnu-launch").string()}, {"ZARNU_SAMPLE_EXIT=3"});
    // A bootstrap's exit status of 3 does not become the helper's: the document was accepted and
    // started, so the helper reports success.
    EXPECT_EQ(helper->wait(), 0) << diagnosis(*helper);
    EXPECT_EQ(reports().size(), 1u);
    const std::vector<testing::RecordedBox> boxes = recorder_.boxes();
    // Must stop the test on failure because boxes[0] is read below.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(box_texts(), std::vector<std::string>{launch_failure});
    // The fixed title, as the window's name.
    EXPECT_NE(std::find(boxes[0].properties.begin(), boxes[0].properties.end(), "Zarnu"), boxes[0].properties.end());
}

TEST_F(MacosShortcutTest, ReportsABootstrapEndedByASignal) {
    auto helper = open({document("launcher.zarnu-launch").string()}, {hold_});
    wait_for_reports(1);
    // The process id comes from the report, and the hold makes sure the process is still there to
    // be killed.
    ASSERT_EQ(kill(std::stoi(reports()[0].value("pid")), SIGKILL), 0);
    EXPECT_EQ(helper->wait(), 0) << diagnosis(*helper);
    EXPECT_EQ(box_texts(), std::vector<std::string>{launch_failure});
    EXPECT_EQ(ended_count(), 0u);
}

// A refusal naming a long path: the box shows the sentence (at most its
// first 4096 bytes) in lines of a readable width, within the display. (The
// display's processes run in the C locale, where a box draws ASCII only; the
// cuts between the bytes of other characters are shown in
// message_box_text_test.)
TEST_F(MacosShortcutTest, ShowsALongRefusalInLinesOfAReadableWidth) {
    struct Case {
        const char* what;
        std::string folder_name;  // repeated until the path is long enough
        std::size_t path_bytes;
    };
    const std::vector<Case> cases{
        {"one word beyond 4096 bytes", std::string(200, 'd'), 4000},
        {"folders named in words", "Saved games of the whole family", 600},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.what);
        // Each case builds below its own numbered folder, and its document carries the same
        // number, so the cases do not meet on disk.
        fs::path deep = home_ / std::to_string(index);
        while (deep.string().size() < c.path_bytes) deep /= c.folder_name;
        private_directory(deep);
        // A temporary that is gone at the end of the line; it is made only for what its
        // constructor does to the folder.
        LauncherStore{deep};
        const fs::path path = document_for(deep, std::to_string(index) + ".zarnu-launch");
        // This marker is what gets the document refused. Its path appears in the sentence, which
        // makes the sentence as long as the case wants.
        testing::write_text(deep / setup_incomplete_marker, "");
        const std::string message =
            "Zarnu setup did not finish in " + deep.string() + ". Run the Zarnu installer again to repair it.";

        const std::size_t shown = recorder_.boxes().size();
        auto helper = open({path.string()});
        EXPECT_EQ(helper->wait(), 1) << diagnosis(*helper);
        // The fixed words take 75 bytes, so a path of 4060 bytes gives a sentence of 4135, of
        // which the box shows 4096. In the shorter case substr leaves the sentence whole.
        EXPECT_EQ(box_texts(shown), std::vector<std::string>{message.substr(0, 4096)});
        const std::vector<testing::RecordedBox> boxes = recorder_.boxes();
        ASSERT_EQ(boxes.size(), shown + 1);
        const testing::RecordedBox& box = boxes.back();
        // More than one line proves that the text was broken up, which the width alone would not
        // show for a short text.
        EXPECT_GT(box.lines.size(), 1u);
        EXPECT_LE(box.width, readable_box_width);
        EXPECT_LE(box.height, display_height);
    }
}

// The sentence for a document that others may read, with its mode.
std::string readable_refusal(const fs::path& document, const std::string& mode) {
    return "macOS private storage must be ordinary, owned and accessible only to this user: " + document.string() +
           " has mode " + mode + "; run chmod 600 '" + document.string() + "', then try again";
}

// The sentence the JSON reader gives for a text, or "accepted".
std::string json_refusal(const std::string& text) {
    try {
        // The text's own size is the limit, so a refusal here is about the content and not the
        // length. The expected detail is taken from the reader itself and follows any change in
        // its wording.
        parse_json(text, text.size());
    } catch (const Error& error) {
        return error.what();
    }
    return "accepted";
}

TEST_F(MacosShortcutTest, RefusesADocumentWithItsSentenceAndStartsNothing) {
    const fs::path unfinished = home_ / "Unfinished";
    const fs::path empty = home_ / "Empty";
    LauncherStore{empty};
    // The part before the NUL is a complete, valid document, so a reader that stopped at the NUL
    // would accept it. The length 5 keeps the NUL in the appended piece.
    const std::string with_junk =
        macos_launch_document(DesktopShortcut{installation_.bootstrap, data(), "", "Zarnu"}) + std::string("\0junk", 5);
    const std::string garbage = "{not a document";
    // `prepare` runs just before its own case is opened, while the sentences are built together
    // with the list. That is why sentences name paths whose files do not exist yet.
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // the path to open
        std::string sentence;
        std::string detail = "";  // what standard error adds to the sentence
    };
    const std::vector<Case> cases = {
        {"readable by others",
         [&] {
             const fs::path path = document("shared.zarnu-launch");
             // Owner read and write plus read for group and others gives the 0644 in the expected
             // sentence.
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
             return path.string();
         },
         readable_refusal(desktop_ / "shared.zarnu-launch", "0644")},
        {"a link to a document",
         [&] {
             const fs::path link = testing::user_link_folder(dir_.path()) / "link.zarnu-launch";
             fs::create_symlink(document("target.zarnu-launch"), link);
             return link.string();
         },
         "macOS setup ancestry is linked, unavailable or changed"},
        {"a relative path", [] { return std::string("Desktop/launcher.zarnu-launch"); },
         "Choose an ordinary Zarnu launch document"},
        {"a dotted path",
         [&] {
             // The document really exists, so the refusal is about the ".." in its spelling.
             document("dotted.zarnu-launch");
             return (desktop_ / ".." / "Desktop" / "dotted.zarnu-launch").string();
         },
         "Choose an ordinary Zarnu launch document"},
        {"another extension",
         [&] {
             const fs::path path = desktop_ / "launcher.json";
             // The content is a valid document, which leaves the extension as the only reason to
             // refuse it.
             atomic_write(path, macos_launch_document(DesktopShortcut{installation_.bootstrap, data(), "", "Zarnu"}));
             return path.string();
         },
         "Choose an ordinary Zarnu launch document"},
        {"a path beyond its bound", [] { return "/" + std::string(4100, 'a') + ".zarnu-launch"; },
         "Launch-document path exceeds its bound"},
        {"a document beyond its bound",
         [&] {
             const fs::path path = desktop_ / "large.zarnu-launch";
             // 32769 bytes is one more than 32 KiB. The spaces do not matter, since the size is
             // refused before the text is read as JSON.
             atomic_write(path, std::string(32769, ' '));
             return path.string();
         },
         "File exceeds read limit"},
        {"another schema",
         [&] {
             const fs::path path = desktop_ / "future.zarnu-launch";
             std::string text = macos_launch_document(DesktopShortcut{installation_.bootstrap, data(), "", "Zarnu"});
             // The searched text is 18 characters long. Should the document's format change so
             // that it is not found, replace throws, and the case does not quietly test an
             // unchanged document.
             text.replace(text.find("\"schema_version\":1"), 18, "\"schema_version\":2");
             atomic_write(path, text);
             return path.string();
         },
         "Unknown launch document schema was preserved"},
        {"junk after a NUL byte",
         [&] {
             const fs::path path = desktop_ / "junk.zarnu-launch";
             atomic_write(path, with_junk);
             return path.string();
         },
         invalid_document, json_refusal(with_junk)},
        {"not JSON at all",
         [&] {
             const fs::path path = desktop_ / "garbage.zarnu-launch";
             atomic_write(path, garbage);
             return path.string();
         },
         invalid_document, json_refusal(garbage)},
        {"an unfinished installation",
         [&] {
             LauncherStore{unfinished};
             const fs::path path = document_for(unfinished, "unfinished.zarnu-launch");
             testing::write_text(unfinished / setup_incomplete_marker, "");
             return path.string();
         },
         "Zarnu setup did not finish in " + unfinished.string() + ". Run the Zarnu installer again to repair it."},
        {"no active or candidate launcher", [&] { return document_for(empty, "empty.zarnu-launch").string(); },
         "Install a verified launcher in this profile before opening its shortcut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Boxes add up over the cases, so each case looks only at those after this count.
        const std::size_t shown = recorder_.boxes().size();
        auto helper = open({c.prepare()});
        EXPECT_EQ(helper->wait(), 1) << diagnosis(*helper);
        EXPECT_EQ(box_texts(shown), std::vector<std::string>{c.sentence});
        // Compared as a whole, so an extra line fails too. With a detail the form is
        // "zarnu-shortcut: sentence (detail)"; without one the parentheses are left out.
        EXPECT_EQ(helper->standard_error(),
                  "zarnu-shortcut: " + c.sentence + (c.detail.empty() ? "" : " (" + c.detail + ")") + "\n");
        EXPECT_TRUE(reports().empty());
    }
}

TEST_F(MacosShortcutTest, HandlesTheNextDocumentAfterOneThatFailed) {
    const fs::path shared = document("shared.zarnu-launch");
    // Adding read permission for others to the document's owner-only mode gives the 0604 expected
    // below.
    fs::permissions(shared, fs::perms::others_read, fs::perm_options::add);
    auto helper = open({shared.string(), document("launcher.zarnu-launch").string()});
    // One started document is enough for exit status 0, even though the first was refused. The
    // recorder closes boxes unless told otherwise, so the helper can go on to the second.
    EXPECT_EQ(helper->wait(), 0) << diagnosis(*helper);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(box_texts(), std::vector<std::string>{readable_refusal(shared, "0604")});
}

TEST_F(MacosShortcutTest, WatchesAtMostSixteenBootstrapsAtOnce) {
    // The same document seventeen times: each mention is a launch of its own, and repeats are not
    // merged.
    const std::vector<std::string> documents(17, document("launcher.zarnu-launch").string());
    auto helper = open(documents, {hold_});
    wait_for_reports(16);
    // The seventeenth was refused while all sixteen still ran.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The sixteen reports may all be there before the refusal is shown, so the box needs a wait of
    // its own.
    while (recorder_.boxes().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Too many Zarnu shortcut launches are still running"});
    // With no bootstrap ended, the refusal cannot have come from a count taken after one had
    // finished.
    EXPECT_EQ(ended_count(), 0u);
    EXPECT_FALSE(helper->poll().has_value());

    release_bootstraps();
    // The refused seventeenth does not change the exit status, because the others were started and
    // ended well.
    EXPECT_EQ(helper->wait(), 0) << diagnosis(*helper);
    EXPECT_EQ(reports().size(), 16u);
    EXPECT_EQ(ended_count(), 16u);
}

TEST_F(MacosShortcutTest, SaysSoWhenNoDocumentArrives) {
    auto helper = open({});
    EXPECT_EQ(helper->wait(), 1) << diagnosis(*helper);
    EXPECT_EQ(box_texts(), std::vector<std::string>{"No launch document arrived"});
}

TEST_F(MacosShortcutTest, TakesNoArguments) {
    install_sanitized_helper();
    auto helper = run_helper(installation_.helper, {"--data-dir", data().string()});
    // Status 2 sets wrong usage apart from the 1 of a refused document or a failed start.
    EXPECT_EQ(helper->wait(), 2) << diagnosis(*helper);
    EXPECT_EQ(helper->standard_error(), "zarnu-shortcut: Open a Zarnu launch document with this helper.\n");
    EXPECT_TRUE(box_texts().empty());
    EXPECT_TRUE(reports().empty());
}

TEST_F(MacosShortcutTest, EndsAtOnceWhileItsInstallationIsTakenExclusively) {
    const fs::path path = document("launcher.zarnu-launch");
    install_sanitized_helper();
    // The test process plays the update here and holds the lock until the test ends, so the helper
    // cannot get its own share. The document and the helper are put in place before that.
    NativeFileLock update(data() / native_bootstrap_lock_name, true, NativeLockSharing::lifetime, LockMode::exclusive);
    auto helper = open({path.string()});
    EXPECT_EQ(helper->wait(), 1) << diagnosis(*helper);
    EXPECT_EQ(helper->standard_error(), "zarnu-shortcut: " + lock_busy + "\n");
    EXPECT_TRUE(box_texts().empty());
    EXPECT_TRUE(reports().empty());
}

// The sentence the opener's variable is refused with, or "accepted".
std::string documents_refusal(const std::string& value) {
    try {
        // Asks the decoder directly, so the expected sentence is whatever the decoder says about
        // the value.
        host::decode_launch_documents(value);
    } catch (const Error& error) {
        return error.what();
    }
    return "accepted";
}

// Before the window system is up no box can say why, so standard error does,
// in the helper's own lines.
TEST_F(MacosShortcutTest, SaysWhyInItsOwnLinesBeforeTheWindowSystemStarts) {
    install_sanitized_helper();
    const std::string broken_list = "no line end";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> extra;
        std::string sentence;
    };
    // The marker written by the last case stays in the data folder, so a case placed after it
    // would meet an unfinished installation too.
    const std::vector<Case> cases = {
        {"a broken list of documents", [] {}, {std::string(host::launch_documents_variable) + "=" + broken_list},
         documents_refusal(broken_list)},
        {"an unfinished installation", [&] { testing::write_text(data() / setup_incomplete_marker, ""); }, {},
         "Zarnu setup did not finish in " + data().string() + ". Run the Zarnu installer again to repair it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        // Started without the opener, so the broken list in the variable arrives exactly as
        // written.
        auto helper = run_helper(installation_.helper, {}, c.extra);
        EXPECT_EQ(helper->wait(), 1) << diagnosis(*helper);
        EXPECT_EQ(helper->standard_error(), "zarnu-shortcut: " + c.sentence + "\n");
    }
    EXPECT_TRUE(box_texts().empty());
    EXPECT_TRUE(reports().empty());
}

TEST_F(MacosShortcutTest, NeedsItsBundleBesideAStableBootstrap) {
    const fs::path bootstrap_program = testing::helper_program("sample_bootstrap");
    struct Case {
        const char* what;
        fs::path helper;
        std::function<void()> prepare;
        const char* sentence;
    };
    const fs::path linked_bin = dir_ / "linked" / "bin";
    // Each case gets one step further than those before it: a bundle, its name, the folder around
    // it, and then the bootstrap beside it. The linked bootstrap leads to a working program and
    // must still count as missing.
    const std::vector<Case> cases = {
        {"outside a bundle", dir_ / "loose" / "zarnu-shortcut", [] {},
         "Launch-document handler needs its installed app bundle"},
        {"in a bundle of another name", dir_ / "other" / "bin" / "Other.app" / "Contents" / "MacOS" / "zarnu-shortcut",
         [] {}, "Launch-document handler needs its installed app bundle"},
        {"in a bundle outside a bin folder", testing::helper_in_bundle(dir_ / "apps"), [] {},
         "The signed helper needs its stable bootstrap directory"},
        {"beside no bootstrap", testing::helper_in_bundle(dir_ / "lonely" / "bin"), [] {},
         "The signed helper's stable bootstrap is missing"},
        {"beside a linked bootstrap", testing::helper_in_bundle(linked_bin),
         [&] { fs::create_symlink(bootstrap_program, linked_bin / "zarnu-bootstrap"); },
         "The signed helper's stable bootstrap is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.helper.parent_path());
        // No overwrite option is given, so every case needs a helper path of its own.
        fs::copy_file(display_helper(), c.helper);
        // Runs after the folders are made because the last case puts its link into one of them.
        c.prepare();
        const std::size_t shown = recorder_.boxes().size();
        auto helper = run_helper(c.helper, {});
        EXPECT_EQ(helper->wait(), 1) << diagnosis(*helper);
        EXPECT_EQ(box_texts(shown), std::vector<std::string>{c.sentence});
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(MacosShortcutTest, WritesTheWindowSystemsOwnErrorWhenItCannotStart) {
    install_sanitized_helper();
    // DISPLAY is set as well, so it is the unknown driver name that stops the window system and
    // not a missing display.
    std::vector<std::string> entries = environment({"SDL_VIDEO_DRIVER=no-such-driver"});
    auto helper = std::make_unique<ProgramRun>(installation_.helper.string(), std::vector<std::string>{}, entries,
                                               run_folder());
    EXPECT_EQ(helper->wait(), 1) << diagnosis(*helper);
    const std::string errors = helper->standard_error();
    // The text belongs to the window system and is not compared. More than one character means
    // there is something besides the line end.
    EXPECT_GT(errors.size(), 1u);
    EXPECT_EQ(errors.back(), '\n');
    EXPECT_TRUE(box_texts().empty());
}

// The processes whose image is `program`: a box the helper left behind runs it.
std::vector<pid_t> processes_running(const fs::path& program) {
    std::vector<pid_t> found;
    // The links in /proc give resolved paths, so the wanted path has to be resolved before the two
    // can be equal.
    const fs::path wanted = fs::weakly_canonical(program);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Processes have purely numeric folders in /proc; the other entries are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        // A process may end between the listing and this read, or may not let its link be read.
        // The error code turns either into a skipped entry instead of an exception.
        const fs::path image = fs::read_symlink(entry.path() / "exe", gone);
        if (!gone && image == wanted) found.push_back(std::stoi(name));
    }
    return found;
}

// A person who is away leaves the box open: the helper gives the
// installation's lifetime lock up before showing it, so an update can go on,
// and a quit request (SIGTERM, the end of the session) ends the helper and
// its box.
TEST_F(MacosShortcutTest, GivesUpItsLockForAnOpenBoxAndEndsOnAQuitRequest) {
    struct Case {
        const char* what;
        std::function<std::vector<std::string>()> documents;
        std::vector<std::string> extra;
        std::string sentence;
    };
    // In the second case the launcher's document comes first, so its bootstrap is already started
    // when the refused one brings up the box.
    const std::vector<Case> cases = {
        {"a refused document",
         [&] {
             const fs::path shared = document("shared.zarnu-launch");
             fs::permissions(shared, fs::perms::others_read, fs::perm_options::add);
             return std::vector<std::string>{shared.string()};
         },
         {},
         readable_refusal(desktop_ / "shared.zarnu-launch", "0604")},
        {"a refused document while a started bootstrap runs",
         [&] {
             const fs::path shared = document("shared-too.zarnu-launch");
             fs::permissions(shared, fs::perms::others_read, fs::perm_options::add);
             return std::vector<std::string>{document("launcher.zarnu-launch").string(), shared.string()};
         },
         {hold_},
         readable_refusal(desktop_ / "shared-too.zarnu-launch", "0604")},
    };
    // Set before any helper runs; otherwise the recorder would close the box and there would be no
    // open box to examine.
    recorder_.leave_boxes_open(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t shown = recorder_.boxes().size();
        auto helper = open(c.documents(), c.extra);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Also stops when the helper ends early, so a failure shows at once and with its diagnosis
        // instead of after the full minute.
        while (recorder_.boxes().size() == shown && !helper->poll() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(box_texts(shown), std::vector<std::string>{c.sentence}) << diagnosis(*helper);
        ASSERT_FALSE(helper->poll().has_value()) << diagnosis(*helper);

        // The temporary lock is released at the end of this statement, so the next case can start.
        // In the second case the lock must be free although the bootstrap is still held.
        EXPECT_NO_THROW(NativeFileLock(data() / native_bootstrap_lock_name, false, NativeLockSharing::lifetime,
                                       LockMode::exclusive));
        ASSERT_EQ(kill(helper->pid(), SIGTERM), 0);
        EXPECT_EQ(helper->wait(std::chrono::seconds(30)), 1) << diagnosis(*helper);
        // The started bootstrap writes there too; the helper said one thing.
        const std::string errors = helper->standard_error();
        const std::size_t said = errors.find("zarnu-shortcut: ");
        ASSERT_NE(said, std::string::npos) << errors;
        // The first prefix and the full expected line must begin at the same position, and the
        // next check finds no second prefix after it.
        EXPECT_EQ(said, errors.find("zarnu-shortcut: " + c.sentence + "\n")) << errors;
        EXPECT_EQ(errors.find("zarnu-shortcut: ", said + 1), std::string::npos) << errors;
        // A box runs in a forked child with the helper's image, so an empty list shows that the
        // box ended together with the helper.
        EXPECT_EQ(processes_running(installation_.helper), std::vector<pid_t>{});
    }
    release_bootstraps();
}

// A quit request (SIGTERM, the end of the session) ends the helper wherever
// it is, with no box and nothing said; what it started keeps running.
TEST_F(MacosShortcutTest, EndsAtAQuitRequestWithoutABox) {
    struct Case {
        const char* what;
        std::vector<std::string> documents;
        std::vector<std::string> extra;
        // How many bootstraps must have reported before the quit request is sent.
        std::size_t started;
    };
    const std::vector<Case> cases = {
        {"waiting for its first document", {}, {}, 0},
        {"watching a started bootstrap", {document("launcher.zarnu-launch").string()}, {hold_}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t shown = recorder_.boxes().size();
        auto helper = open(c.documents, c.extra);
        wait_for_reports(c.started);
        // Once the window system has set up its handler, SIGTERM is a quit request.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The process id first belongs to the shell that runs the opener, so the check names the
        // helper's program as well as the signal. A SIGTERM sent earlier would simply kill the
        // process, and its exit status would not be the expected 1.
        while (!testing::runs_catching(helper->pid(), installation_.helper, SIGTERM) && !helper->poll() &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(helper->poll().has_value()) << diagnosis(*helper);
        ASSERT_EQ(kill(helper->pid(), SIGTERM), 0);
        EXPECT_EQ(helper->wait(std::chrono::seconds(30)), 1) << diagnosis(*helper);
        EXPECT_EQ(box_texts(shown), std::vector<std::string>{});
        EXPECT_EQ(helper->standard_error().find("zarnu-shortcut: "), std::string::npos) << diagnosis(*helper);
        // The held bootstrap has not ended, so the helper's quit did not take it along.
        EXPECT_EQ(ended_count(), 0u);
        EXPECT_EQ(processes_running(installation_.helper), std::vector<pid_t>{});
    }
    release_bootstraps();
}

// Without a box every failure still says why, on standard error; with one it
// says it there too. The fully sanitized helper runs where no box can fork.
TEST_F(MacosShortcutTest, SaysWhyOnStandardErrorWhetherOrNotABoxIsShown) {
    install_sanitized_helper();
    const fs::path garbage = desktop_ / "garbage.zarnu-launch";
    private_directory(desktop_);
    atomic_write(garbage, "{not a document");
    const std::string garbage_refusal = invalid_document + " (" + json_refusal("{not a document") + ")";
    const std::string no_box = "zarnu-shortcut: The message box could not be shown: ";
    // Unlike environment(), this list names neither a display nor a video driver; each case adds
    // its own choice.
    std::vector<std::string> base{"PATH=/usr/bin:/bin", "HOME=" + home_.string(),
                                  "XDG_DATA_HOME=" + (home_ / ".local" / "share").string()};
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(kept)) base.push_back(std::string(kept) + "=" + value);
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        std::vector<std::string> documents;
        // Left empty where the wording is not fixed here; such a case still has to fail with
        // status 1 and prefix its lines.
        std::vector<std::string> first_lines;  // what standard error begins with
    };
    const std::vector<Case> cases = {
        {"no display", {}, {garbage.string()}, {}},
        {"a display that names no display", {"DISPLAY=:65000"}, {garbage.string()}, {}},
        {"a garbage document, no box", {"SDL_VIDEO_DRIVER=dummy"}, {garbage.string()},
         {"zarnu-shortcut: " + garbage_refusal}},
        {"a missing document, no box", {"SDL_VIDEO_DRIVER=dummy"}, {(desktop_ / "gone.zarnu-launch").string()}, {}},
        {"no document, no box", {"SDL_VIDEO_DRIVER=dummy"}, {}, {"zarnu-shortcut: No launch document arrived"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> entries = base;
        entries.insert(entries.end(), c.environment.begin(), c.environment.end());
        std::vector<std::string> arguments{testing::registered_opener().string()};
        arguments.insert(arguments.end(), c.documents.begin(), c.documents.end());
        ProgramRun helper("/bin/sh", arguments, entries, run_folder());
        EXPECT_EQ(helper.wait(), 1) << diagnosis(helper);
        const std::string errors = helper.standard_error();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), '\n');
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < errors.size();) {
            const std::size_t end = errors.find('\n', at);
            lines.push_back(errors.substr(at, end - at));
            at = end + 1;
        }
        // Holds for every line, so a library's message written without the helper's prefix would
        // fail the test.
        for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("zarnu-shortcut: ")) << errors;
        ASSERT_GE(lines.size(), c.first_lines.size()) << errors;
        for (std::size_t index = 0; index < c.first_lines.size(); ++index) EXPECT_EQ(lines[index], c.first_lines[index]);
        // Where the window system came up, the failed box says why it failed.
        if (!c.first_lines.empty()) {
            // Exactly one line follows the expected ones: the one about the box. Nothing is said
            // twice.
            ASSERT_EQ(lines.size(), c.first_lines.size() + 1) << errors;
            EXPECT_TRUE(lines.back().starts_with(no_box)) << errors;
            // The line must go on after the fixed words, so the reason itself is not empty.
            EXPECT_GT(lines.back().size(), no_box.size()) << errors;
        }
    }
    // None of these runs was given the test's display, so a recorded box would mean that a helper
    // had found it some other way.
    EXPECT_TRUE(box_texts().empty());
    EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace zarnu
