/*
 * Runs AllocatedFile against real files in a temporary folder, with FileFault making chosen system
 * calls fail. The cases follow a file from creation and reservation through writes up to a fixed
 * length to finish, preserve, retain or discard, and on to reopening from a FileReservation.
 * Device and inode tie these stages together: once the path names another file, a step must fail
 * and leave that file alone. Many cases depend on scope, since inner braces end an object's life
 * and the checks after them look at what its destructor left. A FileFault also lasts for its
 * scope, so it stands before the calls it should hit.
 */
#include "platform/storage/allocated_file.hpp"

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using zarnu::AllocatedFile;
using zarnu::FileReservation;
using zarnu::host::FileCall;
using zarnu::host::FileFault;
using zarnu::testing::node_status;
using zarnu::testing::read_text;
using zarnu::testing::write_text;

namespace {

// Repeats the letters 'a' to 'w', so byte 23 is 'a' again. The period divides none of the offsets
// the tests split at (1000, 4000, 65536), so a piece that lands one such step away from its place
// does not compare equal.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

// The members are public because the Tamper lambdas further down reach them through an
// AllocatedFileTest reference, which protected members would not allow from a derived test class.
class AllocatedFileTest : public ::testing::Test {
public:
    // Must stay the first member: path and aside are built from it, and members are initialised in
    // the order of their declaration.
    zarnu::testing::TempDir dir;
    fs::path path = dir / "payload.bin";
    fs::path aside = dir / "aside.bin";

    // The file as someone else left it at the path: our file moved aside, another in its place.
    void replace_path() {
        // The rename keeps the inode, so an open AllocatedFile still holds the moved file while
        // the path gets a new one. Because the old file lives on at aside, its inode number cannot
        // be given to the replacement, and the two stay distinguishable.
        fs::rename(path, aside);
        write_text(path, "replacement");
    }
};

}  // namespace

TEST_F(AllocatedFileTest, NewFileIsPrivateReservedAndRecordedBeforeReservation) {
    std::vector<FileReservation> seen;
    // Starts at 1 so that the check against 0 below fails if the callback never stores a size.
    std::uint64_t size_at_callback = 1;
    AllocatedFile file(path, 10000, [&](const FileReservation& record) {
        seen.push_back(record);
        size_at_callback = fs::file_size(path);
    });

    ASSERT_EQ(seen.size(), 1u);
    // The file exists but is still empty when the callback runs, so its device and inode can be
    // recorded before any space is taken for it.
    EXPECT_EQ(size_at_callback, 0u);
    EXPECT_FALSE(seen[0].data_reserved);
    const struct stat status = node_status(path);
    EXPECT_EQ(seen[0].path, path);
    EXPECT_EQ(seen[0].length, 10000u);
    EXPECT_EQ(seen[0].device, static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(seen[0].inode, static_cast<std::uint64_t>(status.st_ino));
    // The mask 07777 also covers the set-id and sticky bits, so the file must have read and write
    // for its owner and nothing else.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const FileReservation record = file.reservation();
    EXPECT_TRUE(record.data_reserved);
    EXPECT_EQ(record.inode, seen[0].inode);
    EXPECT_EQ(file.size(), 10000u);
    // st_blocks counts units of 512 bytes whatever the block size of the volume. The sum may
    // exceed the length, as volumes allocate whole blocks, hence the lower bound of 10000 in the
    // next check.
    EXPECT_EQ(file.allocated_bytes(), static_cast<std::uint64_t>(node_status(path).st_blocks) * 512);
    EXPECT_GE(file.allocated_bytes(), 10000u);

    const std::string data = pattern(10000);
    // The pieces of 4000 and 6000 bytes add up to exactly the length given at construction, which
    // finish(true) demands.
    file.write(std::string_view(data).substr(0, 4000));
    file.write(std::string_view(data).substr(4000));
    EXPECT_EQ(file.written(), 10000u);
    file.finish(true);
    EXPECT_EQ(read_text(path), data);
    EXPECT_EQ(node_status(path).st_mode & 07777, 0600u);
}

TEST_F(AllocatedFileTest, FinishCutsTheUnwrittenTailAndDestructionRemovesOnlyUnfinishedFiles) {
    {
        AllocatedFile file(path, 5000);
        file.write("0123456789");
        // finish(true) wants all 5000 bytes and only 10 are written, so it throws. The refusal
        // does not use up the object: finish(false) then accepts the short file and cuts it to 10
        // bytes.
        EXPECT_ZARNU_ERROR(file.finish(true), "length_mismatch", "File data is shorter than its authenticated length");
        file.finish(false);
    }
    EXPECT_EQ(read_text(path), "0123456789");

    const fs::path second = dir / "second.bin";
    {
        AllocatedFile file(second, 100);
        // Neither finish nor preserve follows, so the destructor takes the file away.
        file.write("abc");
    }
    EXPECT_FALSE(fs::exists(second));
    {
        AllocatedFile file(second, 100);
        file.write("abc");
        file.preserve();
        // preserve keeps the file past destruction but does not end writing: these bytes follow at
        // offset 3. Without a finish nothing is cut, so the file stays at its reserved 100 bytes
        // with 6 of them written.
        file.write("def");
    }
    EXPECT_EQ(fs::file_size(second), 100u);
    EXPECT_EQ(read_text(second).substr(0, 6), "abcdef");
}

TEST_F(AllocatedFileTest, EmptyLengthCountsAsReservedWithoutReserving) {
    // A reserve call would fail with EIO here. The count of 0 below shows that a length of 0 makes
    // none, though the record still reports the data as reserved.
    FileFault never(FileCall::reserve, EIO);
    AllocatedFile file(path, 0);
    EXPECT_TRUE(file.reservation().data_reserved);
    EXPECT_EQ(never.calls(), 0u);
    // An empty write fits a length of 0, while a single byte is already one too many.
    file.write("");
    EXPECT_ZARNU_ERROR(file.write("x"), "size_limit", "Write exceeds the authenticated file length");
    file.finish(true);
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(AllocatedFileTest, LengthBoundIsCheckedBeforeAnythingIsCreated) {
    // 2^63 is one more than a signed 64-bit file offset can hold. The check that no file exists
    // shows that the bound is tested before creation, not after it.
    EXPECT_ZARNU_ERROR(AllocatedFile(path, std::uint64_t{1} << 63), "size_limit",
                       "File allocation exceeds native length bounds");
    EXPECT_FALSE(fs::exists(path));

    // The largest length passes the bound; this volume cannot hold it, so let it
    // be a volume that does not reserve.
    FileFault unsupported(FileCall::reserve, EOPNOTSUPP);
    AllocatedFile file(path, (std::uint64_t{1} << 63) - 1);
    EXPECT_FALSE(file.reservation().data_reserved);
    EXPECT_EQ(file.size(), 0u);
}

TEST_F(AllocatedFileTest, RefusesExistingPathsAndUnusualParents) {
    // Even an empty file at the path is refused. It has to survive the failed constructor, which
    // may remove only what it created itself.
    write_text(path, "");
    EXPECT_ZARNU_ERROR(AllocatedFile(path, 10), "unsafe_path",
                       "Cannot exclusively create or reopen a prepared allocation (" + std::to_string(EEXIST) + ")");
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_TRUE(fs::exists(path));

    const fs::path shared = zarnu::testing::user_link_folder(dir.path());
    fs::create_directory(dir / "real");
    // The link leads to a real directory, so the only thing wrong with this parent is that it is a
    // link.
    fs::create_directory_symlink(dir / "real", shared / "linked");
    // The target does not exist. If creation followed this link, it would make real/target, which
    // the last two checks rule out.
    fs::create_symlink(dir / "real" / "target", shared / "dangling");

    EXPECT_ZARNU_ERROR(AllocatedFile(shared / "linked" / "file", 10), "unsafe_path",
                       "Allocation requires an ordinary parent directory");
    EXPECT_ZARNU_ERROR(AllocatedFile(dir / "missing" / "file", 10), "unsafe_path",
                       "Allocation requires an ordinary parent directory");
    EXPECT_ZARNU_CODE(AllocatedFile(shared / "dangling", 10), "unsafe_path");
    EXPECT_FALSE(fs::exists(dir / "real" / "target"));
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(AllocatedFileTest, ReservationFaultsFromTheVolume) {
    // Shows that the cleanup after a failed reservation reaches no further than the new file.
    write_text(dir / "neighbour", "keep me");
    struct Case {
        int error;
        const char* code;  // nullptr: no error, the volume just cannot reserve
        std::string message;
    };
    // The space errors carry path, size and system text for the user, while EIO gives just its
    // number. The literals 28 and 122 in the texts are the Linux values of ENOSPC and EDQUOT, so
    // these two rows are tied to that platform. EOPNOTSUPP and ENOSYS are no failure: creation
    // goes on without a reservation.
    const Case cases[] = {
        {ENOSPC, "insufficient_space",
         "Cannot reserve file data; free space or choose other game storage: " + path.string() +
             " needs 4096 bytes (error 28, No space left on device)"},
        {EDQUOT, "insufficient_space",
         "Cannot reserve file data; free space or choose other game storage: " + path.string() +
             " needs 4096 bytes (error 122, Disk quota exceeded)"},
        {EIO, "space_reservation", "Native file allocation failed (" + std::to_string(EIO) + ")"},
        {EOPNOTSUPP, nullptr, ""},
        {ENOSYS, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FileFault fault(FileCall::reserve, c.error);
        if (c.code != nullptr) {
            EXPECT_ZARNU_ERROR(AllocatedFile(path, 4096), c.code, c.message);
            EXPECT_FALSE(fs::exists(path));
        } else {
            AllocatedFile file(path, 4096);
            EXPECT_FALSE(file.reservation().data_reserved);
            // With no reservation the size is not set ahead; it follows the writes, here from 0 to
            // the 16 bytes of the text.
            EXPECT_EQ(file.size(), 0u);
            file.write("grows as written");
            EXPECT_EQ(file.size(), 16u);
        }
        // Holds for both branches: a failed constructor removes its file, and in the other branch
        // the destructor removes the unfinished one. The next case can therefore create the path
        // again.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(read_text(dir / "neighbour"), "keep me");
    }
}

TEST_F(AllocatedFileTest, FailedSystemCallsReportTheStepAndFullVolumes) {
    // Running out of space at creation and hitting the quota during a write give the same text,
    // unlike a failed reservation, which names path and size.
    const std::string full = "Cannot allocate game storage; free space or choose another location";
    {
        FileFault fault(FileCall::create, ENOSPC);
        EXPECT_ZARNU_ERROR(AllocatedFile(path, 10), "insufficient_space", full);
    }
    AllocatedFile file(path, 100);
    {
        // Neither this failed write nor the next one may advance the position. The later check
        // that written() is 3 would otherwise find more than the one write that succeeds.
        FileFault fault(FileCall::write, EIO);
        EXPECT_ZARNU_ERROR(file.write("abc"), "file_write", "Cannot write staged file data (" + std::to_string(EIO) + ")");
    }
    {
        FileFault fault(FileCall::write, EDQUOT);
        EXPECT_ZARNU_ERROR(file.write("abc"), "insufficient_space", full);
    }
    {
        // An interrupted write is tried again inside write: one failure is injected, yet the call
        // returns normally and the three bytes count once.
        FileFault interrupted(FileCall::write, EINTR, 0, 1);
        file.write("abc");
        EXPECT_EQ(interrupted.failures(), 1u);
    }
    EXPECT_EQ(file.written(), 3u);
    {
        FileFault fault(FileCall::pread, EIO);
        // Asks for exactly the 3 bytes written so far, so the injected read error is the only
        // reason to fail.
        EXPECT_ZARNU_ERROR(file.read_prefix(3, [](std::string_view) {}, {}), "file_read",
                           "Cannot read recorded partial prefix");
    }
    {
        FileFault fault(FileCall::flush, EIO);
        EXPECT_ZARNU_ERROR(file.synchronize(), "file_sync", "Cannot synchronize reserved file data");
    }
    {
        // finish(false) has to cut the file from 100 to 3 bytes, and that is the call made to fail
        // here.
        FileFault fault(FileCall::resize, EIO);
        EXPECT_ZARNU_ERROR(file.finish(false), "file_write",
                           "Cannot set allocated file length (" + std::to_string(EIO) + ")");
    }
    // A failed step leaves the object usable: it can still be finished.
    file.finish(false);
    EXPECT_EQ(read_text(path), "abc");
}

// Making the new file private can fail before anything else was learnt of
// it; the file it created goes all the same.
TEST_F(AllocatedFileTest, AFileThatCannotBeMadePrivateIsRemoved) {
    for (const FileCall call : {FileCall::set_mode, FileCall::remove_attribute}) {
        SCOPED_TRACE(zarnu::host::file_call_name(call));
        {
            FileFault fault(call, EIO);
            EXPECT_THROW(AllocatedFile(path, 10), zarnu::Error);
            // Proves that the constructor got as far as the faulted call. EXPECT_THROW alone would
            // also be content with an error from some earlier step.
            EXPECT_EQ(fault.failures(), 1u);
        }
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(AllocatedFileTest, CreationCallbackFailuresRemoveOnlyTheNewFile) {
    // The exception of the callback leaves the constructor with its own type instead of being
    // turned into a zarnu::Error.
    EXPECT_THROW(AllocatedFile(path, 10, [](const FileReservation&) { throw std::runtime_error("journal full"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(path));

    // A callback during which the path is swapped: the replacement stays.
    EXPECT_ZARNU_ERROR(AllocatedFile(path, 10, [&](const FileReservation&) { replace_path(); }),
                       "allocation_changed", "New allocation changed while recording ownership");
    EXPECT_EQ(read_text(path), "replacement");
    // Our own file, now at aside, stays as well: cleanup goes by the path and does not search for
    // the file under another name.
    EXPECT_TRUE(fs::exists(aside));
}

// Each case makes a new file, tampers with it from outside, runs one step and expects a given
// error. It then checks twice that the path was left alone: after the failed step and after
// destruction.
TEST_F(AllocatedFileTest, EveryStepDetectsAChangedFileAndLeavesWhatThePathNames) {
    using Tamper = std::function<void(AllocatedFileTest&)>;
    // The original keeps one link, now under aside, so it still passes as a single-link file and
    // it is the comparison with the path that fails.
    const Tamper moved_aside = [](AllocatedFileTest& t) { t.replace_path(); };
    // Renaming over the path takes the last name from the original, whose link count drops to 0.
    // finish therefore reports the link count here, while discard reports a replaced file.
    const Tamper renamed_over = [](AllocatedFileTest& t) {
        write_text(t.aside, "replacement");
        fs::rename(t.aside, t.path);
    };
    // The path still names our file, but its link count is now 2.
    const Tamper hard_linked = [](AllocatedFileTest& t) { fs::create_hard_link(t.path, t.aside); };
    const Tamper group_readable = [](AllocatedFileTest& t) {
        fs::permissions(t.path, fs::perms::group_read, fs::perm_options::add);
    };
    // Needs the right to change owners, normally root; without it the assertion fails. The -1
    // leaves the group as it is.
    const Tamper given_away = [](AllocatedFileTest& t) { ASSERT_EQ(::chown(t.path.c_str(), 65534, -1), 0); };
    // Cuts the file to 2 bytes, below the 8 already written, while inode, owner and mode stay the
    // same.
    const Tamper truncated = [](AllocatedFileTest& t) { fs::resize_file(t.path, 2); };

    using Step = std::function<void(AllocatedFile&)>;
    struct Case {
        const char* name;
        Tamper tamper;
        Step step;
        const char* code;
        const char* message;
    };
    const Step finish = [](AllocatedFile& f) { f.finish(false); };
    const char* single = "Allocation requires an ordinary single-link file";
    const char* private_owned = "macOS allocation must remain private and owned";
    const Case cases[] = {
        {"finish, moved aside", moved_aside, finish, "allocation_changed", "Allocated file changed before completion"},
        {"finish, renamed over", renamed_over, finish, "unsafe_path", single},
        {"finish, hard-linked", hard_linked, finish, "unsafe_path", single},
        {"finish, chmod", group_readable, finish, "permissions", private_owned},
        {"finish, chown", given_away, finish, "permissions", private_owned},
        {"finish, truncated", truncated, finish, "allocation_changed", "Allocated file changed before completion"},
        {"synchronize, moved aside", moved_aside, [](AllocatedFile& f) { f.synchronize(); }, "allocation_changed",
         "Partial file changed before synchronization"},
        {"synchronize, truncated", truncated, [](AllocatedFile& f) { f.synchronize(); }, "allocation_changed",
         "Partial file changed before synchronization"},
        {"set_executable, moved aside", moved_aside, [](AllocatedFile& f) { f.set_executable(true); },
         "allocation_changed", "Allocated file changed before setting executable permissions"},
        {"read_prefix, moved aside", moved_aside,
         [](AllocatedFile& f) { f.read_prefix(4, [](std::string_view) {}, {}); }, "allocation_changed",
         "Recorded prefix changed"},
        {"read_prefix, truncated", truncated, [](AllocatedFile& f) { f.read_prefix(4, [](std::string_view) {}, {}); },
         "allocation_changed", "Recorded prefix changed"},
        {"size, hard-linked", hard_linked, [](AllocatedFile& f) { f.size(); }, "unsafe_path", single},
        {"preserve, moved aside", moved_aside, [](AllocatedFile& f) { f.preserve(); }, "allocation_changed",
         "Cannot preserve a replaced partial file"},
        {"restart, moved aside", moved_aside, [](AllocatedFile& f) { f.restart(); }, "allocation_changed",
         "Cannot restart a replaced partial file"},
        {"discard, moved aside", moved_aside, [](AllocatedFile& f) { f.discard(); }, "allocation_changed",
         "Cannot discard a replaced partial file"},
        {"discard, renamed over", renamed_over, [](AllocatedFile& f) { f.discard(); }, "allocation_changed",
         "Cannot discard a replaced partial file"},
        {"retain, moved aside", moved_aside, [](AllocatedFile& f) { f.retain_reservation(); }, "allocation_changed",
         "Cannot retain a changed allocation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The choice rests on the case name, so a new retain case must begin with that word.
        // retain_reservation refuses a file that has written bytes, with the same error as for a
        // moved one; writing first would let the case pass for the wrong reason.
        const bool retaining = std::string(c.name).rfind("retain", 0) == 0;
        std::uint64_t ours = 0;
        bool replaced = false;
        std::string content;
        {
            AllocatedFile file(path, 64);
            ours = file.reservation().inode;
            if (!retaining) file.write("written!");
            c.tamper(*this);
            const struct stat before = node_status(path);
            // True for the two swaps, false for the hard link, the mode, the owner and the
            // truncation, where the path still names our inode. It decides below whether
            // destruction must spare the file or remove it.
            replaced = static_cast<std::uint64_t>(before.st_ino) != ours;
            content = read_text(path);
            EXPECT_ZARNU_ERROR(c.step(file), c.code, c.message);
            // What the path names now is neither removed nor cut.
            EXPECT_EQ(node_status(path).st_ino, before.st_ino);
            EXPECT_EQ(read_text(path), content);
        }
        // Destruction removes the created file only where the path still names it.
        if (replaced) {
            ASSERT_TRUE(fs::exists(path));
            EXPECT_EQ(read_text(path), content);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        // Clears both names so that the next case can create the path anew. fs::remove reports no
        // error for a name that is already gone.
        fs::remove(path);
        fs::remove(aside);
    }
}

TEST_F(AllocatedFileTest, ForeignAccessListIsRefused) {
    AllocatedFile file(path, 16);
    // Gives one more user read access through a named entry, which the format allows only together
    // with a mask entry (m::).
    acl_t list = acl_from_text("u::rw-,u:65534:r--,g::---,m::r--,o::---");
    ASSERT_NE(list, nullptr);
    const int set = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, list);
    // Freed before the result is looked at, as the skip below leaves the test at once.
    acl_free(list);
    if (set != 0) GTEST_SKIP() << "this volume keeps no access lists";
    EXPECT_ZARNU_CODE(file.synchronize(), "permissions");
}

TEST_F(AllocatedFileTest, ReplacementSurvivesDestructionOfTheCreatedFile) {
    {
        AllocatedFile file(path, 64);
        file.write("ours");
        // No step runs after the swap, so the destructor alone has to notice that the path no
        // longer names its file.
        replace_path();
    }
    EXPECT_EQ(read_text(path), "replacement");
    EXPECT_TRUE(fs::exists(aside));
}

TEST_F(AllocatedFileTest, RetainedFilesReopenOnlyWithTheirRecordedIdentityAndSize) {
    FileReservation record;
    {
        AllocatedFile file(path, 300);
        // Ends the duty of this object to remove the file: the destructor leaves it, and the
        // returned record is enough to reopen it below.
        record = file.retain_reservation();
    }
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(record.data_reserved);
    {
        // Reopening without an offset starts at 0 but keeps the reservation, so all 300 bytes can
        // be written.
        AllocatedFile file(record);
        EXPECT_EQ(file.written(), 0u);
        EXPECT_TRUE(file.reservation().data_reserved);
        file.write(pattern(300));
        file.set_executable(true);
        // Execute permission is added for the owner alone, so the file stays private in either
        // state.
        EXPECT_EQ(node_status(path).st_mode & 07777, 0700u);
        file.set_executable(false);
        EXPECT_EQ(node_status(path).st_mode & 07777, 0600u);
        file.set_executable(true);
        file.finish(true);
    }
    EXPECT_EQ(read_text(path), pattern(300));
    EXPECT_EQ(node_status(path).st_mode & 07777, 0700u);

    {
        AllocatedFile written(path.parent_path() / "w.bin", 10);
        written.write("x");
        // A single written byte is enough for refusal: only an untouched reservation can be handed
        // on.
        EXPECT_ZARNU_ERROR(written.retain_reservation(), "allocation_changed", "Cannot retain a changed allocation");
    }

    const std::string preserved = "Prepared file was replaced or changed; reserved content was preserved";
    FileReservation other_inode = record;
    other_inode.inode += 1;
    FileReservation unreserved = record;
    unreserved.data_reserved = false;
    FileReservation shorter = record;
    shorter.length = 299;
    // Each record differs from the good one in a single field. The file has 300 bytes, so a length
    // of 299 does not fit, and a record without a reservation would need an empty file.
    for (const FileReservation& wrong : {other_inode, unreserved, shorter}) {
        EXPECT_ZARNU_ERROR(AllocatedFile{wrong}, "allocation_changed", preserved);
    }
    // A reopened object never removes the file, even unfinished.
    { AllocatedFile reopened(record); }
    // The finished, executable file still matched its record, since neither inode nor size had
    // changed, and reopening did not alter the content.
    EXPECT_EQ(read_text(path), pattern(300));

    fs::resize_file(path, 100);
    EXPECT_ZARNU_ERROR(AllocatedFile{record}, "allocation_changed", preserved);
    EXPECT_EQ(fs::file_size(path), 100u);
}

TEST_F(AllocatedFileTest, ResumeContinuesAtTheRecordedOffset) {
    const std::string data = pattern(70000);
    FileReservation record;
    {
        // Without a reservation the file grows only by what is written, so it ends at 1000 bytes
        // instead of 70000. The fault ends with this block, which lets reserve_remaining reach the
        // real volume later.
        FileFault unsupported(FileCall::reserve, EOPNOTSUPP);
        AllocatedFile file(path, data.size());
        EXPECT_FALSE(file.reservation().data_reserved);
        file.write(std::string_view(data).substr(0, 1000));
        file.synchronize();
        record = file.reservation();
        file.preserve();
    }
    EXPECT_EQ(fs::file_size(path), 1000u);
    // A file that never got its reservation reopens only empty.
    EXPECT_ZARNU_ERROR(AllocatedFile{record}, "allocation_changed",
                       "Prepared file was replaced or changed; reserved content was preserved");
    // An offset of 1001 claims one byte more than the file holds.
    EXPECT_ZARNU_ERROR(AllocatedFile(record, 1001), "allocation_changed",
                       "Prepared file was replaced or changed; reserved content was preserved");

    AllocatedFile file(record, 1000);
    EXPECT_EQ(file.written(), 1000u);
    EXPECT_EQ(file.allocated_bytes(), static_cast<std::uint64_t>(node_status(path).st_blocks) * 512);
    // Grows the file to its full 70000 bytes but keeps the 1000 already there and the position
    // after them.
    file.reserve_remaining();
    EXPECT_TRUE(file.reservation().data_reserved);
    EXPECT_EQ(file.size(), data.size());

    std::string prefix;
    file.read_prefix(1000, [&](std::string_view bytes) { prefix += bytes; }, {});
    EXPECT_EQ(prefix, data.substr(0, 1000));
    // read_prefix did not move the write position, so this continues at offset 1000 and the two
    // parts join without a gap.
    file.write(std::string_view(data).substr(1000));
    file.finish(true);
    EXPECT_EQ(read_text(path), data);
}

TEST_F(AllocatedFileTest, RestartRewindsWithoutShrinking) {
    AllocatedFile file(path, 1000);
    file.write(pattern(500));
    // Only the position goes back to 0. The old 500 bytes stay on disk until they are overwritten
    // or, as here, cut off by finish(false) after the 10 new ones.
    file.restart();
    EXPECT_EQ(file.written(), 0u);
    EXPECT_EQ(file.size(), 1000u);
    file.write("0123456789");
    file.finish(false);
    EXPECT_EQ(read_text(path), "0123456789");
}

TEST_F(AllocatedFileTest, WritesStopAtTheAuthenticatedLength) {
    AllocatedFile file(path, 10);
    file.write("01234");
    // 5 + 6 = 11 exceeds 10, so the whole piece is refused rather than its first 5 bytes being
    // written. The position stays at 5, and a fitting piece can still follow.
    EXPECT_ZARNU_ERROR(file.write("567890"), "size_limit", "Write exceeds the authenticated file length");
    EXPECT_EQ(file.written(), 5u);
    file.write("56789");
    file.finish(true);
    EXPECT_EQ(read_text(path), "0123456789");
}

TEST_F(AllocatedFileTest, ReadPrefixReportsEveryPieceAndStopsWhenRefused) {
    const std::string data = pattern(150000);
    AllocatedFile file(path, data.size());
    file.write(data);

    std::string read;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    file.read_prefix(
        data.size(), [&](std::string_view bytes) { read += bytes; },
        [&](std::uint64_t done, std::uint64_t total) {
            reports.emplace_back(done, total);
            return true;
        });
    EXPECT_EQ(read, data);
    // One report comes before the first piece and one after each: 65536, another 65536, then the
    // remaining 18928 bytes. The size of a piece is thus part of what this test fixes.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {0, 150000}, {65536, 150000}, {131072, 150000}, {150000, 150000}};
    EXPECT_EQ(reports, expected);

    int consumed = 0;
    reports.clear();
    // An empty prefix still gives one report, 0 of 0, but hands no piece to the consumer.
    file.read_prefix(
        0, [&](std::string_view) { ++consumed; },
        [&](std::uint64_t done, std::uint64_t total) {
            reports.emplace_back(done, total);
            return true;
        });
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));

    int answers = 0;
    // The first report, at 0 bytes, is answered with true and the second, after one piece, with
    // false. consumed was still 0 from the empty read, so it ends at 1.
    EXPECT_ZARNU_ERROR(file.read_prefix(
                           data.size(), [&](std::string_view) { ++consumed; },
                           [&](std::uint64_t, std::uint64_t) { return ++answers < 2; }),
                       "cancelled", "Partial verification cancelled");
    EXPECT_EQ(consumed, 1);

    // One byte more than was written is refused, although the file itself is intact.
    EXPECT_ZARNU_ERROR(file.read_prefix(data.size() + 1, [](std::string_view) {}, {}), "allocation_changed",
                       "Recorded prefix changed");
}

TEST_F(AllocatedFileTest, DiscardRemovesTheFileAndFlushesItsFolder) {
    AllocatedFile file(path, 100);
    file.write("partial");
    // Serves as a counter, not to make a flush fail. It starts right before discard, so flushes
    // made by the earlier steps are not counted.
    FileFault flushes(FileCall::flush, 0, FileFault::always, 0);
    file.discard();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_GE(flushes.calls(), 1u);
}

TEST_F(AllocatedFileTest, VerifyIdentityAndInspectFileDemandTheSameFileButNoPrivacy) {
    write_text(path, "cached archive");
    // Others may read this file, which the steps of an open AllocatedFile would refuse. These two
    // static functions accept it, as they compare identity and length only.
    fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    const FileReservation record = AllocatedFile::inspect_file(path);
    EXPECT_EQ(record.path, path);
    EXPECT_EQ(record.length, 14u);
    EXPECT_EQ(record.inode, static_cast<std::uint64_t>(node_status(path).st_ino));
    EXPECT_FALSE(record.data_reserved);

    AllocatedFile::verify_identity(record);
    FileReservation shorter = record;
    // The file holds 14 bytes, so a record of 13 no longer covers it. A wrong inode, tried next,
    // has a message of its own.
    shorter.length = 13;
    EXPECT_ZARNU_ERROR(AllocatedFile::verify_identity(shorter), "allocation_changed",
                       "Owned partial file identity or bounds changed");
    FileReservation other = record;
    other.inode += 1;
    EXPECT_ZARNU_ERROR(AllocatedFile::verify_identity(other), "allocation_changed",
                       "Prepared allocation identity changed");

    const fs::path shared = zarnu::testing::user_link_folder(dir.path());
    // The link leads to the very file the record describes, and is refused nonetheless: the path
    // itself must be the file.
    fs::create_symlink(path, shared / "link");
    EXPECT_ZARNU_ERROR(AllocatedFile::inspect_file(shared / "link"), "unsafe_path", "Cannot inspect cache file identity");
    FileReservation linked = record;
    linked.path = shared / "link";
    EXPECT_ZARNU_ERROR(AllocatedFile::verify_identity(linked), "unsafe_path",
                       "Cannot inspect owned partial file identity");

    fs::remove(path);
    EXPECT_ZARNU_ERROR(AllocatedFile::verify_identity(record), "unsafe_path",
                       "Cannot inspect owned partial file identity");
}
