/*
 * Tests the checks that decide whether a launcher download may begin, given what the store already
 * holds and how far the download has come. Files of a chosen size and folders with a chosen number
 * of entries bring the store right to a limit, then a hook runs through outcome, which turns its
 * answer into one comparable string. Several tests break two limits at once to fix which refusal
 * is reported first. The closing test also limits the volume itself with a private tmpfs.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/store/launcher_admission.hpp"
#include "app/data_folder/launcher_manifest.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/error.hpp"
#include "file_layer.hpp"
#include "folder_filling.hpp"
#include "launcher_fixture.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::fill_entries;
using testing::sparse_file;
using testing::TempDir;

using testing::gib4;
using testing::mib;

const std::string admitted = "admitted";
// These strings have the shape outcome builds: code, message and next steps, parted by bars. A
// closing bar with nothing after it means that the refusal offers no next step.
const std::string over_signed = "launcher_storage_full|Existing download exceeds its signed budget|";
const std::string over_budget = "launcher_storage_full|Launcher updates exceed their private storage budget|";
const std::string over_cap =
    "launcher_storage_full|Retained launcher records reached their bounded capacity|self cleanup";
const std::string no_slot = "launcher_storage_full|A new target needs bounded partial/checkpoint slots|self cleanup";

// What a hook answered: "admitted", or the refusal's code, sentence and next steps.
std::string outcome(const std::function<void()>& hook) {
    try {
        hook();
        return admitted;
    } catch (const Error& error) {
        // Joins the steps with commas, so that their number and order are compared as well.
        std::string steps;
        for (const std::string& step : error.next_steps) steps += (steps.empty() ? "" : ",") + step;
        return error.code + "|" + error.what() + "|" + steps;
    }
}

// A real release descriptor whose archive is declared `archive_length` bytes long.
LauncherManifest manifest_with_archive(std::optional<std::uint64_t> archive_length = std::nullopt) {
    const auto payload = testing::launcher_payload("admission");
    nlohmann::json document = testing::launcher_descriptor("2.0.0", payload, testing::launcher_archive(payload));
    // Changes the declared length alone, so a test can pick round numbers or a large archive
    // without a file of that size.
    if (archive_length) document["archive"]["length"] = *archive_length;
    return LauncherManifest::parse(document);
}

DownloadAdmission fresh_download() { return {}; }

DownloadAdmission current_copy() {
    DownloadAdmission admission;
    admission.current = true;
    return admission;
}

// The received count and the file's size are set to the same number. allocated_bytes is separate
// because a partial file may have more or less disk space reserved than it has content.
DownloadAdmission resumed(std::uint64_t file_bytes, std::uint64_t allocated_bytes = 0) {
    DownloadAdmission admission;
    admission.resuming = true;
    admission.received = file_bytes;
    admission.file_bytes = file_bytes;
    admission.allocated_bytes = allocated_bytes;
    return admission;
}

class LauncherAdmission : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because its path is built from it; members are also destroyed in reverse,
    // so the folder outlives the store.
    LauncherStore store{dir / "data"};

    // Files below the launcher folder that add up to `bytes`.
    void hold(std::uint64_t bytes) const { sparse_file(store.launcher / "versions/older/payload.bin", bytes); }
    fs::path downloads() const { return store.launcher / "downloads"; }
};

TEST_F(LauncherAdmission, FreshArchiveFitsTheBudgetToTheByte) {
    const LauncherManifest manifest = manifest_with_archive();
    // A fresh archive is charged its own length, the extracted version and a headroom of one mib.
    // Holding gib4 less that sum lands exactly on the budget, which is still allowed.
    const std::uint64_t needed = manifest.archive_length + manifest.expanded_length + mib;

    hold(gib4 - needed);
    EXPECT_EQ(outcome([&] { admit_launcher_archive(store, manifest, fresh_download()); }), admitted);
    // hold uses the same file each time, so this sets the total one byte higher instead of adding
    // to it.
    hold(gib4 - needed + 1);
    EXPECT_EQ(outcome([&] { admit_launcher_archive(store, manifest, fresh_download()); }), over_budget);
}

struct ResumeCase {
    const char* name;
    std::function<void(const LauncherStore&, const DownloadAdmission&)> hook;
    std::uint64_t extra;  // what the hook adds for the extracted version
};

TEST_F(LauncherAdmission, ResumedDownloadAsksOnlyForWhatIsStillMissing) {
    const LauncherManifest archive = manifest_with_archive(1000);
    const ResumeCase cases[] = {
        {"descriptor",
         [](const LauncherStore& s, const DownloadAdmission& a) { admit_launcher_descriptor(s, 1000, a); }, 0},
        {"archive", [&](const LauncherStore& s, const DownloadAdmission& a) { admit_launcher_archive(s, archive, a); },
         archive.expanded_length},
    };
    // A resumed download keeps its slot: a full set of slots does not stop it.
    fill_entries(downloads(), 47);
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 700 of 1000 bytes have arrived, so 300 are charged, plus the extracted version for the
        // archive hook and the headroom. That fills the budget exactly. With 699 received, 301 are
        // missing and the sum is one byte over.
        hold(gib4 - (300 + c.extra + mib));
        EXPECT_EQ(outcome([&] { c.hook(store, resumed(700, 4096)); }), admitted);
        EXPECT_EQ(outcome([&] { c.hook(store, resumed(699, 4096)); }), over_budget) << "301 bytes are still missing";
    }
}

TEST_F(LauncherAdmission, PartialPastItsSignedLengthIsRefusedFirst) {
    const LauncherManifest archive = manifest_with_archive(1000);
    // Over the store budget as well: the partial file's size is what is reported.
    hold(gib4 + 1);
    struct Case {
        const char* name;
        DownloadAdmission admission;
    };
    // The size check must not depend on the download's state, so 1001 bytes against a signed 1000
    // are tried with each of the flags and with none.
    DownloadAdmission current_oversized = current_copy();
    current_oversized.file_bytes = 1001;
    DownloadAdmission fresh_oversized = fresh_download();
    fresh_oversized.file_bytes = 1001;
    const Case cases[] = {
        {"resuming", resumed(1001, 4096)},
        {"fresh", fresh_oversized},
        {"current", current_oversized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome([&] { admit_launcher_descriptor(store, 1000, c.admission); }), over_signed);
        EXPECT_EQ(outcome([&] { admit_launcher_archive(store, archive, c.admission); }), over_signed);
    }
    // Frees the budget so that the partial file's size is the only thing left to decide; 1000 of
    // 1000 bytes passes.
    hold(0);
    EXPECT_EQ(outcome([&] { admit_launcher_descriptor(store, 1000, resumed(1000, 4096)); }), admitted)
        << "a partial file exactly at its signed length fits";
}

struct SlotCase {
    const char* name;
    std::uint64_t entries;  // already in `launcher/downloads`
    DownloadAdmission admission;
    std::string expected;
};

TEST_F(LauncherAdmission, NewTargetNeedsAFreeDownloadSlot) {
    // The rows fit a cap of 48 entries with two needed for a new target: 46 + 2 = 48 passes, while
    // 47 + 2 = 49 does not. A current copy or a resumed download adds none, so it is stopped only
    // once the folder itself is past 48.
    const SlotCase cases[] = {
        {"46 entries, new target", 46, fresh_download(), admitted},
        {"47 entries, new target", 47, fresh_download(), no_slot},
        {"47 entries, current copy", 47, current_copy(), admitted},
        {"47 entries, resumed download", 47, resumed(10), admitted},
        {"48 entries, current copy", 48, current_copy(), admitted},
        {"49 entries, current copy: the folder's cap still applies", 49, current_copy(), over_cap},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own store, so that its entry count starts from an empty folder.
        TempDir own;
        const LauncherStore fresh(own / "data");
        fill_entries(fresh.launcher / "downloads", c.entries);
        EXPECT_EQ(outcome([&] { admit_launcher_descriptor(fresh, 1000, c.admission); }), c.expected);
    }
}

TEST_F(LauncherAdmission, StoreBudgetIsCheckedBeforeTheSlots) {
    fill_entries(downloads(), 47);
    // Breaks both rules at once: the one byte asked for plus the headroom goes one over the
    // budget, and 47 entries leave no room for a new target.
    hold(gib4 - mib);
    EXPECT_EQ(outcome([&] { admit_launcher_descriptor(store, 1, fresh_download()); }), over_budget);
}

TEST_F(LauncherAdmission, CurrentCopyAddsNothingButTheHeadroom) {
    const LauncherManifest archive = manifest_with_archive(1000);
    // The archive hook still charges for the extracted version of a current copy, but not for the
    // archive. The same store therefore refuses a fresh download, which needs 1000 bytes more.
    hold(gib4 - archive.expanded_length - mib);
    EXPECT_EQ(outcome([&] { admit_launcher_archive(store, archive, current_copy()); }), admitted);
    EXPECT_EQ(outcome([&] { admit_launcher_archive(store, archive, fresh_download()); }), over_budget);
    // The descriptor hook has nothing to extract, so only the headroom is left to charge.
    hold(gib4 - mib);
    EXPECT_EQ(outcome([&] { admit_launcher_descriptor(store, 1000, current_copy()); }), admitted);
    hold(gib4 - mib + 1);
    EXPECT_EQ(outcome([&] { admit_launcher_descriptor(store, 1000, current_copy()); }), over_budget);
}

TEST_F(LauncherAdmission, SumsThatWouldWrapAroundAreRefused) {
    // Wrapped, these sums would come to less than the headroom and pass.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::string overflow = "size_limit|Peak storage calculation overflowed|";
    // Adding the headroom to most - mib + 1 gives 2^64, which wraps to 0. In the next line most +
    // 1 wraps before the headroom is added. The third sum is just one byte over the budget and
    // must get the ordinary refusal.
    EXPECT_EQ(outcome([&] { admit_launcher_download(store, 0, most - mib + 1, current_copy()); }), overflow);
    EXPECT_EQ(outcome([&] { admit_launcher_download(store, most, 1, fresh_download()); }), overflow);
    EXPECT_EQ(outcome([&] { admit_launcher_download(store, 0, gib4 - mib + 1, current_copy()); }), over_budget);
}

TEST_F(LauncherAdmission, HooksChangeNothingOnDisk) {
    fill_entries(downloads(), 47);
    const auto before = testing::folder_names(downloads());
    // The answers are ignored on purpose. This call is refused for want of a slot, and a refusal
    // must leave the folder as untouched as any other answer.
    outcome([&] { admit_launcher_descriptor(store, 1000, fresh_download()); });
    outcome([&] { admit_launcher_archive(store, manifest_with_archive(), resumed(10, 4096)); });
    EXPECT_EQ(testing::folder_names(downloads()), before);
    EXPECT_EQ(testing::folder_names(store.launcher / "staging"), std::vector<std::string>{});
}

// The archive's volume: a small private tmpfs, on which a 20 MiB archive and
// the fixed margin of the storage plan do not fit together.
struct VolumeCase {
    const char* name;
    std::uint64_t volume_bytes;
    DownloadAdmission admission;
    // Runs on the mounted volume after the store is made and before the hook, to set up the store
    // limit that should answer first.
    std::function<void(const fs::path& launcher)> prepare;
    std::string expected;  // "insufficient_space" stands for the volume's refusal
};

TEST_F(LauncherAdmission, ArchiveMustFitTheVolumeAfterTheStoreChecks) {
    constexpr std::uint64_t archive_bytes = 20 * mib;
    const auto nothing = [](const fs::path&) {};
    // A current copy still needs the plan's margin: it fits in 24 MiB but not in 8. The same 24
    // MiB refuse a fresh archive, which needs 20 MiB on top of the margin. The last three rows
    // break a store rule as well as the volume's space, and the store rule must be reported. The
    // file of gib4 - 1 bytes fits on so small a volume only because it is sparse.
    const VolumeCase cases[] = {
        {"fresh download on a small volume", 24 * mib, fresh_download(), nothing, "insufficient_space"},
        {"verified archive in place", 24 * mib, current_copy(), nothing, admitted},
        {"resumed with its whole length allocated", 24 * mib, resumed(archive_bytes, archive_bytes), nothing,
         admitted},
        {"resumed with nothing allocated yet", 24 * mib, resumed(0, 0), nothing, "insufficient_space"},
        {"verified archive in place on a smaller volume", 8 * mib, current_copy(), nothing, "insufficient_space"},
        {"no free slot wins over the volume", 24 * mib, fresh_download(),
         [](const fs::path& l) { fill_entries(l / "downloads", 47); }, no_slot},
        {"store budget wins over the volume", 24 * mib, fresh_download(),
         [](const fs::path& l) { sparse_file(l / "versions/older/payload.bin", gib4 - 1); }, over_budget},
        {"a full record folder wins over the volume", 24 * mib, fresh_download(),
         [](const fs::path& l) { fill_entries(l / "intents", 16); }, over_cap},
    };
    const LauncherManifest manifest = manifest_with_archive(archive_bytes);
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        const fs::path volume = own / "volume";
        fs::create_directory(volume);
        // The body runs in a child process, where a failed gtest assertion would not reach this
        // one. It therefore reports through child_check, and the parent judges by the status.
        const int status = testing::run_with_tmpfs(volume, c.volume_bytes, [&] {
            const LauncherStore small(volume / "data");
            c.prepare(small.launcher);
            const std::string answer = outcome([&] { admit_launcher_archive(small, manifest, c.admission); });
            if (c.expected != "insufficient_space") {
                testing::child_check(answer == c.expected, answer);
                return;
            }
            // The amount in the middle of the message depends on the mounted volume, so only the
            // text before and after it is compared.
            const std::string prefix = "insufficient_space|Storage at " + small.launcher.string() + " needs ";
            testing::child_check(answer.starts_with(prefix), answer);
            testing::child_check(answer.ends_with(" before installation; free space first|locations launcher"),
                                 answer);
        });
        // A negative status means that the mount was refused, which says nothing about the code
        // under test. The skip leaves the whole test, not just this row.
        if (status < 0) GTEST_SKIP() << "this machine refuses a private tmpfs mount";
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
}  // namespace zarnu
