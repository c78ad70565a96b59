/*
 * Checks reading, transactional writing, flushing and removal of files on a real file system, with
 * failures injected at single calls. A FileFault lasts for its scope and fails one kind of call
 * with a given errno, after an optional number of skipped calls and for an optional count. A write
 * goes through a temporary file beside its target: create, write and flush, then rename to
 * replace, or link and unlink to create. Tests break this sequence at different points and compare
 * the names and content left on disk.
 */
#include "platform/files/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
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

// Expected for ENOSPC and EDQUOT alike, and for a volume that is really full.
const char* const free_space = "Local storage cannot save data; free space and try again";

TEST(ReadFile, EnforcesTheLimitBeforeReading) {
    TempDir dir;
    struct Case {
        std::size_t size;
        std::uint64_t limit;
        bool fits;
    };
    // The limit is inclusive: 100 bytes fit a limit of 100 and 101 do not. A limit of 0 still
    // admits an empty file.
    for (const Case& c : {Case{0, 0, true}, Case{1, 0, false}, Case{100, 100, true}, Case{101, 100, false},
                          Case{200000, 200000, true}}) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.limit));
        std::string content(c.size, 'z');
        // Every 997th byte gets a changing letter, so that lost or shifted blocks show up in the
        // comparison. For example, byte 997 becomes 'j', because 997 % 26 is 9.
        for (std::size_t i = 0; i < content.size(); i += 997) content[i] = static_cast<char>('a' + i % 26);
        testing::write_text(dir / "file", content);
        // With FileFault::always as the skip, no call ever fails and the object only counts. Zero
        // reads in the refused cases show that the size alone decided.
        FileFault watch(FileCall::read, EIO, FileFault::always);
        if (c.fits) {
            EXPECT_EQ(read_file(dir / "file", c.limit), content);
        } else {
            EXPECT_ZARNU_ERROR(read_file(dir / "file", c.limit), "size_limit", "File exceeds read limit");
            EXPECT_EQ(watch.calls(), 0u);
        }
    }
}

TEST(ReadFile, RefusesLinksAndSpecialFiles) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    testing::write_text(dir / "file", "data");
    fs::create_symlink(dir / "file", links / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        fs::path path;
        const char* code;
        const char* prefix;
        const char* fault;
    };
    // The link and the missing file fail at opening, so their messages carry no fault and no
    // advice. The other three are recognised by their kind. Opening a pipe for reading normally
    // blocks until a writer comes, so a plain open would hang this test at the fifo row.
    for (const Case& c : {Case{links / "link", "unsafe_path", "Cannot open file: ", ""},
                          Case{dir / "missing", "file_read", "Cannot open file: ", ""},
                          Case{dir / "folder", "unsafe_path", "Expected an ordinary file: ", " is a folder"},
                          Case{dir / "fifo", "unsafe_path", "Expected an ordinary file: ", " is a pipe"},
                          Case{"/dev/null", "unsafe_path", "Expected an ordinary file: ", " is a device"}}) {
        SCOPED_TRACE(c.path);
        const std::string advice = *c.fault ? "; move it away or remove it, then try again" : "";
        EXPECT_ZARNU_ERROR(read_file(c.path, 100), c.code, c.prefix + c.path.string() + c.fault + advice);
    }
}

TEST(ReadFile, NoticesAFileThatGrowsWhileRead) {
    // Kernel files report size 0 and still hold bytes: growth after fstat.
    EXPECT_ZARNU_ERROR(read_file("/proc/self/status", 1 << 20), "file_read", "File changed while reading");
}

TEST(ReadFile, NoticesAnotherProcessChangingTheFile) {
    TempDir dir;
    fs::path file = dir / "file";
    testing::write_text(file, std::string(1 << 20, 'a'));
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Alternately shrinks and regrows the file until it is stopped.
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        std::string block(1 << 16, 'b');
        for (;;) {
            if (::ftruncate(fd, 1 << 10) != 0) _exit(2);
            // The file shrinks to 1 KiB and then grows by 32 blocks of 64 KiB, so its size peaks
            // at 2 MiB. That stays under the reader's limit of 4 MiB, and a size_limit error can
            // therefore not occur.
            for (int i = 0; i < 32; ++i) {
                if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i) << 16) < 0) _exit(2);
            }
        }
    }
    std::string failure;
    // A read may fall between two changes and succeed, so reading repeats until one attempt
    // notices a change. The bound keeps the test finite if none does.
    for (int attempt = 0; attempt < 100000 && failure.empty(); ++attempt) {
        try {
            std::string content = read_file(file, 4 << 20);
            ASSERT_LE(content.size(), std::size_t{2} << 20);
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "file_read");
            failure = error.what();
        }
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    EXPECT_EQ(failure, "File changed while reading");
}

TEST(ReadFile, RepeatsInterruptedReadsAndReportsFailedOnes) {
    TempDir dir;
    testing::write_text(dir / "file", "content");
    {
        // The first three reads are interrupted and the fourth goes through, so the caller gets
        // the full content and no error.
        FileFault interrupted(FileCall::read, EINTR, 0, 3);
        EXPECT_EQ(read_file(dir / "file", 100), "content");
    }
    {
        FileFault broken(FileCall::read, EIO);
        EXPECT_ZARNU_ERROR(read_file(dir / "file", 100), "file_read", "Cannot read file");
    }
    // One read is let through and the next fails. A failure after content has arrived has its own
    // message and still returns no partial content.
    FileFault probe(FileCall::read, EIO, 1);
    EXPECT_ZARNU_ERROR(read_file(dir / "file", 100), "file_read", "Cannot finish reading file");
}

TEST(ReadFileTail, ReturnsTheLastBytesAndTheFullSize) {
    TempDir dir;
    testing::write_text(dir / "file", "0123456789");
    std::uint64_t size = 0;
    EXPECT_EQ(read_file_tail(dir / "file", 4, &size), "6789");
    EXPECT_EQ(size, 10u);
    // Resetting the size shows that the second call really stores it. A limit of 20 exceeds the 10
    // bytes, so the whole file comes back; the last call shows that the size pointer may be left
    // out.
    size = 0;
    EXPECT_EQ(read_file_tail(dir / "file", 20, &size), "0123456789");
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(read_file_tail(dir / "file", 0), "");
}

// Gives each test a fresh temporary folder with paths for one record. Nothing is created at
// folder() or target(), so a test decides itself whether the parent exists before the write.
class Transaction : public ::testing::Test {
protected:
    fs::path folder() const { return dir_ / "folder"; }
    fs::path target() const { return folder() / "record.json"; }
    std::vector<std::string> names() const { return testing::folder_names(folder()); }

    TempDir dir_;
};

TEST_F(Transaction, AtomicWriteCreatesAPrivateFolderAndReplacesContent) {
    atomic_write(target(), "first");
    EXPECT_EQ(testing::node_mode(folder()), 0700u);
    EXPECT_EQ(testing::node_mode(target()), 0600u);
    atomic_write(target(), "second");
    EXPECT_EQ(testing::read_text(target()), "second");
    atomic_write(target(), "");
    EXPECT_EQ(testing::read_text(target()), "");
    // Three writes leave one name, so no temporary stays behind after a successful write.
    EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

TEST_F(Transaction, TemporaryLiesBesideTheTargetWithARandomName) {
    fs::create_directory(folder());
    // Failing the creation makes the error message reveal the temporary's name, which is otherwise
    // gone once a write ends. EACCES is 13, the number in brackets.
    FileFault refused(FileCall::create, EACCES);
    try {
        atomic_write(target(), "x");
        FAIL() << "nothing thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, "file_write");
        std::regex expected("Cannot create transaction file " + target().string() + "\\.[0-9a-f]{32}\\.tmp \\(13\\)");
        EXPECT_TRUE(std::regex_match(std::string(error.what()), expected)) << error.what();
    }
}

TEST_F(Transaction, WriteTemporaryNamesAreTheTargetsOwnAndNothingElse) {
    // The identifier must be exactly 32 lower-case hexadecimal digits. The rows vary one part at a
    // time: upper case, 31 digits, 33 digits, a wrong separator, a wrong suffix or another
    // target's name.
    const std::string id = "0123456789abcdef0123456789abcdef";
    const struct {
        std::string name;
        bool temporary;
    } cases[] = {
        {"record.json." + id + ".tmp", true},
        {"record.json.0123456789ABCDEF0123456789abcdef.tmp", false},
        {"record.json." + id.substr(1) + ".tmp", false},
        {"record.json." + id + "0.tmp", false},
        {"record.json-" + id + ".tmp", false},
        {"record.json." + id + ".tmq", false},
        {"record.json." + id, false},
        {"other.json." + id + ".tmp", false},
        {"xrecord.json." + id + ".tmp", false},
        {"record.json.json." + id + ".tmp", false},
        {"record.json", false},
        {"", false},
    };
    for (const auto& row : cases) EXPECT_EQ(is_write_temporary(row.name, "record.json"), row.temporary) << row.name;

    // The name a real interrupted write leaves: its rename and its own clean-up both fail.
    {
        // Neither fault has a count, so both the commit and the removal after it fail and the
        // temporary stays, as it would after a crash.
        FileFault no_rename(FileCall::rename, EIO);
        FileFault no_cleanup(FileCall::unlink, EIO);
        EXPECT_THROW(atomic_write(target(), "x"), Error);
    }
    ASSERT_EQ(names().size(), 1u);
    EXPECT_TRUE(is_write_temporary(names()[0], "record.json")) << names()[0];
    // For the target "record" the name continues with ".json." where the identifier would have to
    // begin, so it belongs to another target.
    EXPECT_FALSE(is_write_temporary(names()[0], "record"));
}

TEST_F(Transaction, NeverReplacesALink) {
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms(0700));
    testing::write_text(dir_ / "elsewhere", "kept");
    fs::create_symlink(dir_ / "elsewhere", target());
    // The four functions share one signature, so the list can hold plain function pointers. The
    // link must be refused by creating and replacing writers alike, with its target untouched.
    for (auto write : {atomic_write, atomic_create, atomic_private_create, replace_private_file}) {
        EXPECT_ZARNU_ERROR(write(target(), "new"), "unsafe_path", "Refusing to replace a symbolic link");
    }
    EXPECT_TRUE(fs::is_symlink(target()));
    EXPECT_EQ(testing::read_text(dir_ / "elsewhere"), "kept");
    EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

TEST_F(Transaction, CreateRefusesAnExistingTarget) {
    fs::create_directory(folder());
    testing::write_text(target(), "old");
    // Error 17 is EEXIST. Both creating functions give the same message, and the old content and
    // the single name show that nothing was replaced or left over.
    for (auto create : {atomic_create, atomic_private_create}) {
        EXPECT_ZARNU_ERROR(create(target(), "new"), "file_write",
                           "Cannot create export; the destination may already exist (17)");
    }
    EXPECT_EQ(testing::read_text(target()), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

TEST_F(Transaction, CreateNeedsAnExistingPlainParentAndLeavesItAsItIs) {
    fs::path links = testing::user_link_folder(dir_.path());
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", links / "link");
    // A link to a real folder is refused just like a missing parent, so an export never passes
    // through a link in this position.
    for (const fs::path& parent : {dir_ / "missing", links / "link"}) {
        SCOPED_TRACE(parent);
        EXPECT_ZARNU_ERROR(atomic_create(parent / "doc", "x"), "unsafe_path",
                           "Export parent must be an existing plain directory");
    }
    fs::create_directory(folder());
    // The exporting function keeps a parent at 0755 as it finds it. The private one, further down,
    // makes its missing parent itself with mode 0700.
    fs::permissions(folder(), fs::perms(0755));
    atomic_create(target(), "exported");
    EXPECT_EQ(testing::read_text(target()), "exported");
    EXPECT_EQ(testing::node_mode(folder()), 0755u);

    atomic_private_create(dir_ / "private" / "doc", "x");
    EXPECT_EQ(testing::node_mode(dir_ / "private"), 0700u);
    EXPECT_EQ(testing::node_mode(dir_ / "private" / "doc"), 0600u);
}

TEST_F(Transaction, FailuresRemoveOnlyTheirOwnTemporary) {
    struct Case {
        const char* name;
        void (*write)(const fs::path&, std::string_view);
        FileCall call;
        std::uint64_t skip;
        // An empty message means that only the error code is compared, because a failed creation
        // names the temporary with its random part.
        const char* message;
        // True for the unlink row only: the link has already given the content its final name when
        // removing the temporary fails. The call reports an error although the target is complete.
        bool target_written;
    };
    const Case cases[] = {
        {"write", atomic_write, FileCall::write, 0, "Cannot write transaction file", false},
        {"flush", atomic_write, FileCall::flush, 0, "Cannot synchronize transaction file", false},
        {"rename", atomic_write, FileCall::rename, 0, "Cannot commit transaction file", false},
        {"create write", atomic_create, FileCall::write, 0, "Cannot write transaction file", false},
        {"link", atomic_create, FileCall::link, 0, "Cannot create export; the destination may already exist", false},
        {"unlink", atomic_create, FileCall::unlink, 0, "Cannot finish export transaction", true},
        {"private create", atomic_private_create, FileCall::create, 0, "", false},
    };
    for (const Case& c : cases) {
        // EIO reports the step that failed, while both space errors turn into the same code and
        // sentence whatever the step.
        for (int error : {EIO, ENOSPC, EDQUOT}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(error));
            TempDir dir;
            fs::path folder = dir / "folder";
            // The folder exists beforehand, so its creation causes no flush of the parent, and the
            // flush row hits the temporary file with a skip of 0.
            fs::create_directory(folder);
            // This looks like the temporary of another target. Cleaning up by pattern instead of
            // by its own name would remove it.
            testing::write_text(folder / "neighbour.json.0123456789abcdef0123456789abcdef.tmp", "crash leftover");
            // Only the replacing function starts with an old record, which must survive the
            // failure. The creating ones would refuse an existing target before they reach the
            // failing call.
            bool replaces = c.write == atomic_write;
            if (replaces) testing::write_text(folder / "record.json", "old");

            {
                // One failed call: the cleanup's own removal of the temporary
                // goes through the same entry and must not be failed too.
                FileFault fault(c.call, error, c.skip, 1);
                if (error == EIO) {
                    std::string message = *c.message ? std::string(c.message) + " (5)" : std::string();
                    // The failed replacement names its target and what the user can do.
                    const std::string target = (folder / "record.json").string();
                    if (c.call == FileCall::rename) {
                        message = "Cannot commit transaction file " + target + " (5); make sure " + target +
                                  " is a file you may replace, then try again";
                    }
                    try {
                        c.write(folder / "record.json", "new content");
                        ADD_FAILURE() << "nothing thrown";
                    } catch (const Error& caught) {
                        EXPECT_EQ(caught.code, "file_write");
                        if (!message.empty()) {
                            EXPECT_EQ(std::string(caught.what()), message);
                        }
                    }
                } else {
                    EXPECT_ZARNU_ERROR(c.write(folder / "record.json", "new content"), "insufficient_space",
                                       free_space);
                }
                // Without this check, a case whose call was never made could pass for the wrong
                // reason.
                EXPECT_EQ(fault.failures(), 1u);
            }

            std::vector<std::string> expected{"neighbour.json.0123456789abcdef0123456789abcdef.tmp"};
            // The lists are compared in order, and "record.json" sorts after the neighbour's name,
            // so appending is enough.
            if (replaces || c.target_written) expected.push_back("record.json");
            EXPECT_EQ(testing::folder_names(folder), expected);
            if (replaces) {
                EXPECT_EQ(testing::read_text(folder / "record.json"), "old");
            }
            if (c.target_written) {
                EXPECT_EQ(testing::read_text(folder / "record.json"), "new content");
            }
        }
    }
}

TEST_F(Transaction, RepeatsInterruptedWrites) {
    FileFault interrupted(FileCall::write, EINTR, 0, 2);
    atomic_write(target(), "content");
    EXPECT_EQ(testing::read_text(target()), "content");
    // Two interrupted calls and one that succeeds make three; a writer that gave up or started a
    // new file would differ.
    EXPECT_EQ(interrupted.calls(), 3u);
}

TEST_F(Transaction, DurableWritesFlushFileAndFolderAndReplaceFlushesNothing) {
    {
        FileFault counting(FileCall::flush, EIO, FileFault::always);
        atomic_write(target(), "durable");
        EXPECT_EQ(counting.calls(), 3u);  // the new folder in its parent, the file, the folder
        atomic_write(target(), "again");
        // The folder exists by now, so the second write adds only two flushes, for the file and
        // its folder: 3 + 2 = 5.
        EXPECT_EQ(counting.calls(), 5u);
    }
    // Any flush would fail here, so success with zero calls shows that this function trades
    // durability for speed of replacement.
    FileFault broken(FileCall::flush, EIO);
    replace_private_file(target(), "marker");
    EXPECT_EQ(broken.calls(), 0u);
    EXPECT_EQ(testing::read_text(target()), "marker");
}

TEST_F(Transaction, AFailedFolderFlushReportsAfterTheContentIsInPlace) {
    atomic_write(target(), "old");
    // The folder exists, so the skipped flush is the file's and the failing one is the folder's,
    // after the rename. The code file_sync, unlike file_write, goes with new content that is
    // already in place.
    FileFault folder_flush(FileCall::flush, EIO, 1);
    EXPECT_ZARNU_ERROR(atomic_write(target(), "new"), "file_sync", "Could not durably synchronize directory");
    EXPECT_EQ(testing::read_text(target()), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

TEST_F(Transaction, RefusesAParentThatGrantsOthers) {
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms(0700));
    // A default access list is inherited by what is created inside the folder. The mode of 0700
    // looks private, yet new files could be open to the other user, so the write must be refused
    // before it creates anything.
    testing::set_default_access_list(folder(), "u::rwx,u:" + std::to_string(testing::ordinary_uid()) +
                                                   ":rwx,g::---,m::rwx,o::---");
    EXPECT_ZARNU_NAMING(atomic_write(target(), "x"), "permissions",
                        "Existing macOS storage grants another identity access; preserve it", folder());
    EXPECT_TRUE(names().empty());
}

TEST(TransactionOnAFullVolume, ReportsInsufficientSpaceAndLeavesNoTemporary) {
    TempDir dir;
    fs::create_directory(dir / "volume");
    int status = testing::run_with_tmpfs(dir / "volume", 64 * 1024, [&] {
        fs::path folder = dir / "volume" / "data";
        // The small record goes first: it creates the folder and later shows that the failed write
        // of 1 MiB on a 64 KiB volume harmed nothing.
        atomic_write(folder / "small.json", "fits");
        try {
            atomic_write(folder / "large.bin", std::string(1 << 20, 'x'));
            testing::child_check(false, "a megabyte fits on a 64 KiB volume");
        } catch (const Error& error) {
            testing::child_check(error.code == "insufficient_space", "code " + error.code);
            testing::child_check(std::string(error.what()) == free_space, error.what());
        }
        testing::child_check(testing::folder_names(folder) == std::vector<std::string>{"small.json"},
                             "only the earlier record remains");
        testing::child_check(read_file(folder / "small.json", 100) == "fits", "earlier record intact");
    });
    // A negative status means that the volume could not be mounted, so nothing was tested. Failed
    // checks inside the child show up as a nonzero status below.
    if (status < 0) GTEST_SKIP() << "mounting a small volume is refused here";
    EXPECT_EQ(status, 0);
}

TEST(SyncFile, FlushesAnOrdinaryFileAndRefusesOthers) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    testing::write_text(dir / "file", "x");
    EXPECT_NO_THROW(sync_file(dir / "file"));

    testing::write_text(dir / "linked", "x");
    // The second name raises the link count of "linked" to 2, which is the sole reason for its
    // refusal.
    fs::create_hard_link(dir / "linked", dir / "second");
    fs::create_symlink(dir / "file", links / "link");
    for (const fs::path& path : {dir / "linked", fs::path(links / "link"), dir / "missing", dir.path()}) {
        SCOPED_TRACE(path);
        EXPECT_ZARNU_ERROR(sync_file(path), "file_sync", "Synchronization requires an ordinary single-link file");
    }
    // An empty path is turned down with a message of its own, apart from paths that name the wrong
    // kind of entry.
    EXPECT_ZARNU_ERROR(sync_file(""), "file_sync", "File synchronization requires a bounded path without NUL bytes");

    FileFault broken(FileCall::flush, EIO);
    EXPECT_ZARNU_ERROR(sync_file(dir / "file"), "file_sync", "Could not durably synchronize file");
}

TEST(SyncDirectory, ReportsMissingFoldersAndFailedFlushes) {
    TempDir dir;
    EXPECT_NO_THROW(sync_directory(dir.path()));
    EXPECT_ZARNU_ERROR(sync_directory(dir / "missing"), "file_sync", "Cannot open directory for synchronization");
    FileFault broken(FileCall::flush, EIO);
    EXPECT_ZARNU_ERROR(sync_directory(dir.path()), "file_sync", "Could not durably synchronize directory");
}

TEST(RemoveDurably, RemovesOneEntryAndFlushesItsFolder) {
    TempDir dir;
    // The recorded steps are compared as text, so the root is made canonical first; a link within
    // the temporary path could otherwise make equal places differ.
    const std::string root = fs::canonical(dir.path()).string();
    testing::write_text(dir / "file", "x");
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "full");
    testing::write_text(dir / "full" / "kept", "x");
    struct Case {
        const char* name;
        bool removed;
        // The expected calls in order, removal before flush, since a flush made earlier would not
        // cover the removal. The row "missing/below" has no steps because its parent folder does
        // not exist and cannot be flushed.
        std::vector<std::string> steps;
    };
    // A missing entry still flushes its folder: an earlier removal of it may
    // not have reached the device.
    const Case cases[] = {
        {"file", true, {"unlink " + root + "/file", "flush " + root}},
        {"empty", true, {"remove_directory " + root + "/empty", "flush " + root}},
        {"missing", false, {"flush " + root}},
        {"missing/below", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each row keeps the steps of earlier removals out of the comparison.
        host::FileCallRecorder recorder;
        EXPECT_EQ(remove_durably(root + "/" + c.name), c.removed);
        EXPECT_EQ(testing::call_steps(recorder.calls()), c.steps);
    }
    // Removal takes one entry and does not descend: a folder with content fails with ENOTEMPTY, 39
    // on Linux, and stays. The final listing holds only "full", as the rows above removed the
    // other two.
    EXPECT_ZARNU_ERROR(remove_durably(dir / "full"), "file_remove",
                       "Cannot remove " + (dir / "full").string() +
                           " (error 39, Directory not empty); remove it yourself, then try again");
    EXPECT_EQ(testing::folder_names(dir.path()), std::vector<std::string>{"full"});
}

}  // namespace
}  // namespace zarnu
