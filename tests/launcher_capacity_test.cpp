/*
 * Fills launcher stores in temporary folders and checks when require_launcher_capacity admits them
 * and when it throws launcher_storage_full. Two kinds of limit are tried: a total of bytes held
 * plus bytes expected, and a number of entries per record folder. Cases sit at a limit and one
 * step past it, so an off-by-one change shows up. Other tests break two rules at once to fix the
 * order of reports: a link before a count, the byte budget before a cap, a folder that cannot be
 * listed before a cap. Tests that need a clean store per case build their own instead of using the
 * fixture's.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_capacity.hpp"
#include "app/store/launcher_store.hpp"
#include "folder_filling.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fill_entries;
using testing::sparse_file;
using testing::write_text;

using testing::gib4;
// Added to one held byte in plain 64-bit arithmetic this gives 0, which would look like an empty
// store.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// Both messages are compared in full, so a change of wording in the check has to be made here too.
const std::string budget_message = "Launcher updates exceed their private storage budget";
const std::string records_message = "Retained launcher records reached their bounded capacity";

// 32 hexadecimal characters from a number, lower case.
std::string hex_name(std::uint64_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    // Digits are written from the right, so 7 becomes thirty-one zeros and a 7, and 0 leaves the
    // zeros as they are. A 64-bit number ends after sixteen digits at the latest.
    for (std::size_t i = 0; i < 32 && n != 0; ++i, n /= 16) text[31 - i] = digits[n % 16];
    return text;
}

// Compares the code, the message and the next steps, because the two kinds of limit share one code
// and differ only in the other two. An exception that is not an Error passes through and fails the
// test in gtest.
void expect_full(const std::function<void()>& check, const std::string& message,
                 const std::vector<std::string>& next_steps) {
    try {
        check();
        ADD_FAILURE() << "expected launcher_storage_full, nothing thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, "launcher_storage_full") << error.what();
        EXPECT_EQ(std::string(error.what()), message);
        EXPECT_EQ(error.next_steps, next_steps);
    }
}

// Every path below a folder with its kind and size, to see that a check wrote nothing.
std::set<std::string> sized_listing(const fs::path& root) {
    // A set makes two listings comparable whatever order the file system returns entries in.
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The status is that of the entry itself: a link is listed as a link, not as its target.
        const auto status = entry.symlink_status();
        std::string line = entry.path().lexically_relative(root).string() + " " +
                           std::to_string(static_cast<int>(status.type()));
        // Only regular files have a size that means the same everywhere, so folders are listed
        // without one.
        if (fs::is_regular_file(status)) line += " " + std::to_string(entry.file_size());
        entries.insert(line);
    }
    return entries;
}

// The store's initialiser uses dir, so dir has to be declared first; it is also destroyed last,
// after the store.
class LauncherCapacity : public ::testing::Test {
protected:
    TempDir dir;
    LauncherStore store{dir / "data"};
    fs::path folder(const std::string& name) const { return store.launcher / name; }
};

struct BudgetCase {
    const char* name;
    std::uint64_t held;   // bytes of files below the launcher folder
    std::uint64_t extra;  // what the caller still expects to add
    bool admitted;
};

// The cases share one store, and the held total goes down as well as up between them, so both
// files must be set anew for each case.
TEST_F(LauncherCapacity, ByteBudgetHoldsFourGibibytesWithoutWrapping) {
    const BudgetCase cases[] = {
        {"empty store", 0, 0, true},
        {"exactly the budget held", gib4, 0, true},
        {"the budget held, one byte more to come", gib4, 1, false},
        {"one byte over the budget held", gib4 + 1, 0, false},
        {"one byte short, one byte to come", gib4 - 1, 1, true},
        {"the whole budget still to come", 0, gib4, true},
        {"largest extra count on an empty store", 0, most, false},
        {"largest extra count with one byte held", 1, most, false},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Split over two folders so that the total is the walk's sum, not one file's size.
        const std::uint64_t first = c.held / 2;
        // For gib4 + 1 the halves are gib4 / 2 here and gib4 / 2 + 1 below. With one byte held
        // this file is empty and the other has the byte.
        sparse_file(folder("versions/older/payload.bin"), first);
        sparse_file(folder("downloads/archive.partial"), c.held - first);
        if (c.admitted) {
            EXPECT_NO_THROW(require_launcher_capacity(store, c.extra));
        } else {
            // No next step is offered for the byte budget, unlike the record caps, which suggest a
            // cleanup.
            expect_full([&] { require_launcher_capacity(store, c.extra); }, budget_message, {});
        }
    }
}

TEST_F(LauncherCapacity, ByteBudgetIsReportedBeforeAnyCap) {
    sparse_file(folder("versions/older/payload.bin"), gib4 + 1);
    // Sixteen is one above the cap of `intents`, so both limits are broken and the message tells
    // which one is looked at first.
    fill_entries(folder("intents"), 16);
    expect_full([&] { require_launcher_capacity(store, 0); }, budget_message, {});
}

struct CapCase {
    const char* folder;
    // The highest number of entries still admitted; one more is refused.
    std::uint64_t cap;
};

TEST_F(LauncherCapacity, EveryRecordFolderHoldsItsCapAndNoMore) {
    const CapCase cases[] = {
        {"downloads", 48}, {"manifests", 31}, {"health", 63}, {"leases/attempts", 127},
        {"intents", 15},   {"staging", 15},   {"download-intents", 32},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.folder);
        TempDir own;
        const LauncherStore fresh(own / "data");
        const fs::path target = fresh.launcher / c.folder;
        // Filled to exactly the cap, which the first call below must still admit.
        fill_entries(target, c.cap);
        // Every other folder one below its cap: only the folder under test may tip the store over.
        for (const CapCase& other : cases) {
            if (std::string(other.folder) != c.folder) fill_entries(fresh.launcher / other.folder, other.cap - 1);
        }
        const auto before = sized_listing(fresh.launcher);
        EXPECT_NO_THROW(require_launcher_capacity(fresh, 0));

        // The prefix gives the new entry a name of its own, so it is added to the ones already
        // there instead of replacing one.
        fill_entries(target, 1, "one-more-");
        const auto full = sized_listing(fresh.launcher);
        expect_full([&] { require_launcher_capacity(fresh, 0); }, records_message, {"self cleanup"});
        EXPECT_EQ(sized_listing(fresh.launcher), full) << "the check changes nothing";
        // The first listing was taken before the admitted call and the second after it, so a file
        // left behind by that call would make the difference larger than one.
        EXPECT_EQ(before.size() + 1, full.size());
    }
}

TEST_F(LauncherCapacity, AttemptLockFilesAreNeverCounted) {
    const fs::path attempts = folder("leases/attempts");
    // With the 127 entries added below, the folder holds 427 entries, far over its cap of 127 if
    // lock files counted.
    for (std::uint64_t i = 0; i < 300; ++i) write_text(attempts / (hex_name(i) + ".lock"), "");
    fill_entries(attempts, 127);
    EXPECT_NO_THROW(require_launcher_capacity(store, 0));
}

struct AttemptEntryCase {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes one entry in the attempts folder
    // True if the entry uses up a place under the cap.
    bool counted;
};

TEST_F(LauncherCapacity, OnlyExactLowerCaseLockFilesAreExempt) {
    const std::string hex = hex_name(0x1234abcd);
    std::string upper = hex;
    // The name ends in "abcd", so a single capital at the end is the only difference from a valid
    // one.
    upper[31] = 'D';
    const AttemptEntryCase cases[] = {
        {"a well-formed lock file", [&](const fs::path& f) { write_text(f / (hex + ".lock"), ""); }, false},
        {"upper-case hexadecimal", [&](const fs::path& f) { write_text(f / (upper + ".lock"), ""); }, true},
        {"a folder named like a lock file", [&](const fs::path& f) { fs::create_directory(f / (hex + ".lock")); },
         true},
        {"31 hexadecimal characters", [&](const fs::path& f) { write_text(f / (hex.substr(1) + ".lock"), ""); },
         true},
        {"33 hexadecimal characters", [&](const fs::path& f) { write_text(f / (hex + "0.lock"), ""); }, true},
        {"37 characters with another ending", [&](const fs::path& f) { write_text(f / (hex + ".lokk"), ""); },
         true},
        {"a non-hexadecimal letter", [&](const fs::path& f) { write_text(f / ("g" + hex.substr(1) + ".lock"), ""); },
         true},
        {"the attempt's record", [&](const fs::path& f) { write_text(f / (hex + ".json"), "{}"); }, true},
    };
    for (const AttemptEntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        const LauncherStore fresh(own / "data");
        const fs::path attempts = fresh.launcher / "leases/attempts";
        // The folder is at its cap before the case adds anything, so one counted entry makes 128
        // and is refused, while an exempt one changes nothing.
        fill_entries(attempts, 127);
        // A valid lock file under another number, so it cannot clash with the name the case makes.
        write_text(attempts / (hex_name(7) + ".lock"), "");
        c.make(attempts);
        if (c.counted) {
            expect_full([&] { require_launcher_capacity(fresh, 0); }, records_message, {"self cleanup"});
        } else {
            EXPECT_NO_THROW(require_launcher_capacity(fresh, 0));
        }
    }
}

TEST_F(LauncherCapacity, LinkAnywhereIsRefusedBeforeAnyCount) {
    // The places include the top of the store, folders with and without a cap, and a name that
    // would be exempt from counting if it were a regular file.
    const char* places[] = {
        "link",
        "versions/older/bin/link",
        "downloads/link",
        "leases/attempts/0123456789abcdef0123456789abcdef.lock",
        "leases/versions/link",
    };
    for (const char* place : places) {
        SCOPED_TRACE(place);
        TempDir own;
        const LauncherStore fresh(own / "data");
        // Over a cap as well: the link is what is reported.
        fill_entries(fresh.launcher / "staging", 16);
        const fs::path link = fresh.launcher / place;
        fs::create_directories(link.parent_path());
        // The target exists and lies outside the store, so the link is not a dangling one.
        write_text(own / "outside", "x");
        fs::create_symlink(own / "outside", link);
        EXPECT_ZARNU_CODE(require_launcher_capacity(fresh, 0), "unsafe_path");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link stays where it is";
    }
}

TEST_F(LauncherCapacity, EveryFolderIsListedBeforeTheCapsAreCompared) {
    // `downloads` is counted first and is over its cap, yet the missing last
    // folder is what the check reports.
    fill_entries(folder("downloads"), 49);
    // fs::remove takes away a folder only when it is empty, and nothing has been put into this
    // one.
    fs::remove(folder("download-intents"));
    // The failed listing comes out as the library's own exception, not as an Error with a code.
    EXPECT_THROW(require_launcher_capacity(store, 0), fs::filesystem_error);
}

}  // namespace
}  // namespace zarnu
