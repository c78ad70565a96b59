/*
 * Builds reserved trees in temporary folders and checks what is left on disk after success,
 * refusal, cancellation, injected faults and swapped folders. Constructing a ReservedTree does the
 * work: it makes the root, hands its identity to the second callback, then creates files while the
 * first callback receives progress and may stop it. The finished tree is then queried through its
 * file lookup, summary and validation. The tests share one read-only manifest, so the byte counts
 * they expect follow from its four entries.
 */
#include "platform/storage/reserved_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using zarnu::ReservedTree;
using zarnu::host::FileCall;
using zarnu::host::FileFault;
using zarnu::testing::node_status;

namespace {

// Adds up the total from the same lengths it stores, so the manifest is consistent as long as each
// path is listed once. A repeated path would overwrite its entry yet count both lengths, leaving
// the total larger than the sum of the files.
zarnu::SnapshotManifest manifest_of(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    zarnu::SnapshotManifest manifest;
    for (const auto& [path, length] : files) {
        manifest.files[path] = zarnu::PackageFile{length, std::string(64, '0'), false};
        manifest.expanded_length += length;
    }
    return manifest;
}

// Covers a nested folder, an empty file and a file directly under the root. The lengths sum to
// 70000 + 5000 + 0 + 12 = 75012, and the tests below spell out these numbers, so a change here
// must be carried into them.
const zarnu::SnapshotManifest game = manifest_of({
    {"bin/game", 70000},
    {"data/levels/one.pak", 5000},
    {"data/empty.txt", 0},
    {"readme.txt", 12},
});

using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

}  // namespace

TEST(ReservedTree, CreatesEveryFilePrivateAndReservedBeforeAnyByte) {
    zarnu::testing::TempDir dir;
    const fs::path root = dir / "staging";
    Reports reports;
    std::vector<zarnu::DirectoryIdentity> announced;
    bool root_was_empty = false;
    const ReservedTree tree(
        game, root,
        [&](std::uint64_t done, std::uint64_t total) {
            reports.emplace_back(done, total);
            return true;
        },
        [&](const zarnu::DirectoryIdentity& identity) {
            // The callback runs inside the constructor, so looking at the root here catches the
            // moment of the announcement. Finding it empty proves that ownership can be recorded
            // before any file exists.
            announced.push_back(identity);
            root_was_empty = fs::is_empty(root);
        });

    const struct stat root_status = node_status(root);
    // Fatal on purpose: the next checks index the first announced identity, which must exist.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_TRUE(root_was_empty);
    EXPECT_EQ(announced[0], (zarnu::DirectoryIdentity{root_status.st_dev, root_status.st_ino}));
    EXPECT_EQ(tree.identity(), announced[0]);
    EXPECT_EQ(tree.root(), root);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so an
    // unexpected special bit would fail the comparison too.
    EXPECT_EQ(root_status.st_mode & 07777, 0700u);
    for (const char* folder : {"bin", "data", "data/levels"}) {
        EXPECT_EQ(node_status(root / folder).st_mode & 07777, 0700u) << folder;
    }

    ASSERT_EQ(tree.files().size(), game.files.size());
    for (const auto& [relative, package_file] : game.files) {
        SCOPED_TRACE(relative);
        const struct stat status = node_status(root / relative);
        const zarnu::FileReservation& reservation = tree.file(relative, package_file.length);
        EXPECT_EQ(reservation.path, root / relative);
        EXPECT_EQ(reservation.inode, static_cast<std::uint64_t>(status.st_ino));
        EXPECT_TRUE(reservation.data_reserved);
        // Nothing has been written yet, so the full size comes from the reservation alone.
        EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), package_file.length);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }

    // Reports come before each file, in the manifest's order, and once at the end.
    const Reports expected = {{0, 75012}, {70000, 75012}, {70000, 75012}, {75000, 75012}, {75012, 75012}};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(tree.summary(), (json{{"data_reserved", true},
                                    {"file_count", 4},
                                    {"requested_bytes", 75012},
                                    {"reserved_bytes", 75012}}));
    EXPECT_NO_THROW(tree.validate(game, root));
}

TEST(ReservedTree, VolumeWithoutReservationLeavesFilesEmptyAndSaysSo) {
    zarnu::testing::TempDir dir;
    // The fault has to be in place before the tree is built, because reservation happens in the
    // constructor. An unsupported reservation is not an error: construction succeeds and the
    // outcome shows only in the flags and the summary.
    FileFault unsupported(FileCall::reserve, EOPNOTSUPP);
    const ReservedTree tree(game, dir / "staging");
    for (const auto& [relative, package_file] : game.files) {
        EXPECT_EQ(fs::file_size(dir / "staging" / relative), 0u) << relative;
        // An empty file has nothing to reserve, so its flag is true even here. One unreserved file
        // is enough to make the flag in the summary false.
        EXPECT_EQ(tree.file(relative, package_file.length).data_reserved, package_file.length == 0) << relative;
    }
    EXPECT_EQ(tree.summary(), (json{{"data_reserved", false},
                                    {"file_count", 4},
                                    {"requested_bytes", 75012},
                                    {"reserved_bytes", 0}}));

    // Empty files alone count as reserved.
    const ReservedTree empty(manifest_of({{"a/empty", 0}, {"b", 0}}), dir / "empty");
    EXPECT_EQ(empty.summary(), (json{{"data_reserved", true},
                                     {"file_count", 2},
                                     {"requested_bytes", 0},
                                     {"reserved_bytes", 0}}));
}

TEST(ReservedTree, RefusesAnythingButAFreshRootUnderAnOrdinaryParent) {
    zarnu::testing::TempDir dir;
    const fs::path shared = zarnu::testing::user_link_folder(dir.path());
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", shared / "linked-parent");
    // The link's target does not exist, so an existence test that follows links would take this
    // path for free. It must still be refused.
    fs::create_symlink(dir / "real" / "nowhere", shared / "dangling");
    fs::create_directory(dir / "existing");
    zarnu::testing::write_text(dir / "file", "x");

    // The five roots are an existing folder, a plain file, a dangling link, a path whose parent is
    // missing, and a path whose parent is a link to a real folder. All get the same error, so
    // missing parents are not created and linked ones are not followed.
    for (const fs::path& root : {dir / "existing", dir / "file", shared / "dangling", dir / "missing" / "root",
                                 shared / "linked-parent" / "root"}) {
        SCOPED_TRACE(root.string());
        bool announced = false;
        EXPECT_ZARNU_ERROR(ReservedTree(game, root, {}, [&](const zarnu::DirectoryIdentity&) { announced = true; }),
                           "staging_exists", "A fresh reservation directory is required");
        // A refused root must not be announced, or the caller would record ownership of something
        // the tree did not make.
        EXPECT_FALSE(announced);
    }
    EXPECT_TRUE(fs::is_empty(dir / "existing"));
    // Shows that nothing was created through the linked parent.
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(ReservedTree, FailedOwnershipRecordRemovesOnlyTheUntouchedRoot) {
    zarnu::testing::TempDir dir;
    const fs::path root = dir / "staging";

    // An exception from the callback reaches the caller unchanged, after the still empty root has
    // been removed.
    EXPECT_THROW(ReservedTree(game, root, {}, [](const zarnu::DirectoryIdentity&) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(root));

    // A root that gained an entry is no longer the empty folder made here.
    EXPECT_THROW(ReservedTree(game, root, {},
                              [&](const zarnu::DirectoryIdentity&) {
                                  zarnu::testing::write_text(root / "someone's", "data");
                                  throw std::runtime_error("no");
                              }),
                 std::runtime_error);
    EXPECT_EQ(zarnu::testing::read_text(root / "someone's"), "data");
    // Clears the leftover folder, since the next case needs a fresh root again.
    fs::remove_all(root);

    // A root swapped during the record is refused, and neither folder is removed.
    EXPECT_ZARNU_ERROR(ReservedTree(game, root, {},
                                    [&](const zarnu::DirectoryIdentity&) {
                                        // Renaming keeps the first folder alive, so its inode
                                        // cannot be reused and the new folder at the same path is
                                        // sure to have a different identity.
                                        fs::rename(root, dir / "moved");
                                        fs::create_directory(root);
                                    }),
                       "allocation_changed", "Prepared root changed while recording ownership");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_directory(dir / "moved"));
}

TEST(ReservedTree, FailuresAfterTheRecordKeepWhatWasReserved) {
    zarnu::testing::TempDir dir;
    {
        const fs::path root = dir / "cancelled-at-once";
        // The first report comes before the first file, so refusing it leaves a root with nothing
        // in it. Unlike a failed record, a cancellation keeps that root even though it is empty.
        EXPECT_ZARNU_ERROR(ReservedTree(game, root, [](std::uint64_t, std::uint64_t) { return false; }), "cancelled",
                           "Storage preparation cancelled before download");
        EXPECT_TRUE(fs::is_directory(root));
        EXPECT_TRUE(fs::is_empty(root));
    }
    {
        const fs::path root = dir / "cancelled-later";
        int answers = 0;
        // Answers true, true, then false. The third report precedes data/levels/one.pak, so
        // bin/game and data/empty.txt are already made and stay, while that file is never created.
        EXPECT_ZARNU_ERROR(ReservedTree(game, root, [&](std::uint64_t, std::uint64_t) { return ++answers < 3; }),
                           "cancelled", "Storage preparation cancelled before download");
        EXPECT_EQ(fs::file_size(root / "bin/game"), 70000u);
        EXPECT_EQ(fs::file_size(root / "data/empty.txt"), 0u);
        EXPECT_FALSE(fs::exists(root / "data/levels/one.pak"));
    }
    {
        // The second reservation meets a full volume: only the file being made goes.
        const fs::path root = dir / "full";
        // The last argument lets one reservation through. bin/game takes it, data/empty.txt needs
        // no reservation, and data/levels/one.pak meets the error.
        FileFault full(FileCall::reserve, ENOSPC, 1);
        EXPECT_ZARNU_NAMING(ReservedTree(game, root), "insufficient_space",
                            "Cannot reserve file data; free space or choose other game storage", root / "data");
        EXPECT_EQ(fs::file_size(root / "bin/game"), 70000u);
        EXPECT_TRUE(fs::exists(root / "data/empty.txt"));
        EXPECT_FALSE(fs::exists(root / "data/levels/one.pak"));
    }
}

TEST(ReservedTree, RootReplacedWhileFilesAreMadeIsRefused) {
    zarnu::testing::TempDir dir;
    const fs::path root = dir / "staging";
    bool swapped = false;
    EXPECT_ZARNU_ERROR(ReservedTree(game, root,
                                    [&](std::uint64_t done, std::uint64_t total) {
                                        // The totals are equal only in the closing report, after
                                        // the last file is made. The refusal therefore depends on
                                        // the root being checked once more after that report.
                                        if (done == total && !swapped) {
                                            swapped = true;
                                            fs::rename(root, dir / "moved");
                                            fs::create_directory(root);
                                        }
                                        return true;
                                    }),
                       "allocation_changed", "Prepared directory changed during reservation");
    EXPECT_EQ(fs::file_size(dir / "moved" / "bin/game"), 70000u);
}

TEST(ReservedTree, FileAndValidateCompareWithTheInventory) {
    zarnu::testing::TempDir dir;
    const fs::path root = dir / "staging";
    const ReservedTree tree(game, root);
    const char* differs = "File differs from the prepared inventory";
    // A lookup needs both the exact path and the exact length. Other letter case does not match,
    // and neither does a folder that the tree itself created.
    EXPECT_ZARNU_ERROR(tree.file("readme.txt", 13), "allocation_changed", differs);
    EXPECT_ZARNU_ERROR(tree.file("README.txt", 12), "allocation_changed", differs);
    EXPECT_ZARNU_ERROR(tree.file("data/levels", 0), "allocation_changed", differs);

    const fs::path previous = fs::current_path();
    // A relative root is resolved against the working directory, so "staging" names the same tree
    // from here. The working directory belongs to the whole process and is put back before the
    // remaining checks.
    fs::current_path(dir.path());
    EXPECT_NO_THROW(tree.validate(game, "staging"));
    fs::current_path(previous);

    const char* tree_differs = "Prepared tree differs from the requested snapshot";
    auto fewer = game;
    // Only the file count changes, to three; the total is left at 75012.
    fewer.files.erase("data/empty.txt");
    auto longer = game;
    longer.files["readme.txt"].length = 13;
    // Keeps the total in step with the longer file, giving 75013 for the same four files.
    longer.expanded_length += 1;
    auto shuffled = game;  // same count and total, one file renamed
    shuffled.files.erase("readme.txt");
    shuffled.files["notes.txt"] = zarnu::PackageFile{12, std::string(64, '0'), false};
    auto moved = game;  // same count and total, lengths moved between files
    moved.files["readme.txt"].length = 11;
    // 11 + 5001 equals 12 + 5000, so the total still matches and only the comparison of single
    // files can notice.
    moved.files["data/levels/one.pak"].length = 5001;

    EXPECT_ZARNU_ERROR(tree.validate(fewer, root), "allocation_changed", tree_differs);
    EXPECT_ZARNU_ERROR(tree.validate(longer, root), "allocation_changed", tree_differs);
    EXPECT_ZARNU_ERROR(tree.validate(game, dir / "elsewhere"), "allocation_changed", tree_differs);
    // With count, total and root all matching, validation goes on to look up each file, hence the
    // per-file message instead of the one for the whole tree.
    EXPECT_ZARNU_ERROR(tree.validate(shuffled, root), "allocation_changed", differs);
    EXPECT_ZARNU_ERROR(tree.validate(moved, root), "allocation_changed", differs);

    fs::rename(root, dir / "moved");
    fs::create_directory(root);
    // Gives the replacement the same 0700 mode as the prepared root, so the mode cannot be what
    // gives it away. The path matches as well, which leaves the folder's identity.
    fs::permissions(root, fs::perms::owner_all);
    EXPECT_ZARNU_ERROR(tree.validate(game, root), "allocation_changed", tree_differs);
}

TEST(ReservedTree, ExtractionReopensThePreparedFiles) {
    zarnu::testing::TempDir dir;
    const fs::path root = dir / "staging";
    const ReservedTree tree(game, root);
    tree.validate(game, root);
    for (const auto& [relative, package_file] : game.files) {
        zarnu::AllocatedFile file(tree.file(relative, package_file.length));
        // Fills each file to exactly its reserved length, including a write of zero bytes for the
        // empty one.
        file.write(std::string(package_file.length, 'z'));
        file.finish(true);
    }
    EXPECT_EQ(zarnu::testing::read_text(root / "readme.txt"), std::string(12, 'z'));
    EXPECT_EQ(fs::file_size(root / "bin/game"), 70000u);

    // A prepared file swapped for another is not reopened, and stays as it is.
    const ReservedTree second(game, dir / "second");
    // The text is exactly 12 bytes and the mode is set to 0600 next, so the substitute matches the
    // reservation in path, length and permissions. What still differs is the inode.
    zarnu::testing::write_text(dir / "other", "twelve bytes");
    fs::permissions(dir / "other", fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(dir / "other", dir / "second" / "readme.txt");
    EXPECT_ZARNU_ERROR(zarnu::AllocatedFile(second.file("readme.txt", 12)), "allocation_changed",
                       "Prepared file was replaced or changed; reserved content was preserved");
    EXPECT_EQ(zarnu::testing::read_text(dir / "second" / "readme.txt"), "twelve bytes");
}
