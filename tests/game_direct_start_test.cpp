/*
 * Checks how an installed game is found from its record and manifest and then started, either by
 * replacing the calling process or as a detached child. A fixture lays out a data folder in a
 * temporary directory, with a sample program in the game's place that leaves a report file of its
 * process id, folder, arguments, streams and environment. The tests change one part of that
 * layout, call the launcher and compare the result, the error or the report. Starts that replace
 * the process run in a forked child, so what they learn comes back through files and the exit
 * status.
 */
#include "app/launching/game_direct_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "file_layer.hpp"
#include "package_documents.hpp"
#include "platform/processes/process_identity.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::helper_program;
using testing::read_text;
using testing::ScopedVariable;
using testing::TempDir;
using testing::write_text;

const std::string game_id = "demo-game";
// Relative to the version folder. The same text places the program on disk and names it in the
// manifest, so the two cannot drift apart.
const std::string program_path = "game/bin/demo";

// An installed game in a data folder of the test's own, as the platform's
// other executables leave it: its record, its active version folder holding
// the sample bootstrap as the game's program, and the verified manifest the
// record names.
class InstalledGameTest : public ::testing::Test {
public:
    // The members below are already initialised here, so the report folder's path is in the
    // environment before any game starts. The folder itself must exist before report_files()
    // iterates over it.
    InstalledGameTest() {
        fs::create_directories(reports);
        lay_out();
    }

    // Rebuilds the whole data folder, so a test may call it again after damaging the layout. The
    // order matters: the manifest takes the program's size from the copied file, and the record
    // takes the reference that write_manifest() has just stored.
    void lay_out() {
        fs::remove_all(data());
        fs::create_directories(program().parent_path());
        fs::copy_file(helper_program("sample_bootstrap"), program());
        fs::permissions(program(), fs::perms::owner_all);
        write_manifest(manifest_document());
        write_record(record_document());
    }

    fs::path data() const { return dir / "data"; }
    fs::path version_folder() const { return data() / "games" / game_id / "versions" / "v1"; }
    fs::path program() const { return version_folder() / program_path; }
    fs::path record_path() const { return data() / "games" / game_id / "record.json"; }
    fs::path manifest_path(const std::string& reference) const {
        return data() / "verified-manifests" / ("application-" + reference + ".json");
    }

    // Describes the program with its real size on disk, so the program must have been copied
    // first. The listed level1.pak is never written to the version folder, which means the
    // successful tests also show that a start does not depend on it.
    nlohmann::json manifest_document(const std::string& platform = "macos-aarch64") const {
        auto document = testing::snapshot_document(
            {{program_path, fs::file_size(program()), 493}, {"game/data/level1.pak", 5000, 420}}, program_path);
        document["minimum_launcher"] = 1;
        document["game_id"] = game_id;
        document["display_name"] = "Demo Game";
        document["platform"] = platform;
        return testing::reparsed(document);
    }

    // Stores the document under the digest of its compact form; returns that reference.
    std::string write_manifest(const nlohmann::json& document) {
        // nlohmann::json keeps object keys sorted, so dump() gives one compact text for equal
        // values whatever order they were inserted in.
        const std::string reference = digest(document.dump(), "sha256");
        fs::create_directories(manifest_path(reference).parent_path());
        write_text(manifest_path(reference), document.dump());
        // Remembered so that the next record_document() names this manifest. A record written
        // earlier still holds the old reference until it is written again.
        manifest_reference = reference;
        return reference;
    }

    nlohmann::json record_document() const {
        return {{"schema_version", 1},
                {"installed", true},
                {"game_id", game_id},
                {"active", {{"version", "v1"}, {"manifest_ref", manifest_reference}}}};
    }

    void write_record(const nlohmann::json& record) { write_text(record_path(), record.dump()); }

    // Counts only files ending in .report, because the sample program's folder may also hold other
    // files, such as the .ended one that a later test looks for.
    std::vector<fs::path> report_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(reports))
            if (entry.path().extension() == ".report") found.push_back(entry.path());
        return found;
    }

    // Bounded only against a hang: a started game reports within moments.
    fs::path wait_for_report() const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (report_files().empty() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto found = report_files();
        if (found.size() != 1) throw std::runtime_error("expected one report, found " + std::to_string(found.size()));
        return found.front();
    }

    // The declaration order is needed: reports is built from dir, and report_into from reports.
    // Destruction runs backwards, so the variable is restored before the folder goes.
    TempDir dir;
    fs::path reports = dir / "reports";
    ScopedVariable report_into{"ZARNU_SAMPLE_REPORTS", reports.string()};
    std::string manifest_reference;
};

// The folder is called v1 while the build is build-2: the directory comes from the record's
// version, the build name from the manifest.
TEST_F(InstalledGameTest, LocatesTheActiveBuildOfAVerifiedManifest) {
    const auto located = locate_installed_game(data(), game_id);
    EXPECT_EQ(located.program, program());
    EXPECT_EQ(located.directory, version_folder());
    EXPECT_EQ(located.build, "build-2");
}

TEST_F(InstalledGameTest, TheReferenceHashesTheManifestsValuesNotItsBytes) {
    const auto document = manifest_document();
    // ordered_json keeps insertion order, so walking the sorted keys backwards gives a text with
    // the same values and the top-level keys reversed.
    nlohmann::ordered_json reordered;
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    std::reverse(keys.begin(), keys.end());
    for (const auto& key : keys) reordered[key] = document.at(key);

    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"re-indented", document.dump(4)},
        {"keys reordered", reordered.dump()},
        {"re-indented and reordered", reordered.dump(2)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Overwrites the stored file but keeps its name, so the reference still matches only if
        // the reader parses the text and hashes the compact, sorted form again.
        write_text(manifest_path(manifest_reference), row.text);
        EXPECT_EQ(locate_installed_game(data(), game_id).program, program());
    }
}

TEST_F(InstalledGameTest, AManifestHeldInTheRecordNeedsNoReference) {
    auto record = record_document();
    record["active"].erase("manifest_ref");
    record["active"]["manifest"] = manifest_document();
    write_record(record);
    // With the whole folder gone, a lookup that still went to a stored manifest would fail here.
    fs::remove_all(data() / "verified-manifests");
    EXPECT_EQ(locate_installed_game(data(), game_id).build, "build-2");
}

TEST_F(InstalledGameTest, ARelativeDataFolderIsTakenFromTheWorkingFolder) {
    struct WorkingFolder {
        explicit WorkingFolder(const fs::path& folder) { fs::current_path(folder); }
        ~WorkingFolder() { fs::current_path(previous); }
        // A default member initialiser runs before the constructor's body, so this holds the old
        // folder even though the body then changes it. The destructor goes back there before the
        // fixture removes the temporary directory.
        fs::path previous = fs::current_path();
    };
    WorkingFolder inside(dir.path());
    // The fixture creates no "elsewhere" folder, so the system could not walk this path as
    // written. The ".." has to be resolved in the text, and the results must equal the plain
    // absolute paths, since path comparison goes by components.
    const auto located = locate_installed_game("./elsewhere/../data", game_id);
    EXPECT_EQ(located.program, program());
    EXPECT_EQ(located.directory, version_folder());
}

// Every refusal is checked on the bootstrap's own road: a forked child asks
// to become the game. Had it started, the child would have become the sample
// bootstrap, ended with status 0 and left a report.
struct Refusal {
    const char* name;
    std::function<void(InstalledGameTest&)> arrange;
    std::string id;
    std::string code;  // "json" for the JSON library's own exception
    // Compared whole for the project's own errors. For "json" rows it need only occur somewhere in
    // the text, as the library adds its own wording around the exception's id.
    std::string message;
};

class DirectStartRefusalTest : public InstalledGameTest {
protected:
    // The child cannot hand an exception to its parent, so it writes the code, a newline and the
    // message to a file. The parent reads that file once the child has ended.
    void expect_refused(const Refusal& row) {
        SCOPED_TRACE(row.name);
        row.arrange(*this);
        const fs::path outcome = dir / "outcome.txt";
        const int status = testing::run_in_child([&] {
            try {
                start_installed_game(data(), row.id, true);
            } catch (const Error& error) {
                write_text(outcome, error.code + "\n" + error.what());
                // Thrown on after it is recorded, so that the child still ends as a failed call
                // would, with the status 1 expected below.
                throw;
            } catch (const nlohmann::json::exception& error) {
                write_text(outcome, std::string("json\n") + error.what());
                throw;
            }
        });
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(report_files().empty());
        // No file means that neither kind of exception was caught in the child. Stopping here
        // reports that plainly instead of failing on the read.
        if (!fs::exists(outcome)) {
            ADD_FAILURE() << "the start was not refused";
            return;
        }
        const std::string text = read_text(outcome);
        // The first newline ends the code, so a message may contain newlines of its own.
        const auto split = text.find('\n');
        EXPECT_EQ(text.substr(0, split), row.code);
        if (row.code == "json")
            EXPECT_NE(text.find(row.message), std::string::npos) << text;
        else
            EXPECT_EQ(text.substr(split + 1), row.message);
    }
};

// Each row damages one thing in a complete installation and keeps the rest consistent, so that the
// expected check is the one that answers. A new row should do the same, or an earlier check may
// hide the one it is meant for.
TEST_F(DirectStartRefusalTest, NothingStartsThatDoesNotMatch) {
    const std::string missing_record = (data() / "games" / "other-game" / "record.json").string();
    const std::vector<Refusal> rows{
        {"an upper-case id, though a whole game is installed under it",
         [](InstalledGameTest& t) {
             fs::copy(t.data() / "games" / game_id, t.data() / "games" / "Demo-Game", fs::copy_options::recursive);
             auto record = t.record_document();
             record["game_id"] = "Demo-Game";
             testing::write_text(t.data() / "games" / "Demo-Game" / "record.json", record.dump());
         },
         "Demo-Game", "invalid_identity", "Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"not installed",
         [](InstalledGameTest& t) {
             auto record = t.record_document();
             record["installed"] = false;
             t.write_record(record);
         },
         game_id, "not_installed", "The game is not installed"},
        {"another game's record",
         [](InstalledGameTest& t) {
             auto record = t.record_document();
             record["game_id"] = "other-game";
             t.write_record(record);
         },
         game_id, "not_installed", "The game is not installed"},
        {"no record", [](InstalledGameTest&) {}, "other-game", "file_read", "Cannot open file: " + missing_record},
        {"a reference of 63 characters",
         [](InstalledGameTest& t) {
             auto record = t.record_document();
             // Drops the first character of the 64-character digest, which leaves 63.
             record["active"]["manifest_ref"] = t.manifest_reference.substr(1);
             t.write_record(record);
         },
         game_id, "invalid_state", "Installed manifest reference is malformed"},
        {"an upper-case reference",
         [](InstalledGameTest& t) {
             std::string upper = t.manifest_reference;
             std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
             // The manifest is also stored under the upper-case name, so the refusal comes from
             // the spelling of the reference and not from a missing file.
             fs::copy_file(t.manifest_path(t.manifest_reference), t.manifest_path(upper));
             auto record = t.record_document();
             record["active"]["manifest_ref"] = upper;
             t.write_record(record);
         },
         game_id, "invalid_identity", "Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"a changed manifest value",
         [](InstalledGameTest& t) {
             auto document = t.manifest_document();
             document["display_name"] = "Demo Game!";
             testing::write_text(t.manifest_path(t.manifest_reference), document.dump());
         },
         game_id, "content_mismatch", "The stored game manifest changed"},
        {"a build for another platform",
         [](InstalledGameTest& t) {
             // This must come before the record is written: it stores the manifest under its own
             // new digest and updates manifest_reference. Record and digest then agree, and the
             // platform alone is wrong.
             t.write_manifest(t.manifest_document("linux-x86_64"));
             t.write_record(t.record_document());
         },
         game_id, "platform_mismatch", "Installed game build is for another platform"},
        {"a linked version folder",
         [](InstalledGameTest& t) {
             // The files stay reachable through the link with the right sizes, so only a check for
             // links can refuse them. The moved folder lies outside data() and lay_out() does not
             // remove it, so another row would need a different name.
             fs::rename(t.version_folder(), t.dir / "moved");
             fs::create_directory_symlink(t.dir / "moved", t.version_folder());
         },
         game_id, "unsafe_path", "Managed path contains a symbolic link"},
        {"a program one byte short",
         [](InstalledGameTest& t) { fs::resize_file(t.program(), fs::file_size(t.program()) - 1); },
         game_id, "content_mismatch", "The game's program is missing or changed"},
        {"a folder where the program belongs",
         [](InstalledGameTest& t) {
             fs::remove(t.program());
             fs::create_directory(t.program());
         },
         game_id, "content_mismatch", "The game's program is missing or changed"},
        {"a record without an active build",
         [](InstalledGameTest& t) {
             auto record = t.record_document();
             record.erase("active");
             t.write_record(record);
         },
         game_id, "json", "out_of_range.403"},
        {"\"installed\" given as text",
         [](InstalledGameTest& t) {
             auto record = t.record_document();
             record["installed"] = "true";
             t.write_record(record);
         },
         game_id, "json", "type_error.302"},
    };
    for (const auto& row : rows) {
        expect_refused(row);
        // A file left from this row would make the next one look refused even if its game had
        // started. Reports are cleared for the same reason, and lay_out() undoes the row's damage.
        fs::remove(dir / "outcome.txt");
        fs::remove_all(reports);
        fs::create_directory(reports);
        lay_out();
    }
}

// On success the call does not return, since the process becomes the game. The status is therefore
// the game's own, and the process id written beforehand must be the one the game reports.
TEST_F(InstalledGameTest, ReplacingTheProcessRunsTheGameInItsFolderWithTheInheritedEnvironment) {
    const fs::path pid_file = dir / "caller.pid";
    const int status = testing::run_in_child([&] {
        // Set in the child only, so the test process keeps its own environment. The count of 1
        // below shows that the variable is neither dropped nor doubled.
        setenv("LD_ZARNU_PROBE", "kept", 1);
        write_text(pid_file, std::to_string(getpid()));
        start_installed_game(data(), game_id, true);
    });
    ASSERT_EQ(status, 0);
    const auto report = testing::read_report(wait_for_report());
    EXPECT_EQ(report.value("pid"), read_text(pid_file));
    EXPECT_EQ(report.value("cwd"), version_folder().string());
    EXPECT_EQ(report.value("argv0"), program().string());
    EXPECT_TRUE(report.arguments.empty());
    EXPECT_EQ(std::count(report.environment.begin(), report.environment.end(), "LD_ZARNU_PROBE=kept"), 1);
}

// Points this process's standard output and error at files for a scope.
class RedirectedStreams {
public:
    // The initialisers duplicate the old descriptors before the body replaces them, which is what
    // the destructor needs to put them back.
    RedirectedStreams(const fs::path& output, const fs::path& errors)
        : saved_output_(dup(1)), saved_errors_(dup(2)) {
        // What the test printed so far belongs to the test's own streams.
        std::fflush(stdout);
        std::fflush(stderr);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // dup2 clears close-on-exec on the new descriptor, so a started program inherits 1 and 2,
        // while the descriptors from open() are closed here and would not survive an exec.
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
    ~RedirectedStreams() {
        dup2(saved_output_, 1);
        dup2(saved_errors_, 2);
        close(saved_output_);
        close(saved_errors_);
    }
    // A copy would restore and close the same saved descriptors a second time.
    RedirectedStreams(const RedirectedStreams&) = delete;
    RedirectedStreams& operator=(const RedirectedStreams&) = delete;

private:
    int saved_output_;
    int saved_errors_;
};

TEST_F(InstalledGameTest, ADetachedGameRunsOnInAGroupOfItsOwn) {
    // The game waits for a file nobody writes, so it is still running when
    // the call has returned; the test ends it.
    ScopedVariable hold("ZARNU_SAMPLE_HOLD", (dir / "never").string());
    const fs::path output = dir / "caller.out";
    const fs::path errors = dir / "caller.err";
    {
        // The inner scope ends before the checks, so failure messages reach the test's real output
        // and not the files being examined.
        RedirectedStreams streams(output, errors);
        start_installed_game(data(), game_id, false);
    }
    const auto report = testing::read_report(wait_for_report());
    const auto pid = std::stoull(report.value("pid"));

    EXPECT_EQ(native_process_state(native_process_identity(pid)), NativeProcessState::running);
    EXPECT_FALSE(fs::exists(reports / (report.value("pid") + ".ended")));
    EXPECT_EQ(report.value("pgid"), report.value("pid"));
    // Being outside the test's group, the game does not receive signals sent to that whole group,
    // such as an interrupt from the terminal.
    EXPECT_NE(report.value("pgid"), std::to_string(getpgrp()));
    EXPECT_EQ(report.value("cwd"), version_folder().string());
    EXPECT_EQ(report.value("stdin"), "/dev/null");
    // The game's standard output goes to the caller's standard error as well, which keeps the
    // caller's own standard output empty, as checked below.
    EXPECT_EQ(report.value("stdout"), errors.string());
    EXPECT_EQ(report.value("stderr"), errors.string());
    EXPECT_TRUE(report.arguments.empty());
    EXPECT_NE(read_text(errors).find("sample bootstrap " + report.value("pid") + " started as: " + program().string()),
              std::string::npos);
    EXPECT_EQ(read_text(output), "");

    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    int status = 0;
    // waitpid accepts only a direct child, so this shows that the game was started without a
    // process in between, and it also reaps it. WIFSIGNALED then confirms that the game ran until
    // the kill.
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(LocalStorageFailure, NamesTheCodesOfStorageThatFailed) {
    struct Case {
        std::string code;
        bool storage;
    };
    // The match must be exact in case, length and spacing. The last row is "file_sync" plus a NUL,
    // 10 characters in all, which a comparison of C strings would wrongly take for the 9-character
    // code.
    const std::vector<Case> cases{
        {"file_sync", true},       {"file_write", true},         {"permissions", true},
        {"journal_write", true},   {"insufficient_space", true}, {"file_read", false},
        {"", false},               {"FILE_WRITE", false},        {"file_write ", false},
        {"insufficient", false},   {"content_mismatch", false},  {std::string("file_sync\0", 10), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(local_storage_failure(row.code), row.storage);
    }
}

}  // namespace
}  // namespace zarnu
