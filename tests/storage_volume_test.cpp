/*
 * Checks how storage for an installation is measured, budgeted and enforced. Real directories are
 * inspected and compared with what the system reports, while the arithmetic runs on made-up
 * manifests and volumes so that the expected figures can be worked out by hand. A manifest and a
 * volume go into a planning call, which yields a JSON plan, and that plan is then either accepted
 * or turned into an insufficient-space error. Sizes are rounded up to the allocation unit, folders
 * and the root are charged as entries beside the files, and a fixed margin is added on top. The
 * last tests cover the identity of a directory, which must change when the directory is replaced.
 */
#include "platform/storage/storage_volume.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_layer.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using zarnu::testing::TempDir;
using nlohmann::json;

namespace {

// The largest 64-bit value serves two purposes here: as a counter it stands for an unknown amount,
// which budgets refuse, and in sums it is the last result that still fits.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// Paths must be distinct: a repeated path would replace its entry in the map, yet its length would
// be added to the total a second time. The default archive length of 1 suits tests that pass the
// archive as cached and so do not look at download costs.
zarnu::SnapshotManifest volume_manifest_of(const std::vector<std::pair<std::string, std::uint64_t>>& files,
                                    std::uint64_t archive_length = 1) {
    zarnu::SnapshotManifest manifest;
    manifest.archive_length = archive_length;
    for (const auto& [path, length] : files) {
        // The digest is a filler of the right length, 64 hex digits; no content is hashed in these
        // tests.
        manifest.files[path] = zarnu::PackageFile{length, std::string(64, 'a'), false};
        manifest.expanded_length += length;
    }
    return manifest;
}

// A link to a folder (made as a user's would be), a file and a missing path
// below `dir`: none of them is an ordinary directory.
std::vector<fs::path> not_directories(const TempDir& dir) {
    const fs::path links = zarnu::testing::user_link_folder(dir.path());
    fs::create_directory(dir / "real");
    // The target exists before the link is made, so a refusal of this path is due to the link
    // itself and not to a target that cannot be found.
    fs::create_directory_symlink(dir / "real", links / "to-real");
    zarnu::testing::write_text(dir / "file", "x");
    return {links / "to-real", dir / "file", dir / "missing"};
}

// Without the last two arguments the volume has no file-entry counters, so a plan made from it is
// limited by bytes alone. The unit of 4096 is what the worked sums below round to.
zarnu::StorageVolume volume_of(std::uint64_t capacity, std::uint64_t available,
                               std::optional<std::uint64_t> inodes = std::nullopt,
                               std::optional<std::uint64_t> free_inodes = std::nullopt) {
    zarnu::StorageVolume volume;
    volume.path = "/volumes/games";
    volume.device = "device:42";
    volume.allocation_unit = 4096;
    volume.capacity_bytes = capacity;
    volume.available_bytes = available;
    volume.inode_capacity = inodes;
    volume.available_inodes = free_inodes;
    return volume;
}

}  // namespace

// The expected values come from separate system calls on the same directory, so the inspection is
// not checked against itself.
TEST(StorageVolume, InspectsTheVolumeOfARealDirectory) {
    TempDir dir;
    const zarnu::StorageVolume volume = zarnu::inspect_storage_volume(dir.path());

    struct stat status {};
    struct statvfs statistics {};
    // These stop the test on failure, because the zeroed structures would otherwise be compared as
    // if they were real figures.
    ASSERT_EQ(::stat(dir.path().c_str(), &status), 0);
    ASSERT_EQ(::statvfs(dir.path().c_str(), &statistics), 0);
    EXPECT_EQ(volume.path, dir.path());
    EXPECT_EQ(volume.device, "device:" + std::to_string(static_cast<std::uint64_t>(status.st_dev)));
    // The fragment size is the unit that the block counts of statvfs refer to; the block size
    // stands in where a file system leaves the fragment size at 0.
    EXPECT_EQ(volume.allocation_unit, statistics.f_frsize != 0 ? statistics.f_frsize : statistics.f_bsize);
    EXPECT_EQ(volume.capacity_bytes, fs::space(dir.path()).capacity);
    // Free space can change between two calls while other programs write, so it is only bounded by
    // the capacity and not compared for equality.
    EXPECT_LE(volume.available_bytes, volume.capacity_bytes);
    ASSERT_TRUE(volume.inode_capacity.has_value());
    EXPECT_EQ(*volume.inode_capacity, statistics.f_files);
    ASSERT_TRUE(volume.available_inodes.has_value());
    EXPECT_LE(*volume.available_inodes, *volume.inode_capacity);
}

TEST(StorageVolume, RefusesWhatIsNotAnOrdinaryAbsoluteDirectory) {
    TempDir dir;
    std::vector<fs::path> paths = not_directories(dir);
    // This path fails for not being absolute; it is added here because the shared list holds
    // absolute paths below the temporary folder.
    paths.push_back("relative/dir");
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        EXPECT_ZARNU_ERROR(zarnu::inspect_storage_volume(path), "unsafe_path",
                           "Storage needs an ordinary absolute directory");
    }
}

TEST(StorageVolume, AVolumeWithoutFileEntryCountersBudgetsBytesOnly) {
    struct statvfs statistics {};
    // The test needs a file system that reports 0 file entries in total. Where /proc is missing or
    // does count entries, the case cannot be set up and is skipped.
    if (::statvfs("/proc", &statistics) != 0 || statistics.f_files != 0) {
        GTEST_SKIP() << "/proc does not report a file-entry count of 0 here";
    }
    const zarnu::StorageVolume volume = zarnu::inspect_storage_volume("/proc");
    EXPECT_FALSE(volume.inode_capacity.has_value());
    EXPECT_FALSE(volume.available_inodes.has_value());

    // A missing counter becomes an explicit null in the budget, so a reader of the document can
    // tell an unknown count from a count of 0.
    json budget = zarnu::make_storage_volume_budget(volume);
    EXPECT_TRUE(budget.at("inode_capacity").is_null());
    EXPECT_TRUE(budget.at("available_inodes").is_null());
    // The staging count is filled in by hand and the finishing call derives the totals from it: 7
    // staging entries, no download entries and the margin of 64 give 71.
    budget["staging_file_entries"] = 7;
    zarnu::finish_storage_volume_budget(budget);
    EXPECT_EQ(budget.at("additional_file_entries"), 71);
    // The need for entries is known, but how it compares with the volume is not. The results that
    // depend on the counters therefore stay null, since a shortfall of 0 would claim that the
    // entries fit.
    EXPECT_TRUE(budget.at("existing_or_unavailable_inodes").is_null());
    EXPECT_TRUE(budget.at("peak_inodes").is_null());
    EXPECT_TRUE(budget.at("shortfall_file_entries").is_null());
}

// The rows start from one valid volume and break a single rule, so the message can be traced to
// that rule. Both ways of making a budget must refuse the volume with the same error.
TEST(StorageVolume, BudgetsRefuseVolumesThatBreakTheirInvariants) {
    struct Case {
        const char* name;
        zarnu::StorageVolume volume;
        const char* message;
    };
    const char* geometry = "Storage capacity or allocation geometry is unavailable";
    std::vector<Case> cases;
    auto with = [](auto change) {
        // The valid start is 1000000 bytes with 1000 available and 100 inodes with 10 free; the
        // rows below go just past these figures, as 1000001 available bytes or 101 free inodes do.
        zarnu::StorageVolume volume = volume_of(1000000, 1000, 100, 10);
        change(volume);
        return volume;
    };
    cases.push_back({"relative path", with([](auto& v) { v.path = "games"; }), geometry});
    cases.push_back({"empty device", with([](auto& v) { v.device.clear(); }), geometry});
    cases.push_back({"zero unit", with([](auto& v) { v.allocation_unit = 0; }), geometry});
    cases.push_back({"unknown capacity", with([](auto& v) { v.capacity_bytes = max64; }), geometry});
    cases.push_back({"available above capacity", with([](auto& v) { v.available_bytes = 1000001; }), geometry});
    // The two counters belong together: both present or both absent. Removing either one is
    // reported as incomplete, which is a different message from counters that are present but
    // impossible.
    cases.push_back({"only a capacity counter", with([](auto& v) { v.available_inodes.reset(); }),
                     "Storage file-entry counters are incomplete"});
    cases.push_back({"only an available counter", with([](auto& v) { v.inode_capacity.reset(); }),
                     "Storage file-entry counters are incomplete"});
    // Both counters are set to 0 so that the free count does not exceed the total; what is refused
    // here is the total of 0 itself.
    cases.push_back({"zero inodes", with([](auto& v) { v.inode_capacity = 0; v.available_inodes = 0; }),
                     "Storage file-entry counters are invalid"});
    cases.push_back({"unknown inodes", with([](auto& v) { v.inode_capacity = max64; }),
                     "Storage file-entry counters are invalid"});
    cases.push_back({"more free inodes than inodes", with([](auto& v) { v.available_inodes = 101; }),
                     "Storage file-entry counters are invalid"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ZARNU_ERROR(zarnu::make_storage_volume_budget(c.volume), "volume_query", c.message);
        EXPECT_ZARNU_ERROR(zarnu::plan_install_storage(volume_manifest_of({{"a", 1}}), c.volume, true, 0, false),
                           "volume_query", c.message);
    }
}

TEST(StorageVolume, CountsFilesFoldersAndTheRootAsEntries) {
    // Three files, the folders a and a/b, and the root make 6. The folder a is shared by two files
    // and is counted once.
    const auto manifest = volume_manifest_of({{"a/b/c", 1}, {"a/d", 4096}, {"e", 0}});
    EXPECT_EQ(zarnu::snapshot_storage_file_entries(manifest), 6u);
    // A single deep file brings its parents along: x, x/y and x/y/z, the file and the root make 5.
    EXPECT_EQ(zarnu::snapshot_storage_file_entries(volume_manifest_of({{"x/y/z/w", 5}})), 5u);

    // 4096 + 4096 + 0 for the data, 6 units for the entries.
    const json plan = zarnu::plan_install_storage(manifest, volume_of(1u << 30, 1u << 29), true, 0, false);
    // The lengths 1 and 4096 take one unit each and the empty file takes none, which is 8192; 6
    // entries at 4096 add 24576, so the sum is 32768. An empty file is thus still charged for its
    // entry.
    EXPECT_EQ(plan.at("volume").at("staging_bytes"), 32768u);
    EXPECT_EQ(plan.at("volume").at("staging_file_entries"), 6u);
}

TEST(StorageVolume, InstallPlanChargesOnlyWhatTheDownloadStillNeeds) {
    struct Case {
        const char* name;
        bool cached;
        std::uint64_t allocated;
        bool partial;
        std::uint64_t download_bytes;
        std::uint64_t download_entries;
    };
    // The archive of 10000 bytes rounds up to 12288, and a new file costs one more unit for its
    // entry. A partial file already has its entry, so with 8192 allocated 4096 remain. An
    // allocation of 20480 is more than the archive needs and gives 0, where a plain unsigned
    // subtraction would wrap. A cached archive costs nothing, whatever partial lies beside it.
    const Case cases[] = {
        {"nothing yet", false, 0, false, 12288 + 4096, 1},
        {"owned partial with 8192 allocated", false, 8192, true, 4096, 0},
        {"owned partial with everything allocated", false, 12288, true, 0, 0},
        {"owned partial with more than the archive", false, 20480, true, 0, 0},
        {"owned partial with nothing allocated", false, 0, true, 12288, 0},
        {"verified copy cached", true, 0, false, 0, 0},
        {"verified copy cached beside a partial", true, 8192, true, 0, 0},
    };
    const auto manifest = volume_manifest_of({{"bin/game", 5000}}, 10000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json plan =
            zarnu::plan_install_storage(manifest, volume_of(1u << 30, 1u << 29), c.cached, c.allocated, c.partial);
        EXPECT_EQ(plan.at("volume").at("download_bytes"), c.download_bytes);
        EXPECT_EQ(plan.at("volume").at("download_file_entries"), c.download_entries);
        EXPECT_EQ(plan.at("existing_archive_allocation_bytes"), c.allocated);
    }
    // Allocated bytes without a partial file contradict each other, so the plan is refused, even
    // with the archive cached, when the figure would not affect the download.
    for (bool cached : {false, true}) {
        EXPECT_ZARNU_ERROR(zarnu::plan_install_storage(manifest, volume_of(1u << 30, 1u << 29), cached, 4096, false),
                           "volume_query", "Existing allocation needs an owned partial file");
    }
}

TEST(StorageVolume, InstallPlanIsTheExactDocument) {
    const auto manifest = volume_manifest_of({{"bin/game", 5000}, {"data/level.pak", 8192}}, 10000);
    const json plan =
        zarnu::plan_install_storage(manifest, volume_of(100000000, 40000000, 1000, 900), false, 0, false);
    // Archive 12288 + 4096 for its entry; files 8192 + 8192 + 5 entries (2 files,
    // 2 folders, the root) x 4096; margins 16 MiB and 64 entries.
    const json expected = {
        {"schema_version", 1},
        {"reserved", false},
        {"verified_archive_cached", false},
        {"existing_partial", false},
        {"existing_archive_allocation_bytes", 0},
        {"volume",
         {{"path", "/volumes/games"},
          {"allocation_unit", 4096},
          {"capacity_bytes", 100000000},
          {"available_bytes", 40000000},
          {"inode_capacity", 1000},
          {"available_inodes", 900},
          {"download_bytes", 16384},
          {"download_file_entries", 1},
          {"staging_bytes", 36864},
          {"staging_file_entries", 5},
          {"control_margin_bytes", 16777216},
          {"control_margin_file_entries", 64},
          {"additional_bytes", 16384 + 36864 + 16777216},
          {"existing_or_unavailable_bytes", 60000000},
          {"peak_capacity_bytes", 60000000 + 16384 + 36864 + 16777216},
          {"shortfall_bytes", 0},
          {"additional_file_entries", 70},
          {"existing_or_unavailable_inodes", 100},
          {"peak_inodes", 170},
          {"shortfall_file_entries", 0}}},
    };
    // The need is 16384 + 36864 + 16777216 = 16830464 bytes, well below the 40000000 available, so
    // the shortfall is 0. The peak adds that need to the 60000000 bytes that are not available.
    // Entries work the same way: 1 + 5 + 64 = 70 on top of 100 in use gives 170.
    EXPECT_EQ(plan, expected);
    // Equality of JSON values treats 1 and 1.0 as the same; comparing the text as well also pins
    // how the numbers are written.
    EXPECT_EQ(plan.dump(), expected.dump());

    // Finishing a budget again must change nothing, so the totals have to be computed anew from
    // their parts and not added to what the fields already hold.
    json twice = plan.at("volume");
    zarnu::finish_storage_volume_budget(twice);
    EXPECT_EQ(twice, plan.at("volume"));
}

TEST(StorageVolume, NativePayloadPlanStagesBothTreesWithTheLargerMargin) {
    const auto first = volume_manifest_of({{"bin/zarnu-bootstrap", 100}});
    const auto second = volume_manifest_of({{"app/main", 5000}, {"app/lib/core.so", 1}});
    // The final argument adds 3 entries that neither manifest lists; they count as entries and are
    // also charged one unit each in bytes.
    const json plan = zarnu::plan_native_payload_storage(first, second, volume_of(1u << 30, 1u << 29, 5000, 4000), 3);

    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan.at("schema_version"), 1);
    EXPECT_EQ(plan.at("reserved"), false);
    const json& volume = plan.at("volume");
    // first: 4096 + 3 entries; second: 8192 + 4096 + 5 entries; 3 extra entries.
    EXPECT_EQ(volume.at("staging_file_entries"), 3u + 5u + 3u);
    // The sum is 61440 bytes. Each tree is charged for its own root, so the two are counted apart
    // and not merged into one.
    EXPECT_EQ(volume.at("staging_bytes"), 4096u + 3u * 4096u + 8192u + 4096u + 5u * 4096u + 3u * 4096u);
    EXPECT_EQ(volume.at("download_bytes"), 0u);
    EXPECT_EQ(volume.at("download_file_entries"), 0u);
    // This is 20 MiB, against the 16 MiB of an install plan; the margin of 64 entries is the same
    // in both.
    EXPECT_EQ(volume.at("control_margin_bytes"), 20971520u);
    EXPECT_EQ(volume.at("control_margin_file_entries"), 64u);
    EXPECT_EQ(volume.at("additional_bytes"), volume.at("staging_bytes").get<std::uint64_t>() + 20971520u);
    EXPECT_EQ(volume.at("additional_file_entries"), 11u + 64u);
    // Of 5000 inodes 4000 are free, so 1000 are in use; the 11 staged entries and the margin of 64
    // come on top.
    EXPECT_EQ(volume.at("peak_inodes"), 1000u + 75u);
}

TEST(StorageVolume, ShortfallsAreReportedWithCountAndNextStep) {
    const auto manifest = volume_manifest_of({{"game", 4096}});
    // Cached archive: need = 4096 + 2 entries x 4096 + 16 MiB; entries = 2 + 64.
    const std::uint64_t need = 4096 + 2 * 4096 + 16777216;
    const std::uint64_t entries = 66;
    struct Case {
        const char* name;
        std::uint64_t available;
        std::uint64_t free_inodes;
        std::string hint;
        std::string message;  // empty: the plan fits
        std::string step;
    };
    const std::string at = "Storage at /volumes/games needs ";
    const std::string tail = " before installation; free space first";
    // The rows sit on both sides of the limit, so an exact fit passes and one unit less fails. The
    // wording changes between singular and plural. When both resources are short, bytes are the
    // ones reported, and an empty hint leads to the general status command in place of a location.
    const Case cases[] = {
        {"exactly enough", need, entries, "launcher", "", ""},
        {"one byte short", need - 1, entries, "launcher", at + "1 more byte" + tail, "locations launcher"},
        {"many bytes short", need - 4096, entries, "games", at + "4096 more bytes" + tail, "locations games"},
        {"one entry short", need, entries - 1, "launcher", at + "1 more file entry" + tail, "locations launcher"},
        {"entries short", need, entries - 5, "launcher", at + "5 more file entries" + tail, "locations launcher"},
        {"bytes and entries short", need - 2, entries - 5, "", at + "2 more bytes" + tail,
         "zarnu-install --status --data-dir PATH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json plan = zarnu::plan_install_storage(manifest, volume_of(1u << 30, c.available, 1000, c.free_inodes),
                                                      true, 0, false);
        if (c.message.empty()) {
            EXPECT_EQ(plan.at("volume").at("shortfall_bytes"), 0u);
            EXPECT_NO_THROW(zarnu::require_install_storage(plan, c.hint));
            continue;
        }
        try {
            zarnu::require_install_storage(plan, c.hint);
            // Reaching this line means that nothing was thrown; without it, a plan wrongly
            // accepted would pass the test in silence.
            ADD_FAILURE() << "the plan was accepted";
        } catch (const zarnu::Error& error) {
            EXPECT_EQ(error.code, "insufficient_space");
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_EQ(error.next_steps, std::vector<std::string>{c.step});
        }
    }
}

TEST(StorageVolume, RequireReadsPlansWithoutEntryCounters) {
    // A null entry shortfall, as in plans for volumes without counters, and a missing one, as in
    // the next plan, both leave the decision to the bytes.
    const json fits = {{"volume", {{"path", "/v"}, {"shortfall_bytes", 0}, {"shortfall_file_entries", nullptr}}}};
    EXPECT_NO_THROW(zarnu::require_install_storage(fits, "x"));
    const json bytes_only = {{"volume", {{"path", "/v"}, {"shortfall_bytes", 3}}}};
    EXPECT_ZARNU_ERROR(zarnu::require_install_storage(bytes_only, "x"), "insufficient_space",
                       "Storage at /v needs 3 more bytes before installation; free space first");
    // A plan that lacks the byte shortfall raises a JSON error, so a malformed plan is not
    // mistaken for one that fits.
    EXPECT_THROW(zarnu::require_install_storage(json{{"volume", json::object()}}, "x"), json::exception);
}

TEST(StorageVolume, SumsAndProductsOverflowInsteadOfWrapping) {
    const char* message = "Peak storage calculation overflowed";
    EXPECT_EQ(zarnu::add(max64 - 1, 1), max64);
    EXPECT_ZARNU_ERROR(zarnu::add(max64, 1), "size_limit", message);
    // The product is 2^64 - 2^32, the nearest multiple of 2^32 below the limit; the next line
    // multiplies to exactly 2^64, which is one more than fits.
    EXPECT_EQ(zarnu::multiply(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1), max64 - ((std::uint64_t{1} << 32) - 1));
    EXPECT_ZARNU_ERROR(zarnu::multiply(std::uint64_t{1} << 32, std::uint64_t{1} << 32), "size_limit", message);

    // Capacity stays one below the maximum, which would be refused as unknown before any sum is
    // made. The huge file of 2^64 - 11 bytes would round up to 2^64. The big file rounds to 2^64 -
    // 2^24 - 4096; its two entries add 8192, which still fits, and only the margin of 2^24 goes
    // over the limit.
    const auto volume = volume_of(max64 - 1, max64 - 1);
    // Rounding a file length up to the unit overflows.
    EXPECT_ZARNU_ERROR(zarnu::plan_install_storage(volume_manifest_of({{"huge", max64 - 10}}), volume, true, 0, false),
                       "size_limit", message);
    // The tree fits but the margin pushes the need past 2^64 - 1.
    EXPECT_ZARNU_ERROR(
        zarnu::plan_install_storage(volume_manifest_of({{"big", max64 - 16777216 - 4096}}), volume, true, 0, false),
        "size_limit", message);
    // Extra entries times the unit overflow.
    EXPECT_ZARNU_ERROR(zarnu::plan_native_payload_storage(volume_manifest_of({{"a", 1}}), volume_manifest_of({{"b", 1}}), volume,
                                                          max64 / 1024),
                       "size_limit", message);
}

TEST(StorageDirectory, IdentityIsDeviceAndInodeOfTheRealDirectory) {
    TempDir dir;
    fs::create_directory(dir / "staging");
    struct stat status {};
    ASSERT_EQ(::stat((dir / "staging").c_str(), &status), 0);
    const zarnu::DirectoryIdentity identity = zarnu::inspect_storage_directory(dir / "staging");
    // The order is device first, inode second. Both are needed, since an inode number is unique
    // only within its file system.
    EXPECT_EQ(identity[0], static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(identity[1], static_cast<std::uint64_t>(status.st_ino));

    // A directory made anew at the same path is another directory.
    fs::rename(dir / "staging", dir / "old");
    // The first directory is renamed and not deleted, so its inode stays in use. Had it been
    // removed, the file system could have given the same number to the new directory and the two
    // would compare equal.
    fs::create_directory(dir / "staging");
    EXPECT_NE(zarnu::inspect_storage_directory(dir / "staging"), identity);
}

TEST(StorageDirectory, RefusesLinksFilesAndMissingPaths) {
    TempDir dir;
    // These are the paths that the volume inspection refuses too, with the same code, but the
    // message here speaks of the directory's identity.
    for (const fs::path& path : not_directories(dir)) {
        SCOPED_TRACE(path.string());
        EXPECT_ZARNU_ERROR(zarnu::inspect_storage_directory(path), "unsafe_path",
                           "Cannot inspect prepared directory identity");
    }
}
