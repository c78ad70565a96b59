/*
 * Compares a folder on disk with a manifest in two ways: one call throws at a difference, the
 * other counts damaged files and lists them up to a limit. Both refuse links, reserved names and a
 * bad root by throwing, and both report progress through a callback that can cancel the work. The
 * fixture writes a matching tree for each test, which then damages it or uses the callback to act
 * while hashing is under way. Several tests rely on key order to know which file is being hashed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "archive_builder.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::SnapshotFile;
using testing::TempDir;

// The contents take 20, 200000, 8 and 0 bytes, 200028 in all. Keys sort by byte value, so
// uppercase README comes first, then bin/tool, empty and lib/data/table.bin. The large file
// therefore starts after 28 bytes of progress; changing a name or a length here shifts the offsets
// that later tests depend on.
const std::vector<SnapshotFile> verified_files{
    {"bin/tool", "#!/bin/sh\necho tool\n", true},
    {"lib/data/table.bin", std::string(200000, 'x'), false},
    {"README", "read me\n", false},
    {"empty", "", false},
};

class SnapshotTree : public ::testing::Test {
protected:
    SnapshotTree() : manifest(testing::snapshot_manifest(verified_files, "unused archive")) {
        testing::write_snapshot_tree(root(), verified_files);
    }

    fs::path root() const { return temp / "tree"; }

    TempDir temp;
    SnapshotManifest manifest;
};

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The callback holds a reference to calls, so the vector must outlive it. Returning true lets the
// work continue, while false would cancel it.
ProgressCallback recorder(Progress& calls) {
    return [&calls](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
        return true;
    };
}

TEST_F(SnapshotTree, ExactTreePassesWithProgressFromZeroToExpandedLength) {
    // Undeclared folders pass at any depth shown here as long as they hold no files.
    fs::create_directories(root() / "lib/empty-folder/deeper");
    fs::permissions(root() / "README", fs::perms::owner_all);  // an undeclared execute bit is accepted

    Progress calls;
    verify_snapshot_tree(manifest, root(), recorder(calls));
    verify_snapshot_tree(manifest, root(), {});

    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, manifest.expanded_length));
    EXPECT_EQ(calls.back(), std::make_pair(manifest.expanded_length, manifest.expanded_length));
    for (std::size_t i = 1; i < calls.size(); ++i) {
        // Neighbours may be equal because a file of zero bytes, such as empty, adds nothing to the
        // running total.
        EXPECT_LE(calls[i - 1].first, calls[i].first);
        EXPECT_EQ(calls[i].second, manifest.expanded_length);
    }
    // The 200000-byte file is hashed in several pieces, each one reported.
    EXPECT_GT(calls.size(), manifest.files.size() + 3);
}

struct TreeFault {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string code;
    std::string message;
};

TEST_F(SnapshotTree, DifferencesAreRefusedWithTheirOwnSentence) {
    const std::vector<TreeFault> faults{
        {"extra file", [](const fs::path& r) { testing::write_text(r / "lib/extra", "x"); }, "unexpected_file",
         "Game tree contains an unmanaged file"},
        {"extra file beside a damaged one",
         [](const fs::path& r) {
             // Two faults at once show the order of the checks. The new README text has the same 8
             // bytes of length as the old, so only its content differs, and the unmanaged file
             // must be named before that content is judged.
             testing::write_text(r / "extra", "x");
             testing::write_text(r / "README", "changed\n");
         },
         "unexpected_file", "Game tree contains an unmanaged file"},
        {"reserved platform name", [](const fs::path& r) { testing::write_text(r / "lib/CON", "x"); },
         "unsafe_path", "Path uses a reserved platform name"},
        {"named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0); },
         "unexpected_file", "Game tree contains an unmanaged file"},
        {"symbolic link to a listed file",
         [](const fs::path& r) {
             fs::remove(r / "README");
             // The link leads to a declared file and sits at a declared path, yet it is refused
             // for being a link, before any question of what it contains.
             fs::create_symlink("bin/tool", r / "README");
         },
         "unsafe_path", "Game tree contains a symbolic link"},
        {"linked folder",
         [](const fs::path& r) {
             fs::rename(r / "lib", r.parent_path() / "elsewhere");
             fs::create_directory_symlink("../elsewhere", r / "lib");
         },
         "unsafe_path", "Game tree contains a symbolic link"},
        {"missing file", [](const fs::path& r) { fs::remove(r / "README"); }, "missing_file",
         "Game content is incomplete; repair is available"},
        {"file replaced by a folder",
         [](const fs::path& r) {
             fs::remove(r / "README");
             // The folder is not a fault in itself, since empty folders are accepted. What is
             // reported is that README no longer exists as a file.
             fs::create_directory(r / "README");
         },
         "missing_file", "Game content is incomplete; repair is available"},
        {"same length, other bytes", [](const fs::path& r) { testing::write_text(r / "README", "READ ME\n"); },
         "content_mismatch", "Game content differs from the verified manifest: README"},
        {"longer file", [](const fs::path& r) { testing::write_text(r / "empty", "x"); }, "content_mismatch",
         "Game content differs from the verified manifest: empty"},
        {"executable bit lost", [](const fs::path& r) { fs::permissions(r / "bin/tool", fs::perms::owner_read); },
         "content_mode", "Game executable permission is missing"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        TempDir scratch;
        const fs::path tree = scratch / "tree";
        // Each row gets its own tree, otherwise the changes would pile up and an earlier fault
        // could hide a later one.
        testing::write_snapshot_tree(tree, verified_files);
        fault.change(tree);
        EXPECT_ZARNU_ERROR(verify_snapshot_tree(manifest, tree, {}), fault.code, fault.message);
        // The same tree is checked again with a callback, so reporting progress must not alter
        // which fault is named.
        Progress calls;
        EXPECT_ZARNU_ERROR(verify_snapshot_tree(manifest, tree, recorder(calls)), fault.code, fault.message);
    }
}

TEST_F(SnapshotTree, RootMustBeAnUnlinkedFolder) {
    const std::string sentence = "Game content directory is missing or linked";
    EXPECT_ZARNU_ERROR(verify_snapshot_tree(manifest, temp / "missing", {}), "unsafe_path", sentence);
    EXPECT_ZARNU_ERROR(damaged_snapshot_files(manifest, temp / "missing", {}, 10), "unsafe_path", sentence);

    // The link leads to the fixture's intact tree, so the refusal can only come from the root
    // itself being a link.
    fs::create_directory_symlink("tree", temp / "link");
    EXPECT_ZARNU_ERROR(verify_snapshot_tree(manifest, temp / "link", {}), "unsafe_path", sentence);
    EXPECT_ZARNU_ERROR(damaged_snapshot_files(manifest, temp / "link", {}, 10), "unsafe_path", sentence);

    EXPECT_ZARNU_ERROR(verify_snapshot_tree(manifest, root() / "README", {}), "unsafe_path", sentence);
}

TEST_F(SnapshotTree, RefusalStopsAtTheNextBoundary) {
    // A damaged file would fail the content check: the refusal comes first.
    testing::write_text(root() / "README", "READ ME\n");
    // The count must end at 1: the first report is made at 0 bytes, and a refusal there has to
    // stop the run before README is hashed.
    int calls = 0;
    auto refuse = [&](std::uint64_t, std::uint64_t) {
        ++calls;
        return false;
    };
    EXPECT_ZARNU_ERROR(verify_snapshot_tree(manifest, root(), refuse), "cancelled",
                       "Operation cancelled at a safe boundary");
    EXPECT_EQ(calls, 1);

    // A refusal in the middle of a file's hashing stops there too.
    testing::write_snapshot_tree(root(), verified_files);
    // 200028 - 200000 = 28, the bytes of the files ahead of the large one. Reports up to 28 are
    // let through, and the first one beyond it, which can only come from the large file, is
    // refused.
    const std::uint64_t big_start = manifest.expanded_length - 200000;
    auto refuse_inside = [&](std::uint64_t done, std::uint64_t) { return done <= big_start; };
    EXPECT_ZARNU_ERROR(verify_snapshot_tree(manifest, root(), refuse_inside), "cancelled",
                       "Operation cancelled at a safe boundary");
    EXPECT_ZARNU_ERROR(damaged_snapshot_files(manifest, root(), refuse_inside, 10), "cancelled",
                       "Operation cancelled at a safe boundary");
}

TEST_F(SnapshotTree, FileThatGrowsWhileHashedIsStoppedAtItsBound) {
    // Key order puts lib/data/table.bin last; it grows once its hashing has
    // read the first piece.
    const fs::path big = root() / "lib/data/table.bin";
    const std::uint64_t big_start = manifest.expanded_length - 200000;
    bool grown = false;
    auto grow = [&](std::uint64_t done, std::uint64_t) {
        if (done > big_start && !grown) {
            // The temporary stream closes at the end of this statement, so the added bytes are in
            // the file before hashing resumes. The flag limits this to one append, however many
            // reports follow.
            std::ofstream(big, std::ios::binary | std::ios::app) << std::string(70000, 'y');
            grown = true;
        }
        return true;
    };
    EXPECT_ZARNU_ERROR(verify_snapshot_tree(manifest, root(), grow), "content_mismatch",
                       "File grew beyond its verification bound");
    EXPECT_TRUE(grown);
}

TEST_F(SnapshotTree, DamagedFilesAreCountedAndListedUpToTheLimit) {
    testing::write_text(root() / "README", "READ ME\n");
    testing::write_text(root() / "empty", "not empty");
    // The owner can still read the file, so its bytes match and the lost execute bit alone makes
    // it count as damaged.
    fs::permissions(root() / "bin/tool", fs::perms::owner_read | fs::perms::owner_write);

    const DamagedFiles all = damaged_snapshot_files(manifest, root(), {}, 10);
    EXPECT_EQ(all.count, 3u);
    EXPECT_EQ(all.paths, (std::vector<std::string>{"README", "bin/tool", "empty"}));

    // The limit shortens the list but not the count: the first two paths in key order are kept and
    // the third is only counted.
    const DamagedFiles two = damaged_snapshot_files(manifest, root(), {}, 2);
    EXPECT_EQ(two.count, 3u);
    EXPECT_EQ(two.paths, (std::vector<std::string>{"README", "bin/tool"}));

    Progress calls;
    const DamagedFiles none = damaged_snapshot_files(manifest, root(), recorder(calls), 0);
    EXPECT_EQ(none.count, 3u);
    EXPECT_TRUE(none.paths.empty());
    ASSERT_FALSE(calls.empty());
    // Progress ends at the manifest's total although empty now holds 9 bytes instead of 0, so
    // damage does not shift the final report.
    EXPECT_EQ(calls.back(), std::make_pair(manifest.expanded_length, manifest.expanded_length));
}

TEST_F(SnapshotTree, DamagedFilesListsUnmanagedEntriesFirst) {
    EXPECT_EQ(damaged_snapshot_files(manifest, root(), {}, 10).count, 0u);

    // One missing file and two unmanaged entries make a count of 3. The throwing check would raise
    // an error for each of these, but here they are collected.
    fs::remove(root() / "README");
    testing::write_text(root() / "lib/stray", "x");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    const DamagedFiles damaged = damaged_snapshot_files(manifest, root(), {}, 10);
    EXPECT_EQ(damaged.count, 3u);
    ASSERT_EQ(damaged.paths.size(), 3u);
    EXPECT_EQ(damaged.paths.back(), "README");
    // Directory iteration has no specified order, so either order of the two unmanaged entries is
    // accepted; only their place ahead of README is fixed.
    EXPECT_TRUE((damaged.paths[0] == "lib/stray" && damaged.paths[1] == "pipe") ||
                (damaged.paths[0] == "pipe" && damaged.paths[1] == "lib/stray"));
}

TEST_F(SnapshotTree, DamagedFilesStillRefusesStructuralFaults) {
    // The target is resolved inside lib, where there is no README. A link is refused even when it
    // leads nowhere.
    fs::create_symlink("README", root() / "lib/link");
    EXPECT_ZARNU_ERROR(damaged_snapshot_files(manifest, root(), {}, 10), "unsafe_path",
                       "Game tree contains a symbolic link");
    // The link has to go first, or its error could be raised in place of the one for the reserved
    // name, which applies here despite the extension.
    fs::remove(root() / "lib/link");
    testing::write_text(root() / "lib/aux.txt", "x");
    EXPECT_ZARNU_ERROR(damaged_snapshot_files(manifest, root(), {}, 10), "unsafe_path",
                       "Path uses a reserved platform name");
}

}  // namespace
}  // namespace zarnu
