/*
 * Exercises retirement of a snapshot: the files a manifest declares are deleted together with the
 * folders this empties, while entries it does not declare survive and hold their parent folders in
 * place. The fixture writes a new tree for each test from the same list that yields the manifest,
 * so disk and manifest agree until a test alters the disk. The returned flag tells whether the
 * root remains. Tests then vary the tree, the step callback or the flush call to pin down refusal,
 * interruption and late failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <vector>

#include "archive_builder.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "platform/storage/snapshot_retirement.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::SnapshotFile;
using testing::TempDir;

const std::vector<SnapshotFile> retired_files{
    {"a/b/c.txt", "c", false},
    {"a/d.txt", "d", false},
    {"bin/tool", "tool", true},
    {"x/y/z.txt", "z", false},
    {"top.txt", "top", false},
};

class Retirement : public ::testing::Test {
protected:
    Retirement() : manifest(testing::snapshot_manifest(retired_files, "unused archive")) {
        testing::write_snapshot_tree(root(), retired_files);
    }

    fs::path root() const { return temp / "tree"; }

    // Retires while counting the folder flushes it makes.
    bool retire(std::uint64_t& flushes, const std::function<void()>& on_step = {}) {
        // The counter is created after the tree is written and goes out of scope on return, so it
        // sees just the flushes of this retirement. The count is copied out on a normal return; if
        // retirement throws, flushes keeps the caller's value.
        host::FileFault counter(host::FileCall::flush, EIO, host::FileFault::always, 0);
        const bool remains = retire_snapshot_files(manifest, root(), on_step);
        flushes = counter.calls();
        return remains;
    }

    TempDir temp;
    SnapshotManifest manifest;
};

TEST_F(Retirement, MissingRootIsNothingToRetire) {
    fs::remove_all(root());
    validate_snapshot_retirement(manifest, root());
    std::uint64_t flushes = 0;
    EXPECT_FALSE(retire(flushes));
    EXPECT_EQ(flushes, 0u);
    EXPECT_EQ(testing::folder_names(temp.path()), std::vector<std::string>{});
}

TEST_F(Retirement, ExactSnapshotIsRemovedWithItsRoot) {
    std::uint64_t flushes = 0;
    EXPECT_FALSE(retire(flushes));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
    EXPECT_TRUE(testing::folder_names(temp.path()).empty());
    // Every changed folder went away, so only the root's parent is flushed.
    EXPECT_EQ(flushes, 1u);
}

TEST_F(Retirement, ForeignEntriesKeepTheirFoldersAndTheRoot) {
    testing::write_text(root() / "a/b/user-notes.txt", "mine");
    fs::create_directory(root() / "saves");
    std::uint64_t flushes = 0;
    EXPECT_TRUE(retire(flushes));

    EXPECT_EQ(testing::folder_names(root()), (std::vector<std::string>{"a", "saves"}));
    EXPECT_EQ(testing::folder_names(root() / "a"), std::vector<std::string>{"b"});
    EXPECT_EQ(testing::folder_names(root() / "a/b"), std::vector<std::string>{"user-notes.txt"});
    EXPECT_EQ(testing::read_text(root() / "a/b/user-notes.txt"), "mine");
    // a/b lost c.txt, a lost d.txt, the root lost top.txt and its folders bin and x.
    EXPECT_EQ(flushes, 3u);
}

TEST_F(Retirement, DeletedAndEditedDeclaredFilesAreBothRetired) {
    fs::remove(root() / "a/d.txt");
    // Declared files are retired by path, not by content or length, so the edit does not save
    // top.txt, and the absence of a/d.txt is no error.
    testing::write_text(root() / "top.txt", "edited by the user, longer than before");
    std::uint64_t flushes = 0;
    EXPECT_FALSE(retire(flushes));
    EXPECT_FALSE(fs::exists(root()));
}

struct ChangedTree {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string message;
};

TEST_F(Retirement, ChangedPathsAreRefusedBeforeAnythingIsRemoved) {
    const std::string became = "A managed snapshot path became a link or special file; it was preserved";
    const std::string linked = "Managed path contains a symbolic link";
    const std::string ordinary = "Managed snapshot retirement requires an ordinary directory";
    const std::vector<ChangedTree> cases{
        {"declared file replaced by a folder",
         [](const fs::path& r) {
             fs::remove(r / "top.txt");
             fs::create_directory(r / "top.txt");
         },
         became},
        {"declared file replaced by a named pipe",
         [](const fs::path& r) {
             fs::remove(r / "x/y/z.txt");
             ASSERT_EQ(::mkfifo((r / "x/y/z.txt").c_str(), 0600), 0);
         },
         became},
        // The join refuses a link at any component, the declared file's own included.
        {"declared file replaced by a link",
         [](const fs::path& r) {
             fs::remove(r / "x/y/z.txt");
             fs::create_symlink("../../top.txt", r / "x/y/z.txt");
         },
         linked},
        {"declared folder replaced by a link",
         [](const fs::path& r) {
             fs::rename(r / "a", r.parent_path() / "outside");
             // The target is resolved from the folder that holds the link, so it leads to outside,
             // beside the tree, and a/d.txt can still be opened through it. The change shows only
             // when the components of the path are checked for links.
             fs::create_directory_symlink("../outside", r / "a");
         },
         linked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const fs::path tree = scratch / "tree";
        testing::write_snapshot_tree(tree, retired_files);
        c.change(tree);
        EXPECT_ZARNU_ERROR(validate_snapshot_retirement(manifest, tree), "unsafe_path", c.message);
        EXPECT_ZARNU_ERROR(retire_snapshot_files(manifest, tree, {}), "unsafe_path", c.message);
        // In key order a/d.txt and bin/tool come before top.txt and x/y/z.txt. A pass that checked
        // each path just before deleting it would have lost them by the time it met a change to
        // one of the later two.
        EXPECT_TRUE(fs::exists(tree / "bin/tool"));
        EXPECT_TRUE(fs::exists(tree / "a/d.txt") || fs::exists(scratch / "outside/d.txt"));
    }

    TempDir scratch;
    testing::write_snapshot_tree(scratch / "real", retired_files);
    // A link at the root is refused even though it leads to a complete tree, and with a different
    // message from a link further down.
    fs::create_directory_symlink("real", scratch / "link");
    EXPECT_ZARNU_ERROR(retire_snapshot_files(manifest, scratch / "link", {}), "unsafe_path", ordinary);
    testing::write_text(scratch / "file", "x");
    EXPECT_ZARNU_ERROR(retire_snapshot_files(manifest, scratch / "file", {}), "unsafe_path", ordinary);
    EXPECT_TRUE(fs::exists(scratch / "real/top.txt"));
}

TEST_F(Retirement, EmptyFolderOfTheUserKeepsTheRoot) {
    // Being empty does not make a folder removable: no declared path runs through screenshots, so
    // it stays and the root stays with it.
    fs::create_directory(root() / "screenshots");
    std::uint64_t flushes = 0;
    EXPECT_TRUE(retire(flushes));
    EXPECT_EQ(testing::folder_names(root()), std::vector<std::string>{"screenshots"});
}

TEST_F(Retirement, InterruptedRetirementKeepsWhatItRemovedAndCanBeRunAgain) {
    // Key order: a/b/c.txt, a/d.txt, bin/tool, ...
    int steps = 0;
    auto stop_at_third = [&] {
        // The exception leaves from the third call, when two files are gone and bin/tool is still
        // there.
        if (++steps == 3) throw std::runtime_error("stopped");
    };
    EXPECT_THROW(retire_snapshot_files(manifest, root(), stop_at_third), std::runtime_error);
    EXPECT_FALSE(fs::exists(root() / "a/b/c.txt"));
    EXPECT_FALSE(fs::exists(root() / "a/d.txt"));
    // By now a/b is empty yet present, so a folder is not removed at the moment its last file
    // goes.
    EXPECT_TRUE(fs::is_directory(root() / "a/b"));
    EXPECT_TRUE(fs::exists(root() / "bin/tool"));

    // The second run has to accept the two files already missing and still clear the folders they
    // left behind.
    EXPECT_FALSE(retire_snapshot_files(manifest, root(), {}));
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Retirement, FlushFailureIsReportedAfterTheRemoval) {
    // For an exact tree the one flush is that of the root's parent, after the root is gone. An
    // error from retirement therefore does not mean that the tree still exists.
    host::FileFault broken(host::FileCall::flush, EIO);
    EXPECT_ZARNU_CODE(retire_snapshot_files(manifest, root(), {}), "file_sync");
    EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace zarnu
