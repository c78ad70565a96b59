/*
 * Exercises three operations on private entries: reserving a new staging folder, committing a file
 * or folder to a free name, and exchanging two folders. Commit and exchange take an optional
 * callback that runs after the first checks and before the rename. Tests use it to change the tree
 * midway and expect a second check to notice. Failures are matched by code and message, and then
 * the tree is read again to show what moved and what stayed. FileFault objects hook one kind of
 * file call while in scope, and cases that need mounts run in a child process and are skipped if
 * mounting is refused.
 */
#include "platform/files/private_directories.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using host::FileCall;
using host::FileFault;
using testing::TempDir;

// A rename keeps the inode number, so comparing it before and after shows that the very same
// folder moved and that no copy took its place.
ino_t inode(const fs::path& path) { return testing::node_status(path).st_ino; }

fs::path private_folder(const fs::path& path) {
    fs::create_directory(path);
    // The mode a new folder gets depends on the process's umask, so it is set explicitly.
    // Otherwise the privacy checks under test could fail for the wrong reason.
    fs::permissions(path, fs::perms(0700));
    return path;
}

fs::path private_file(const fs::path& path, const std::string& content) {
    testing::write_text(path, content);
    fs::permissions(path, fs::perms(0600));
    return path;
}

TEST(PrivateDirectoryNew, CreatesAnEmptyPrivateFolder) {
    TempDir dir;
    fs::create_directory(dir / "parent");
    fs::permissions(dir / "parent", fs::perms(0755));
    // The default list applies to entries created below the parent and leaves the parent's own
    // mode at 0755. The new folder would normally inherit the extra user's entry, so the empty
    // list text expected below shows that it was dropped.
    testing::set_default_access_list(dir / "parent", "u::rwx,u:" + std::to_string(testing::ordinary_uid()) +
                                                         ":rwx,g::---,m::rwx,o::---");

    private_directory_new(dir / "parent" / "staging");

    EXPECT_EQ(testing::node_mode(dir / "parent" / "staging"), 0700u);
    EXPECT_EQ(testing::access_list_text(dir / "parent" / "staging"), "");
    EXPECT_TRUE(fs::is_empty(dir / "parent" / "staging"));
    EXPECT_EQ(testing::node_mode(dir / "parent"), 0755u);
}

TEST(PrivateDirectoryNew, NeverReusesAnExistingEntry) {
    TempDir dir;
    fs::create_directory(dir / "exists");
    testing::write_text(dir / "exists" / "content", "kept");
    testing::write_text(dir / "file", "kept");
    // A folder and a plain file both count as taken. Neither is reused or emptied, and their
    // content is read back afterwards.
    for (const fs::path& path : {dir / "exists", dir / "file"}) {
        SCOPED_TRACE(path);
        EXPECT_ZARNU_ERROR(private_directory_new(path), "native_install_commit",
                           "Cannot reserve new private staging directory");
    }
    EXPECT_EQ(testing::read_text(dir / "exists" / "content"), "kept");
    EXPECT_EQ(testing::read_text(dir / "file"), "kept");

    // A full disk gives the same code and message as a taken name, so a caller cannot tell the two
    // apart from the error.
    FileFault full(FileCall::make_directory, ENOSPC);
    EXPECT_ZARNU_ERROR(private_directory_new(dir / "new"), "native_install_commit",
                       "Cannot reserve new private staging directory");
}

// Killed at any step of creating a staging folder below a parent whose
// default list hands access to another user, a run never leaves the name
// taken: the next run creates it.
TEST(PrivateDirectoryNewCrashes, ACrashWhileCreatingNeverTakesTheName) {
    TempDir dir;
    const fs::path parent = dir / "parent";
    // Rebuilding the parent gives each interrupted run the same start, with no staging entry left
    // by the one before.
    auto prepare = [&] {
        fs::remove_all(parent);
        fs::create_directory(parent);
        testing::set_default_access_list(parent, "u::rwx,u:" + std::to_string(testing::ordinary_uid()) +
                                                     ":rwx,g::---,m::rwx,o::---");
    };
    testing::crash_at_every_call(prepare, [&] { private_directory_new(parent / "staging"); },
                                 [&](const host::RecordedCall& call) {
                                     SCOPED_TRACE(host::file_call_name(call.call));
                                     // An existing entry of any kind would make this call throw,
                                     // so its success shows that the killed run left nothing under
                                     // the final name.
                                     EXPECT_NO_THROW(private_directory_new(parent / "staging"));
                                     EXPECT_EQ(testing::node_mode(parent / "staging"), 0700u);
                                     EXPECT_FALSE(testing::has_access_lists(parent / "staging"));
                                 });
}

TEST(PrivateDirectoryNew, RequiresOrdinaryExistingParents) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", links / "link");
    // One parent does not exist and the other is a link to a real folder. The checks after the
    // loop show that no missing parent was created and that nothing was written through the link.
    for (const fs::path& path : {dir / "missing" / "new", links / "link" / "new"}) {
        SCOPED_TRACE(path);
        EXPECT_ZARNU_ERROR(private_directory_new(path), "unsafe_path",
                           "New private directory requires ordinary existing parents");
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(PrivateDirectoryNew, RefusesUnboundedPaths) {
    TempDir dir;
    fs::create_directory(dir / "a");
    // The path would resolve to a plain new name beside "a", yet it is refused for containing a
    // parent step at all.
    EXPECT_ZARNU_ERROR(private_directory_new(dir / "a" / ".." / "b"), "unsafe_path",
                       "New private directory cannot traverse parents");
    EXPECT_ZARNU_ERROR(private_directory_new(""), "unsafe_path",
                       "New private directory requires a bounded path without NUL bytes");
    EXPECT_ZARNU_ERROR(private_directory_new("/"), "unsafe_path",
                       "New private directory cannot be a filesystem root or exceed its absolute path bound");

    // Counts the components of the temporary path below the root, so that the depth built next is
    // exact wherever that path lies. An empty component, as left by a trailing slash, does not
    // count.
    std::size_t base = 0;
    for (const auto& component : dir.path().relative_path()) base += component.empty() ? 0 : 1;
    fs::path deep = dir.path();
    // Fills the path up to 128 components. With a base of 2, as in /tmp/x, i runs from 2 to 127
    // and adds 126 folders.
    for (std::size_t i = base; i < 128; ++i) deep /= "d";
    fs::create_directories(deep);
    // The new folder has exactly 128 folders above it, not counting the root, which is the deepest
    // ancestry accepted.
    EXPECT_NO_THROW(private_directory_new(deep / "ok"));
    fs::create_directory(deep / "d");
    // One level more gives 129 folders above the new one, and the call fails with size_limit
    // instead of unsafe_path.
    EXPECT_ZARNU_ERROR(private_directory_new(deep / "d" / "new"), "size_limit",
                       "New private directory ancestry exceeds its bound");
}

TEST(CommitPrivatePathNew, MovesAPrivateFileOrFolderIntoPlace) {
    TempDir dir;
    private_folder(dir / "staging");
    private_file(dir / "staging" / "payload", "data");
    private_file(dir / "record", "record");
    ino_t folder_inode = inode(dir / "staging");
    bool verified = false;

    commit_private_path_new(dir / "staging", dir / "installed", [&] { verified = true; });
    // An empty callback means that there is nothing to verify. The destination lies inside the
    // folder committed one line earlier, so a committed folder can itself be the parent of a later
    // commit.
    commit_private_path_new(dir / "record", dir / "installed" / "record", {});

    EXPECT_TRUE(verified);
    EXPECT_EQ(inode(dir / "installed"), folder_inode);
    EXPECT_EQ(testing::read_text(dir / "installed" / "payload"), "data");
    EXPECT_EQ(testing::read_text(dir / "installed" / "record"), "record");
    EXPECT_FALSE(fs::exists(dir / "staging"));
}

TEST(CommitPrivatePathNew, NeverReplacesAnExistingDestination) {
    TempDir dir;
    private_folder(dir / "staging");
    fs::create_directory(dir / "installed");
    testing::write_text(dir / "installed" / "old", "old");
    // After the refusal both sides are intact: the staging folder is still there for the caller to
    // use or remove, and the old content is unchanged.
    EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "staging", dir / "installed", {}), "already_installed",
                       "Cannot atomically install without replacing an existing destination");
    EXPECT_TRUE(fs::exists(dir / "staging"));
    EXPECT_EQ(testing::read_text(dir / "installed" / "old"), "old");
}

TEST(CommitPrivatePathNew, RequiresAPrivateSource) {
    struct Case {
        const char* name;
        bool folder;
        mode_t mode;
        bool second_link;
    };
    // Each case breaks one rule. Folders must not be open to others, files must not be readable by
    // others or executable, and a file with mode 0600 is still refused when a second hard link
    // gives it another name.
    for (const Case& c : {Case{"open folder", true, 0755, false}, Case{"open file", false, 0644, false},
                          Case{"executable file", false, 0700, false}, Case{"linked file", false, 0600, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path source = dir / "source";
        if (c.folder)
            fs::create_directory(source);
        else
            testing::write_text(source, "x");
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
        if (c.second_link) fs::create_hard_link(source, dir / "second");
        bool called = false;
        EXPECT_ZARNU_ERROR(commit_private_path_new(source, dir / "destination", [&] { called = true; }),
                           "native_install_commit", "Commit source must be private and owned by this user");
        // The source is checked before the callback runs, so no verification is spent on a source
        // that would be refused anyway.
        EXPECT_FALSE(called);
        EXPECT_FALSE(fs::exists(dir / "destination"));
    }
}

TEST(CommitPrivatePathNew, RefusesASourceReplacedDuringVerification) {
    TempDir dir;
    private_folder(dir / "staging");
    EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "staging", dir / "installed",
                                               [&] {
                                                   // The replacement has the same name, type and mode
                                                   // as the verified folder. Only its identity differs,
                                                   // so comparing names or modes again after the
                                                   // callback would miss the change.
                                                   fs::rename(dir / "staging", dir / "verified");
                                                   private_folder(dir / "staging");
                                               }),
                       "native_install_commit", "Source identity changed during verification");
    EXPECT_FALSE(fs::exists(dir / "installed"));
    // This is the unverified replacement. It stays where the callback put it.
    EXPECT_TRUE(fs::exists(dir / "staging"));

    private_file(dir / "file", "x");
    // The file keeps its inode here, but its link count rises from 1 to 2. The second check must
    // therefore cover more than the inode number.
    EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "file", dir / "installed-file",
                                               [&] { fs::create_hard_link(dir / "file", dir / "extra"); }),
                       "native_install_commit", "Source identity changed during verification");
    EXPECT_FALSE(fs::exists(dir / "installed-file"));
}

TEST(CommitPrivatePathNew, PassesOnWhatVerificationThrowsAndMovesNothing) {
    TempDir dir;
    private_folder(dir / "staging");
    // The callback's own code and message reach the caller unchanged and are not wrapped as
    // native_install_commit, so the reason for a failed verification stays visible.
    EXPECT_ZARNU_ERROR(
        commit_private_path_new(dir / "staging", dir / "installed",
                                [] { throw Error("content_mismatch", "Staged content does not match"); }),
        "content_mismatch", "Staged content does not match");
    EXPECT_TRUE(fs::exists(dir / "staging"));
    EXPECT_FALSE(fs::exists(dir / "installed"));
}

TEST(CommitPrivatePathNew, RefusesLinkedAncestryAndIndistinctPaths) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    private_folder(dir / "staging");
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", links / "link");
    EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "staging", links / "link" / "installed", {}), "unsafe_path",
                       "Directory commit requires ordinary existing ancestry");
    EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "staging", dir / "missing" / "installed", {}), "unsafe_path",
                       "Directory commit requires ordinary existing ancestry");
    // Both arguments name the same entry, one of them with a "." in it. They must count as equal
    // despite the different spelling.
    EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "staging", dir / "." / "staging", {}), "unsafe_path",
                       "Directory commit requires distinct bounded paths");
    EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "staging", "/", {}), "unsafe_path",
                       "Directory commit requires distinct bounded paths");
    // The first refused commit pointed through the link into this folder, so its being empty shows
    // that the link was not followed.
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// The verification may run for long; whatever it swaps into the
// destination's path meanwhile, above all a link to a folder another user can
// write, never receives the verified tree.
TEST(CommitPrivatePathNew, RefusesADestinationFolderSwappedDuringVerification) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and
        // receive both folders as arguments. The folders are created anew for each case.
        void (*swap)(const fs::path& data, const fs::path& shared);
    };
    const Case cases[] = {
        {"parent becomes a link to a shared folder",
         [](const fs::path& data, const fs::path& shared) {
             fs::rename(data / "versions", data / "versions-aside");
             fs::create_directory_symlink(shared, data / "versions");
         }},
        {"grandparent becomes a link to a shared tree",
         [](const fs::path& data, const fs::path& shared) {
             fs::rename(data, data.parent_path() / "data-aside");
             // Gives the linked tree a "versions" folder as well, so the destination path still
             // resolves after the swap. A rename by path would succeed and land in the shared
             // tree.
             fs::create_directory(shared / "versions");
             fs::create_directory_symlink(shared, data);
         }},
        {"parent becomes another folder",
         [](const fs::path& data, const fs::path&) {
             // No link is involved this time: an ordinary folder, writable by everyone, takes the
             // parent's name. Looking for links alone would not notice it.
             fs::rename(data / "versions", data / "versions-aside");
             fs::create_directory(data / "versions");
             fs::permissions(data / "versions", fs::perms::all);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path data = dir / "data";
        const fs::path shared = dir / "shared";
        fs::create_directories(data / "versions");
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all);
        private_folder(dir / "staging");
        private_file(dir / "staging" / "payload", "verified");

        EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "staging", data / "versions" / "1",
                                                   [&] { c.swap(data, shared); }),
                           "native_install_commit", "Destination folder changed during verification");
        // Staging lies outside the swapped folders, so the verified payload must still be in its
        // old place in all three cases.
        EXPECT_TRUE(fs::is_regular_file(dir / "staging" / "payload"));
        // The status is taken without following a final link, so even a dangling link under the
        // destination name would count as an entry.
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / "versions" / "1")));
        // The first case would deliver the tree here, since its link replaces "versions" itself.
        // In the second the link stands one level higher, so the tree would land in
        // shared/versions/1.
        EXPECT_FALSE(fs::exists(shared / "1"));
        EXPECT_FALSE(fs::exists(shared / "versions" / "1"));
    }
}

TEST(CommitPrivatePathNew, ReportsAFailedRenameAsACommitFailure) {
    TempDir dir;
    private_folder(dir / "staging");
    // EINVAL is what Linux reports when a file system does not support an exclusive rename. The
    // message matches that for an existing destination, but the code is native_install_commit and
    // not already_installed, so callers have to tell them apart by code.
    FileFault unsupported(FileCall::rename_exclusive, EINVAL);
    EXPECT_ZARNU_ERROR(commit_private_path_new(dir / "staging", dir / "installed", {}), "native_install_commit",
                       "Cannot atomically install without replacing an existing destination");
}

// Sets up two private folders below one private parent, since the exchange demands privacy of the
// parents too. Each holds a "side" file naming where it began, so reading left()/side tells
// whether a swap took place: "left" before it, "right" after it.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        private_folder(dir_ / "root");
        private_folder(left());
        private_folder(right());
        testing::write_text(left() / "side", "left");
        testing::write_text(right() / "side", "right");
    }
    fs::path left() const { return dir_ / "root" / "current"; }
    fs::path right() const { return dir_ / "root" / "next"; }

    TempDir dir_;
};

TEST_F(Exchange, SwapsTheFoldersAndFlushesBothParents) {
    ino_t left_inode = inode(left());
    ino_t right_inode = inode(right());
    FileFault counting(FileCall::flush, EIO, FileFault::always);
    bool verified = false;

    exchange_private_directories(left(), right(), [&] { verified = true; });

    EXPECT_TRUE(verified);
    EXPECT_EQ(inode(left()), right_inode);
    EXPECT_EQ(inode(right()), left_inode);
    EXPECT_EQ(testing::read_text(left() / "side"), "right");
    // Both folders share one parent, yet two flushes are expected: one for each argument, without
    // merging equal parents.
    EXPECT_EQ(counting.calls(), 2u);
}

TEST_F(Exchange, RequiresPrivateFoldersAndParents) {
    struct Case {
        const char* name;
        fs::path path;
        mode_t mode;
    };
    // The parent is opened in the first case and one of the two folders in the second. Even group
    // access, as in 0750, is enough for a refusal.
    for (const Case& c : {Case{"open parent", dir_ / "root", 0755}, Case{"open folder", right(), 0750}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        EXPECT_ZARNU_ERROR(exchange_private_directories(left(), right(), {}), "native_install_commit",
                           "Directory exchange requires private owned roots and parents");
        // Restored so that the next case has a single fault and the fixture's folder is private
        // again.
        ASSERT_EQ(::chmod(c.path.c_str(), 0700), 0);
    }
    EXPECT_EQ(testing::read_text(left() / "side"), "left");
}

TEST_F(Exchange, RefusesIndistinctPaths) {
    EXPECT_ZARNU_ERROR(exchange_private_directories(left(), dir_ / "root" / "." / "current", {}), "unsafe_path",
                       "Directory exchange needs distinct bounded paths");
    EXPECT_ZARNU_ERROR(exchange_private_directories(left(), "/", {}), "unsafe_path",
                       "Directory exchange needs distinct bounded paths");
}

TEST_F(Exchange, RefusesOneFolderUnderTwoNamesAndFoldersOnTwoVolumes) {
    int status = testing::run_with_tmpfs(right(), 1 << 20, [&] {
        // right() is now the root of another, private volume.
        testing::child_check(::chmod(right().c_str(), 0700) == 0, "chmod volume root");
        try {
            exchange_private_directories(left(), right(), {});
            testing::child_check(false, "exchange across volumes succeeded");
        } catch (const Error& error) {
            testing::child_check(std::string(error.what()) == "Directory exchange requires distinct roots on one volume",
                                 error.what());
        }
        // The same folder under a second name.
        testing::child_check(::mount(left().c_str(), right().c_str(), nullptr, MS_BIND, nullptr) == 0, "bind");
        try {
            exchange_private_directories(left(), right(), {});
            testing::child_check(false, "exchange of a folder with itself succeeded");
        } catch (const Error& error) {
            testing::child_check(std::string(error.what()) == "Directory exchange requires distinct roots on one volume",
                                 error.what());
        }
    });
    if (status < 0) GTEST_SKIP() << "mounting is refused here";
    EXPECT_EQ(status, 0);
}

TEST_F(Exchange, RefusesFoldersReplacedDuringVerification) {
    EXPECT_ZARNU_ERROR(exchange_private_directories(left(), right(),
                                                    [&] {
                                                        // Puts a fresh private folder in place of the one
                                                        // already checked. The exchange must stop before
                                                        // swapping, so the checks below find the left
                                                        // content in its place and the original right folder
                                                        // under "moved".
                                                        fs::rename(right(), dir_ / "root" / "moved");
                                                        private_folder(right());
                                                    }),
                       "native_install_commit", "Directory exchange identities changed during verification");
    EXPECT_EQ(testing::read_text(left() / "side"), "left");
    EXPECT_EQ(testing::read_text(dir_ / "root" / "moved" / "side"), "right");
}

TEST_F(Exchange, ReportsFailedSwapsAndFlushes) {
    {
        // The inner scope ends this fault before the flush fault is installed, so each part of the
        // test sees one failing call.
        FileFault unsupported(FileCall::exchange, EINVAL);
        EXPECT_ZARNU_ERROR(exchange_private_directories(left(), right(), {}), "native_install_commit",
                           "Cannot atomically exchange native directories");
        EXPECT_EQ(testing::read_text(left() / "side"), "left");
    }
    FileFault broken(FileCall::flush, EIO);
    // The flush follows the swap, so this error arrives with the folders already exchanged, as the
    // next check shows. A caller that simply repeats the call would swap them back.
    EXPECT_ZARNU_ERROR(exchange_private_directories(left(), right(), {}), "file_sync",
                       "Cannot synchronize exchanged native directories");
    EXPECT_EQ(testing::read_text(left() / "side"), "right");
    // The first failed flush ends the work. A successful exchange makes two.
    EXPECT_EQ(broken.calls(), 1u);
}

}  // namespace
}  // namespace zarnu
