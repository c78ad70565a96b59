/*
 * Exercises moving entries into place, removing them and choosing a temporary folder, using real
 * files. Tests in this process work inside a TempDir and compare the tree afterwards, while a
 * recorder or fault object hooks the file layer for as long as it is in scope. The temporary
 * folder tests change TMPDIR, and often /tmp as well, so they run in a child process and report
 * through its exit status. Zero means that every check held, a negative status means that the
 * mount was refused and the test is skipped, and anything else is a failure.
 */
#include "platform/files/posix_native_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "host/temporary_folder.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RenameReplace, ReplacesTheDestinationAndNamesAMissingSource) {
    TempDir dir;
    testing::write_text(dir / "new", "new");
    testing::write_text(dir / "current", "old");
    native_files::rename_replace(dir / "new", dir / "current");
    EXPECT_EQ(testing::read_text(dir / "current"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));

    // The first move used up "new", so the same call now has no source. It must fail before
    // touching the destination, which still reads "new" afterwards.
    EXPECT_ZARNU_ERROR(native_files::rename_replace(dir / "new", dir / "current"), "file_write",
                       "Cannot move " + (dir / "new").string() + " into place");
    EXPECT_EQ(testing::read_text(dir / "current"), "new");
}

// The rename goes through the file layer and is followed by the flushes that
// make it hold after a power cut: the folder left first, so that the entry
// never comes back under its old name once the new folder has lost it.
TEST(RenameReplace, FlushesTheFolderLeftThenTheFolderEntered) {
    TempDir dir;
    // Steps are compared as exact text below. Resolving links in the temporary path first keeps a
    // different spelling of the same folder from failing the comparison.
    const std::string root = fs::canonical(dir.path()).string();
    fs::create_directories(dir / "staging" / "tree");
    fs::create_directories(dir / "versions");
    testing::write_text(dir / "staging" / "file", "x");
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        std::vector<std::string> steps;
    };
    // Moving between folders expects three steps: the rename, then one flush for each folder.
    // Moving within a folder changes just one folder, so a single flush follows and a repeated one
    // would fail the test.
    const Case cases[] = {
        {"between folders", root + "/staging/tree", root + "/versions/tree",
         {"rename " + root + "/staging/tree " + root + "/versions/tree", "flush " + root + "/staging",
          "flush " + root + "/versions"}},
        {"within a folder", root + "/staging/file", root + "/staging/renamed",
         {"rename " + root + "/staging/file " + root + "/staging/renamed", "flush " + root + "/staging"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each case is compared with its own calls alone.
        host::FileCallRecorder recorder;
        native_files::rename_replace(c.from, c.to);
        EXPECT_EQ(testing::call_steps(recorder.calls()), c.steps);
        EXPECT_TRUE(fs::exists(c.to));
    }
    // The flush comes after the rename, so file_sync means that the move is not known to be
    // durable, not that it did not happen. A caller cannot take this error as proof that the
    // source still has its old name.
    host::FileFault broken(host::FileCall::flush, EIO);
    testing::write_text(dir / "staging" / "again", "x");
    EXPECT_ZARNU_ERROR(native_files::rename_replace(dir / "staging" / "again", dir / "versions" / "again"), "file_sync",
                       "Could not durably synchronize directory");
}

TEST(RemoveOrTrash, RemovesSingleEntriesOnly) {
    TempDir dir;
    testing::write_text(dir / "file", "x");
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "full");
    testing::write_text(dir / "full" / "kept", "x");

    EXPECT_TRUE(native_files::remove_or_trash(dir / "file", dir / "trash"));
    EXPECT_TRUE(native_files::remove_or_trash(dir / "empty", dir / "trash"));
    // A missing entry counts as removed, so repeating a removal succeeds.
    EXPECT_TRUE(native_files::remove_or_trash(dir / "missing", dir / "trash"));
    // A folder with content is refused rather than emptied. The message holds the Linux number and
    // text for ENOTEMPTY, which ties this expectation to that platform.
    EXPECT_ZARNU_ERROR(native_files::remove_or_trash(dir / "full", dir / "trash"), "file_remove",
                       "Cannot remove " + (dir / "full").string() +
                           " (error 39, Directory not empty); remove it yourself, then try again");
    // With "full" as the sole name left, the successful removals also left no "trash" entry
    // behind.
    EXPECT_EQ(testing::folder_names(dir.path()), std::vector<std::string>{"full"});
}

TEST(RemoveAfterExit, RemovesAtOnceAndIgnoresFailures) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    // The folder still contains "b", so this removal has to be recursive, unlike remove_or_trash.
    native_files::remove_after_exit(dir / "a");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_NO_THROW(native_files::remove_after_exit(dir / "missing"));
}

// Runs body with TMPDIR set to value (unset when null) in a child whose /tmp
// is a fresh, empty volume, so the system's real temporary folder is untouched.
int with_fresh_tmp(const char* value, const std::function<void()>& body) {
    return testing::run_with_tmpfs("/tmp", 1 << 20, [&] {
        // Mode 01777 is the usual mode of a shared temporary folder: everyone may create entries,
        // and the sticky bit keeps users from removing those of others.
        testing::child_check(::chmod("/tmp", 01777) == 0, "make the fresh /tmp shared");
        // The environment is changed inside the child, so the test process and later tests keep
        // their own TMPDIR.
        if (value)
            ::setenv("TMPDIR", value, 1);
        else
            ::unsetenv("TMPDIR");
        body();
    });
}

TEST(TemporaryDirectory, UsesAPrivateTmpdir) {
    TempDir dir;
    fs::create_directory(dir / "mine");
    // Privacy is what qualifies this folder. The next test expects one with mode 0755 to be passed
    // over.
    fs::permissions(dir / "mine", fs::perms(0700));
    std::string mine = (dir / "mine").string();
    int status = testing::run_in_child([&] {
        ::setenv("TMPDIR", mine.c_str(), 1);
        testing::child_check(native_files::temporary_directory("/ignored") == mine, "TMPDIR is used");
    });
    EXPECT_EQ(status, 0);
}

TEST(TemporaryDirectory, FallsBackToAPrivateFolderOfTheUserBelowTheSharedOne) {
    TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));
    std::string open = (dir / "open").string();
    // None of these values qualifies: unset, a folder others can read, the shared folder itself
    // and a relative path. The cast gives the null entry the same type as the strings, without
    // which the list's element type could not be deduced.
    for (const char* tmpdir : {static_cast<const char*>(nullptr), open.c_str(), "/tmp", "relative"}) {
        SCOPED_TRACE(tmpdir ? tmpdir : "unset");
        int status = with_fresh_tmp(tmpdir, [] {
            // For effective user id 1000 this is /tmp/zarnu-1000.
            fs::path expected = "/tmp/zarnu-" + std::to_string(::geteuid());
            testing::child_check(native_files::temporary_directory("") == expected, "per-user folder");
            testing::child_check(testing::node_mode(expected) == 0700, "mode 0700");
            testing::child_check(testing::node_mode("/tmp") == 01777, "the shared folder is unchanged");
            // The first call created the folder. The second meets an existing entry and must
            // accept it as its own instead of refusing it.
            testing::child_check(native_files::temporary_directory("") == expected, "found again");
        });
        if (status < 0) GTEST_SKIP() << "mounting a fresh /tmp is refused here";
        EXPECT_EQ(status, 0);
    }
}

TEST(TemporaryDirectory, RefusesAPerUserFolderThatSomeoneElsePrepared) {
    int status = with_fresh_tmp(nullptr, [] {
        // The name and mode are exactly what the code under test would choose, so the foreign
        // owner is the one thing left to refuse.
        std::string planted = "/tmp/zarnu-" + std::to_string(::geteuid());
        testing::child_check(::mkdir(planted.c_str(), 0700) == 0, "plant");
        testing::child_check(::chown(planted.c_str(), testing::ordinary_uid(), testing::ordinary_gid()) == 0, "chown");
        try {
            native_files::temporary_directory("");
            testing::child_check(false, "a planted folder was used");
        } catch (const Error& error) {
            testing::child_check(error.code == "permissions", error.code);
        }
    });
    if (status < 0) GTEST_SKIP() << "mounting a fresh /tmp is refused here";
    EXPECT_EQ(status, 0);
}

// Killed at any step of making the per-user folder below a shared folder
// whose default list hands access to another user, a run leaves nothing
// that makes the next run refuse the folder.
TEST(TemporaryDirectoryCrashes, ACrashWhileCreatingThePerUserFolderNeverBlocksTheNextRun) {
    int status = with_fresh_tmp(nullptr, [] {
        const fs::path expected = "/tmp/zarnu-" + std::to_string(::geteuid());
        auto prepare = [] {
            // Each run starts from an empty /tmp. The folder itself stays because it is the root
            // of the mounted volume.
            for (const std::string& name : testing::folder_names("/tmp")) fs::remove_all(fs::path("/tmp") / name);
            // A new folder inherits its parent's default list, so the per-user folder could start
            // with an entry for the ordinary user. The check below therefore looks at access lists
            // as well as mode 0700.
            testing::set_default_access_list("/tmp", "u::rwx,u:" + std::to_string(testing::ordinary_uid()) +
                                                         ":rwx,g::rwx,m::rwx,o::rwx");
        };
        testing::crash_at_every_call(prepare, [] { host::user_temporary_directory(); },
                                     [&](const host::RecordedCall& call) {
                                         const std::string step = host::file_call_name(call.call);
                                         fs::path folder;
                                         // This call plays the next run, on whatever the killed
                                         // one left behind. Catching the error here lets the
                                         // message name the step that was interrupted.
                                         try {
                                             folder = host::user_temporary_directory();
                                         } catch (const Error& error) {
                                             testing::child_check(false, "after a crash at " + step + ": " +
                                                                             error.what());
                                         }
                                         testing::child_check(folder == expected, "the per-user folder");
                                         testing::child_check(testing::node_mode(folder) == 0700 &&
                                                                  !testing::has_access_lists(folder),
                                                              "private after a crash at " + step);
                                     });
    });
    if (status < 0) GTEST_SKIP() << "mounting a fresh /tmp is refused here";
    EXPECT_EQ(status, 0);
}

TEST(TemporaryDirectory, GivesAnOrdinaryUserAFolderOfItsOwn) {
    int status = with_fresh_tmp(nullptr, [] {
        int child = testing::run_as_ordinary_user([] {
            fs::path folder = host::user_temporary_directory();
            testing::child_check(folder == "/tmp/zarnu-" + std::to_string(testing::ordinary_uid()), folder.string());
            testing::child_check(testing::node_status(folder).st_uid == testing::ordinary_uid(), "owned");
        });
        // The ordinary user's checks run in a child of this child, so their result has to be
        // passed on here or a failure in them would go unnoticed.
        testing::child_check(child == 0, "ordinary user's folder");
    });
    if (status < 0) GTEST_SKIP() << "mounting a fresh /tmp is refused here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zarnu
