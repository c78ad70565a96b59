/*
 * Exercises the functions that measure, check, list and remove folder trees against real files in
 * temporary folders. The PlainTree cases cover the strict pair, tree_bytes and remove_plain_tree,
 * which refuse a tree holding anything but portable plain files and folders; the later cases cover
 * removal that copes with links, closed folders and foreign owners. Failures are provoked in two
 * ways: a FileFault object intercepts a kind of file call while it is in scope, and
 * run_as_ordinary_user runs a callback without the test's own rights. Checks inside such a
 * callback go through child_check, and the caller then expects a status of 0.
 */
#include "platform/files/tree.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using host::FileCall;
using host::FileFault;
using testing::TempDir;

class PlainTree : public ::testing::Test {
protected:
    // Builds three entries, the files "ten" and "sub/twenty" and the folder "sub", with 10 + 20 =
    // 30 bytes of content. The size and bound tests depend on these exact numbers.
    void SetUp() override {
        // Links that stand for a user's own must not sit in a root-only folder.
        fs::permissions(dir_.path(), fs::perms(0777));
        fs::create_directories(root() / "sub");
        testing::write_text(root() / "ten", std::string(10, 'x'));
        testing::write_text(root() / "sub" / "twenty", std::string(20, 'y'));
    }
    fs::path root() const { return dir_ / "tree"; }

    // GoogleTest constructs a new fixture for each test, so a test may delete or alter the tree
    // without affecting the next.
    TempDir dir_;
};

TEST_F(PlainTree, MeasuresTheBytesOfItsFiles) {
    EXPECT_EQ(tree_bytes(root(), 100), 30u);
    EXPECT_EQ(tree_bytes(root() / "sub", 1), 20u);
    // A missing root counts as 0 bytes instead of an error, and neither it nor an empty folder
    // uses up any of the entry limit, so a limit of 0 is enough.
    EXPECT_EQ(tree_bytes(dir_ / "missing", 0), 0u);
    fs::create_directory(dir_ / "empty");
    EXPECT_EQ(tree_bytes(dir_ / "empty", 0), 0u);
}

// The limit counts folders as well as files and is inclusive: "ten", "sub" and "sub/twenty" make
// three, so 3 passes and 2 throws without giving a partial sum.
TEST_F(PlainTree, BoundsTheNumberOfEntries) {
    EXPECT_EQ(tree_bytes(root(), 3), 30u);
    EXPECT_ZARNU_ERROR(tree_bytes(root(), 2), "size_limit", "Directory entry count exceeds bounds");
}

TEST_F(PlainTree, RefusesLinksSpecialFilesAndUnportableNames) {
    // One way to spoil a valid tree: make receives the tree's root and adds a single offending
    // entry, and message is the text both functions must then report.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* message;
    };
    // Offenders sit both at the top and inside "sub", so a check that looked only at the root's
    // direct entries would fail here. Links are expected to give their own message, apart from the
    // one shared by fifos and sockets.
    const Case cases[] = {
        {"link inside", [](const fs::path& r) { fs::create_symlink("ten", r / "sub" / "link"); },
         "Managed path contains a symbolic link"},
        {"folder link", [](const fs::path& r) { fs::create_directory_symlink(r / "sub", r / "alias"); },
         "Managed path contains a symbolic link"},
        {"fifo", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "sub" / "pipe").c_str(), 0600), 0); },
         "Tree contains a link or special file"},
        {"socket",
         [](const fs::path& r) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::string path = (r / "sock").string();
             // The comparison is strict because sun_path also needs a terminating zero; the zeroed
             // address supplies it once the path is shorter than the array. A failed ASSERT leaves
             // only this lambda, not the whole test.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, path.c_str(), path.size());
             // Binding creates the socket entry in the folder, and closing the descriptor does not
             // remove it, so the entry is still there for the walk.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         "Tree contains a link or special file"},
        {"reserved name", [](const fs::path& r) { testing::write_text(r / "sub" / "con.txt", ""); },
         "Path uses a reserved platform name"},
        {"trailing dot", [](const fs::path& r) { testing::write_text(r / "name.", ""); },
         "Path is not portable across supported platforms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, since an offender left by an earlier case would otherwise
        // decide the result.
        TempDir dir;
        fs::permissions(dir.path(), fs::perms(0777));
        fs::path r = dir / "tree";
        fs::create_directories(r / "sub");
        testing::write_text(r / "ten", "0123456789");
        c.make(r);
        EXPECT_ZARNU_ERROR(tree_bytes(r, 100), "unsafe_path", c.message);
        EXPECT_ZARNU_ERROR(remove_plain_tree(r), "unsafe_path", c.message);
        // The refusal must come before the first deletion, so an ordinary file beside the offender
        // has to survive.
        EXPECT_TRUE(fs::exists(r / "ten"));
    }
}

TEST_F(PlainTree, RefusesARootThatIsNotAPlainFolder) {
    // The alias leads to a valid folder, so a root check that followed links would accept it, and
    // removal through it would empty the real tree.
    fs::create_directory_symlink(root(), dir_ / "alias");
    EXPECT_ZARNU_ERROR(tree_bytes(dir_ / "alias", 100), "unsafe_path", "Expected a plain directory");
    EXPECT_ZARNU_ERROR(tree_bytes(root() / "ten", 100), "unsafe_path", "Expected a plain directory");
    EXPECT_ZARNU_ERROR(remove_plain_tree(dir_ / "alias"), "unsafe_path", "Tree cleanup requires an ordinary directory");
    EXPECT_ZARNU_ERROR(remove_plain_tree(root() / "ten"), "unsafe_path", "Tree cleanup requires an ordinary directory");
    EXPECT_TRUE(fs::exists(root() / "ten"));
}

TEST_F(PlainTree, RemovesTheTreeAndFlushesItsParent) {
    // Counts flush calls from here on. Removing the whole tree, nested folder included, must cost
    // exactly one; the second removal finds nothing, returns without an error and leaves the count
    // at 1.
    FileFault counting(FileCall::flush, EIO, FileFault::always);
    remove_plain_tree(root());
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(counting.calls(), 1u);
    remove_plain_tree(root());
    EXPECT_EQ(counting.calls(), 1u);
}

TEST(RemovePathQuietly, AnswersWhetherTheRemovalWentWell) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    testing::write_text(dir / "a" / "b" / "file", "x");
    EXPECT_TRUE(remove_path_quietly(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    // Nothing to remove counts as success; false is kept for an entry that could not be removed.
    EXPECT_TRUE(remove_path_quietly(dir / "missing"));

    fs::create_directory(dir / "locked");
    testing::write_text(dir / "locked" / "x", "x");
    int status = testing::run_as_ordinary_user([&] {
        // The ordinary user cannot enter the test's folder at all.
        testing::child_check(!remove_path_quietly(dir / "locked" / "x"), "reported success");
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(dir / "locked" / "x"));
}

}  // namespace
}  // namespace zarnu

namespace zarnu {
namespace {

// What a user's own tools leave in a folder the system removes: folders
// without write or any permission, holding files. The user owns them, so the
// removal opens them up and finishes; a link in the tree is removed itself.
TEST(RemoveTree, OpensUpTheUsersOwnReadOnlyFoldersAndNeverFollowsALink) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path outside = dir / "outside.txt";
    const fs::path root = dir / "tree";
    int status = testing::run_as_ordinary_user([&] {
        testing::write_text(outside, "the user's\n");
        for (const char* name : {"read-only", "closed"}) {
            fs::create_directories(root / name / "inner");
            testing::write_text(root / name / "inner" / "file", "x");
            testing::write_text(root / name / "file", "x");
        }
        // The link has to be created before its folder loses write permission, as do the files
        // above.
        fs::create_symlink(outside, root / "read-only" / "link");
        fs::permissions(root / "read-only" / "inner", fs::perms(0555));
        fs::permissions(root / "read-only", fs::perms(0555));
        // Without any permission the folder cannot even be listed, while the 0555 ones can be
        // listed but not emptied. Removal has to handle both.
        fs::permissions(root / "closed", fs::perms(0));
        remove_tree(root);
        // symlink_status looks at the entry itself, so even a link left at this path would count
        // as still there.
        testing::child_check(!fs::exists(fs::symlink_status(root)), "the tree stayed");
        testing::child_check(remove_path_quietly(root), "a missing tree reported a failure");
    });
    EXPECT_EQ(status, 0);
    // Unchanged text shows that removing the link in the tree did not reach its target.
    EXPECT_EQ(testing::read_text(outside), "the user's\n");
}

// A folder of another user is not the user's to open up: the removal that
// cannot empty it names it, and the check before a removal refuses it
// before anything has gone.
TEST(RemoveTree, AFolderOfAnotherUserIsNamedAndRefusedBeforeAnythingGoes) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path root = dir / "tree";
    // The ordinary user creates the tree first and so owns "tree" and "mine"; the test's own
    // process adds "theirs" afterwards, which gives that folder a different owner.
    ASSERT_EQ(testing::run_as_ordinary_user([&] {
                  fs::create_directories(root / "mine");
                  testing::write_text(root / "mine" / "file", "x");
              }),
              0);
    fs::create_directories(root / "theirs");
    testing::write_text(root / "theirs" / "file", "x");
    // Mode 0755 lets the ordinary user list the folder but not delete from it, whatever the umask
    // was. The failure therefore comes at deleting the file, with error 13.
    fs::permissions(root / "theirs", fs::perms(0755));

    int status = testing::run_as_ordinary_user([&] {
        try {
            require_removable_tree(root);
            testing::child_check(false, "a folder of another user passed");
        } catch (const Error& error) {
            testing::child_check(error.code == "file_remove", error.what());
            // The check names the folder "theirs", whereas the removal below names the file inside
            // it that would not go. Only the start of this message is pinned.
            testing::child_check(std::string(error.what()).starts_with("Cannot remove " + (root / "theirs").string() +
                                                                       " (error 13, Permission denied)"),
                                 error.what());
        }
        // This has to be tested before remove_tree runs, because that call may delete "mine"
        // before it meets "theirs".
        testing::child_check(fs::exists(root / "mine" / "file"), "the check removed something");
        try {
            remove_tree(root);
            testing::child_check(false, "the removal reported success");
        } catch (const Error& error) {
            testing::child_check(error.what() == "Cannot remove " + (root / "theirs" / "file").string() +
                                                     " (error 13, Permission denied); its folder is not writable to "
                                                     "you; make the folder yours and writable, then try again",
                                 error.what());
        }
    });
    EXPECT_EQ(status, 0);
}

// Listing goes through the file-call seam, so its failure reaches the user
// as one sentence: the error, the folder, and what to do.
TEST(FolderNames, AFailedListingNamesTheFolderItsErrorAndWhatToDo) {
    TempDir dir;
    fs::create_directories(dir / "tree" / "inner");
    testing::write_text(dir / "tree" / "file", "x");
    {
        // The block keeps the refusal in force for both calls below and ends it before the real
        // listing. The quiet removal must also list the folder, so it answers false and leaves the
        // file in place.
        FileFault refused(FileCall::list_directory, EACCES);
        EXPECT_ZARNU_ERROR(folder_names(dir / "tree"), "file_read",
                           "Cannot list the folder " + (dir / "tree").string() +
                               " (error 13, Permission denied); make it readable to you, or remove it as its owner, "
                               "then try again");
        EXPECT_FALSE(remove_path_quietly(dir / "tree"));
        EXPECT_TRUE(fs::exists(dir / "tree" / "file"));
    }
    std::vector<std::string> names = folder_names(dir / "tree");
    // Directory order is unspecified, so the names are sorted before comparing. Only direct
    // entries are expected, without their folder's path.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"file", "inner"}));
    fs::create_symlink(dir / "tree", dir / "link");
    // A link is refused even though the folder it points to was listed successfully just above.
    EXPECT_ZARNU_CODE(folder_names(dir / "link"), "file_read");
}

// A record's path may hold anything by now; only a file stays for the write
// to replace, and a link goes without what it points to.
TEST(ClearForFile, RemovesWhateverIsNoFileAndLeavesAFile) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "inner");
    testing::write_text(outside / "inner" / "kept", "kept");
    const fs::path at = dir / "record.json";
    // Each maker needs the path to be free, so the loop relies on clear_for_file having emptied it
    // in the previous round.
    const std::function<void()> makes[] = {
        [&] {
            fs::create_directories(at / "inner");
            testing::write_text(at / "inner" / "file", "x");
        },
        [&] { fs::create_symlink(outside, at); },
        [&] { fs::create_symlink(dir / "missing", at); },
        [&] { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
    };
    for (const auto& make : makes) {
        make();
        clear_for_file(at);
        // A plain exists would follow the link and report the dangling one as absent even if it
        // had been left behind, hence symlink_status.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    }
    testing::write_text(at, "a record");
    clear_for_file(at);
    EXPECT_EQ(testing::read_text(at), "a record");
    // One of the links pointed at this folder, so the nested file shows that its contents were not
    // removed through the link.
    EXPECT_EQ(testing::read_text(outside / "inner" / "kept"), "kept");
}

}  // namespace
}  // namespace zarnu
