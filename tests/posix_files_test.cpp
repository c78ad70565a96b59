/*
 * Exercises the file layer on real folders, as the calls must behave for private storage: create
 * it, tighten what the user owns, and refuse what others own or can reach without altering it.
 * Modes, owners, access lists and links are set up directly, then read back after the call.
 * FileFault objects make chosen system calls fail or count them while they are in scope, and one
 * test stops folder creation at each step and runs it again. The last groups cover reserving space
 * and flushing, where results are returned as numbers instead of thrown. Some cases change owners,
 * which needs the superuser.
 */
#include "platform/files/posix_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// Two separate refusals: this one is for a wrong owner, mode, kind or link count, the next for an
// access list that names somebody else.
const char* const private_rule = "macOS private storage must be ordinary, owned and accessible only to this user";
const char* const foreign_grant = "Existing macOS storage grants another identity access; preserve it";

// The ordinary user's ID in decimal, the form used inside the access list texts below.
std::string nobody() { return std::to_string(testing::ordinary_uid()); }

// Owns one descriptor for its scope. A failed open throws from the constructor, so the destructor
// never sees a negative descriptor. O_CLOEXEC is added to the caller's flags so that started
// programs do not inherit it.
class OpenNode {
public:
    explicit OpenNode(const fs::path& path, int flags = O_RDONLY) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
    }
    ~OpenNode() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST(PrivateDirectory, CreatesMissingFoldersPrivatelyAndKeepsExistingAncestors) {
    TempDir dir;
    fs::create_directory(dir / "shared");
    // Set explicitly because the mode of a new folder depends on the umask. 0755 differs from the
    // private 0700, so a change to this existing ancestor would show.
    fs::permissions(dir / "shared", fs::perms(0755));
    fs::path target = dir / "shared" / "a" / "b";

    posix_files::private_directory(target);

    EXPECT_EQ(testing::node_mode(dir / "shared"), 0755u);
    EXPECT_EQ(testing::node_mode(dir / "shared" / "a"), 0700u);
    EXPECT_EQ(testing::node_mode(target), 0700u);
    // A second call finds the whole path in place and must succeed.
    EXPECT_NO_THROW(posix_files::private_directory(target));
}

TEST(PrivateDirectory, TightensTheUsersOwnFinalFolder) {
    TempDir dir;
    fs::create_directory(dir / "mine");
    // The same mode that an ancestor may keep is narrowed here, because this folder is the final
    // one and belongs to the user.
    fs::permissions(dir / "mine", fs::perms(0755));
    posix_files::private_directory(dir / "mine");
    EXPECT_EQ(testing::node_mode(dir / "mine"), 0700u);
}

TEST(PrivateDirectory, RefusesForeignAndSharedFinalFoldersWithoutChangingThem) {
    struct Case {
        const char* name;
        mode_t mode;
        bool foreign_owner;
    };
    // The last case has private permission bits and the right owner; the sticky bit alone makes it
    // unacceptable.
    for (const Case& c : {Case{"other-user", 0755, true}, Case{"sticky-shared", 01777, false},
                          Case{"sticky-private-looking", 01700, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path folder = dir / c.name;
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.foreign_owner) {
            ASSERT_EQ(::chown(folder.c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
        }
        // Taken before the call, so that the comparison below shows a refused folder keeps its
        // mode and owner.
        struct stat before = testing::node_status(folder);

        EXPECT_ZARNU_NAMING(posix_files::private_directory(folder), "permissions", private_rule, folder);

        struct stat after = testing::node_status(folder);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

TEST(PrivateDirectory, RefusesUserLinksAndNonFoldersOnTheWay) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", links / "link");
    testing::write_text(dir / "file", "x");

    // Each names the entry on the way that is no folder.
    for (const auto& [path, named] : {std::pair{links / "link" / "child", links / "link"},
                                      std::pair{dir / "file" / "child", dir / "file"},
                                      std::pair{links / "link", links / "link"}}) {
        SCOPED_TRACE(path);
        EXPECT_ZARNU_NAMING(posix_files::private_directory(path), "unsafe_path",
                            "macOS directory ancestry is missing or linked", named);
    }
    // link/child would have become real/child if the link had been followed before the refusal.
    EXPECT_FALSE(fs::exists(dir / "real" / "child"));
}

TEST(PrivateDirectory, RefusesUnboundedOrParentTraversingPaths) {
    TempDir dir;
    fs::create_directory(dir / "a");
    // Resolved by the system, this path would be dir/b; the check after it shows that no such
    // folder was made.
    EXPECT_ZARNU_ERROR(posix_files::private_directory(dir / "a" / ".." / "b"), "unsafe_path",
                       "macOS private directory cannot traverse parents");
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_ZARNU_ERROR(posix_files::private_directory("/"), "unsafe_path",
                       "macOS private directory needs a bounded path below a root");
    EXPECT_ZARNU_ERROR(posix_files::private_directory(""), "unsafe_path",
                       "macOS private directory needs a bounded path below a root");
    // One name of 4100 bytes, refused for its length before anything is created.
    EXPECT_ZARNU_ERROR(posix_files::private_directory(dir / std::string(4100, 'x')), "unsafe_path",
                       "macOS private directory needs a bounded path below a root");
}

TEST(PrivateDirectory, AllowsAtMost128Components) {
    TempDir dir;
    // Counts the components the temporary folder already has, without the root. With 2 of them the
    // loop below adds 126, which makes exactly 128 wherever the temporary folder lies.
    std::size_t base = 0;
    for (const auto& component : dir.path().relative_path()) base += component.empty() ? 0 : 1;
    fs::path deep = dir.path();
    for (std::size_t i = base; i < 128; ++i) deep /= "d";

    EXPECT_NO_THROW(posix_files::private_directory(deep));
    EXPECT_ZARNU_ERROR(posix_files::private_directory(deep / "d"), "size_limit",
                       "macOS directory ancestry exceeds its bound");
    // The bound is checked before the extra folder is made, so a refusal leaves no part of the
    // path behind.
    EXPECT_FALSE(fs::exists(deep / "d"));
}

TEST(PrivateDirectory, FailsWithItsOwnCodeWhenTheVolumeCannotHoldAFolder) {
    TempDir dir;
    // The creating call itself fails with ENOSPC, error 28 in the expected sentence, so the test
    // needs no full disk.
    FileFault full(FileCall::make_directory, ENOSPC);
    // The sentence says where the folder was to go, why it could not, and what to do.
    EXPECT_ZARNU_ERROR(posix_files::private_directory(dir / "new"), "permissions",
                       "Cannot reserve a new macOS private directory " + (dir / "new").string() +
                           " (error 28, No space left on device); make sure its folder is yours and writable, "
                           "then try again");
}

TEST(PrivateDirectory, FlushesEachCreatedFolderInItsParent) {
    TempDir dir;
    {
        // Used as a counter: the flushes still succeed, or the call would throw as it does below.
        // Two new folders, "a" and "b", give two flushes.
        FileFault counting(FileCall::flush, EIO, FileFault::always);
        posix_files::private_directory(dir / "a" / "b");
        EXPECT_EQ(counting.calls(), 2u);
    }
    // Now the first flush fails, and a folder whose entry may not be on disk must be reported as
    // an error.
    FileFault broken(FileCall::flush, EIO);
    EXPECT_ZARNU_ERROR(posix_files::private_directory(dir / "c"), "file_sync",
                       "Cannot synchronize new macOS directory ownership");
}

TEST(PrivateAccessList, ForeignEntriesFailAndAreLeftUntouched) {
    struct Case {
        const char* name;
        std::string list;
        bool as_default;
    };
    const std::string other = nobody();
    // Naming another identity is enough for a refusal, even with no rights or under an empty mask.
    // In the last row the list is just the default for new children, and that is refused as well.
    const Case cases[] = {
        {"named user with rights", "u::rwx,u:" + other + ":rwx,g::---,m::rwx,o::---", false},
        {"named user masked out", "u::rwx,u:" + other + ":---,g::---,m::---,o::---", false},
        {"named group", "u::rwx,g::---,g:" + std::to_string(testing::ordinary_gid()) + ":---,m::---,o::---", false},
        {"inherited named user", "u::rwx,u:" + other + ":rwx,g::---,m::rwx,o::---", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path folder = dir / "folder";
        fs::create_directory(folder, dir.path());
        // The mode comes before the list: once a list has a mask, changing the mode would rewrite
        // that mask.
        fs::permissions(folder, fs::perms(0700));
        if (c.as_default)
            testing::set_default_access_list(folder, c.list);
        else
            testing::set_access_list(folder, c.list);
        std::string before = testing::access_list_text(folder);
        mode_t mode_before = testing::node_mode(folder);

        EXPECT_ZARNU_NAMING(posix_files::private_directory(folder), "permissions", foreign_grant, folder);
        // The same rule is checked through an open descriptor, and the error must still name the
        // folder.
        OpenNode node(folder, O_RDONLY | O_DIRECTORY);
        EXPECT_ZARNU_NAMING(posix_files::require_private_acl(node.fd()), "permissions", foreign_grant, folder);

        // The refusal must not repair anything: the foreign entry and the mode stay exactly as
        // they were.
        EXPECT_EQ(testing::access_list_text(folder), before);
        EXPECT_EQ(testing::node_mode(folder), mode_before);
    }
}

TEST(PrivateAccessList, EntriesNamingOnlyTheOwnerPass) {
    TempDir dir;
    fs::path file = dir / "file";
    testing::write_text(file, "");
    fs::permissions(file, fs::perms(0600));
    // The entry names the user running the test, so it grants nothing to anyone else. The empty
    // mask matters too: with a list present, the group bits of the mode show the mask, so the file
    // still reads as 0600.
    testing::set_access_list(file, "u::rw-,u:" + std::to_string(::geteuid()) + ":rw-,g::---,m::---,o::---");
    // Makes sure a list was really stored; without one, the check below would pass for the wrong
    // reason.
    ASSERT_NE(testing::access_list_text(file), "");
    EXPECT_NO_THROW(posix_files::require_private_path(file, false));
}

TEST(PrivateAccessList, NewFoldersShedWhatTheirParentWouldHandDown) {
    TempDir dir;
    fs::path parent = dir / "parent";
    fs::create_directory(parent);
    // New children of this folder inherit an entry for another user, so creating one with mode
    // 0700 would not be enough to make it private.
    testing::set_default_access_list(parent, "u::rwx,u:" + nobody() + ":rwx,g::---,m::rwx,o::---");

    posix_files::private_directory(parent / "child");

    EXPECT_EQ(testing::access_list_text(parent / "child"), "");
    EXPECT_EQ(testing::node_mode(parent / "child"), 0700u);
    OpenNode child(parent / "child", O_RDONLY | O_DIRECTORY);
    EXPECT_NO_THROW(posix_files::require_private_acl(child.fd()));
}

// What a killed creation may leave beside the folders it made: only empty
// temporaries of its own, never a folder under a real name.
void expect_only_stray_temporaries(const fs::path& folder, const std::vector<std::string>& names) {
    // Names the caller expects are skipped. Any other entry must have the temporary form and be
    // empty.
    for (const std::string& name : testing::folder_names(folder)) {
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        EXPECT_TRUE(posix_files::is_folder_temporary(name) && fs::is_empty(folder / name)) << folder / name;
    }
}

TEST(FolderTemporaryNames, NameWhatAnInterruptedCreationLeavesAndNothingElse) {
    // 32 lower-case hexadecimal digits. The refused rows are near misses: 31 digits, 33 digits,
    // upper case, a doubled or altered ending, and a missing leading dot.
    const std::string id = "0123456789abcdef0123456789abcdef";
    const struct {
        std::string name;
        bool temporary;
    } cases[] = {
        {".zarnu-" + id + ".tmp", true},
        {".zarnu-0123456789ABCDEF0123456789abcdef.tmp", false},
        {".zarnu-" + id.substr(1) + ".tmp", false},
        {".zarnu-" + id + "0.tmp", false},
        {".zarnu-" + id + ".tmp.tmp", false},
        {"zarnu-" + id + ".tmp", false},
        {".zarnu-" + id + ".tmq", false},
        {".zarnu-" + id, false},
        {"record.json." + id + ".tmp", false},
        {"", false},
    };
    for (const auto& row : cases) EXPECT_EQ(posix_files::is_folder_temporary(row.name), row.temporary) << row.name;

    // The name a real interrupted creation leaves: its rename and its own clean-up both fail.
    TempDir dir;
    {
        // Both faults end with the block, so the listing and the clean-up of the test's folder run
        // normally.
        FileFault no_rename(FileCall::rename_exclusive, EIO);
        FileFault no_cleanup(FileCall::remove_directory, EIO);
        EXPECT_THROW(posix_files::private_directory(dir / "made"), Error);
    }
    const std::vector<std::string> left = testing::folder_names(dir.path());
    // Exactly one entry may be left, and reading left[0] depends on it.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(posix_files::is_folder_temporary(left[0])) << left[0];
}

// Killed at any step of creating folders below a parent whose default list
// hands access to another user, a run leaves nothing that the next run
// refuses or takes as private while it is not.
TEST(PrivateAccessListCrashes, ACrashWhileCreatingFoldersNeverBlocksTheNextRun) {
    TempDir dir;
    const fs::path parent = dir / "parent";
    const fs::path target = parent / "a" / "b";
    // Rebuilds the parent from nothing, so that each crash starts from the same state. Removing a
    // folder that does not exist is no error, which covers the first round.
    auto prepare = [&] {
        fs::remove_all(parent);
        fs::create_directory(parent);
        testing::set_default_access_list(parent, "u::rwx,u:" + nobody() + ":rwx,g::---,m::rwx,o::---");
    };
    auto calls = testing::crash_at_every_call(prepare, [&] { posix_files::private_directory(target); },
                                              [&](const host::RecordedCall& call) {
                                                  SCOPED_TRACE(host::file_call_name(call.call));
                                                  // The next run works on whatever the crash left, and
                                                  // must complete the path without help.
                                                  EXPECT_NO_THROW(posix_files::private_directory(target));
                                                  for (const fs::path& made : {parent / "a", target}) {
                                                      EXPECT_EQ(testing::node_mode(made), 0700u) << made;
                                                      // Checked besides the mode, because a folder can
                                                      // show 0700 and still have a default list that would
                                                      // pass access on to its children.
                                                      EXPECT_FALSE(testing::has_access_lists(made)) << made;
                                                  }
                                                  expect_only_stray_temporaries(parent, {"a"});
                                                  expect_only_stray_temporaries(parent / "a", {"b"});
                                              });
    // Shows that the sweep really went through the removal of inherited lists. If no list had been
    // inherited, the checks above would prove nothing about it.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const host::RecordedCall& call) {
        return call.call == FileCall::remove_attribute;
    })) << "the inherited lists were never removed";
}

TEST(RequirePrivatePath, AppliesThePrivateRuleToFiles) {
    struct Case {
        const char* name;
        mode_t mode;
        bool second_link;
        bool passes;
    };
    // The owner's own bits are free: 0400 and 0700 both pass. One bit for group or others is too
    // much, as are setuid and sticky, and so is a second hard link, which makes the same data
    // reachable under another name.
    for (const Case& c : {Case{"0600", 0600, false, true}, Case{"0700", 0700, false, true},
                          Case{"0400", 0400, false, true}, Case{"0640", 0640, false, false},
                          Case{"0604", 0604, false, false}, Case{"setuid", 04600, false, false},
                          Case{"sticky", 01600, false, false}, Case{"two links", 0600, true, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path file = dir / "file";
        testing::write_text(file, "data");
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.second_link) fs::create_hard_link(file, dir / "other");
        if (c.passes)
            EXPECT_NO_THROW(posix_files::require_private_path(file, false));
        else
            EXPECT_ZARNU_NAMING(posix_files::require_private_path(file, false), "permissions", private_rule, file);
    }
}

TEST(RequirePrivatePath, RefusesWhatCannotBeOpenedAsTheRequestedKind) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    testing::write_text(dir / "file", "");
    fs::permissions(dir / "file", fs::perms(0600));
    fs::create_symlink(dir / "file", links / "link");
    fs::create_directory(dir / "folder");
    fs::permissions(dir / "folder", fs::perms(0700));

    // In the last pair the path is an ordinary file but a folder is asked for, so it fails on
    // opening like a missing file or a link.
    for (const auto& [path, directory] :
         {std::pair{dir / "missing", false}, std::pair{links / "link", false}, std::pair{dir / "file", true}}) {
        SCOPED_TRACE(path);
        EXPECT_ZARNU_NAMING(posix_files::require_private_path(path, directory), "permissions",
                            "Cannot open ordinary macOS private storage", path);
    }
    EXPECT_NO_THROW(posix_files::require_private_path(dir / "folder", true));
    // The reverse mix-up gets a different error: a folder can be opened for reading, so the kind
    // is noticed by the private rule afterwards.
    EXPECT_ZARNU_NAMING(posix_files::require_private_path(dir / "folder", false), "permissions", private_rule, dir / "folder");
    // A relative path is refused for its form, with a code of its own.
    EXPECT_ZARNU_ERROR(posix_files::require_private_path("relative/file", false), "unsafe_path",
                       "macOS private storage needs a bounded absolute path");
}

TEST(SecureNewPrivate, MakesAFreshNodePrivateButRefusesOneThatHoldsData) {
    TempDir dir;
    fs::path file = dir / "fresh";
    testing::write_text(file, "");
    fs::permissions(file, fs::perms(0644));
    // A new file may arrive with a wide mode and a foreign entry. Unlike existing storage, which
    // is refused in that state, it is expected to be put right.
    testing::set_access_list(file, "u::rw-,u:" + nobody() + ":r--,g::r--,m::r--,o::r--");
    {
        OpenNode node(file, O_RDWR);
        posix_files::secure_new_private(node.fd(), false);
    }
    EXPECT_EQ(testing::node_mode(file), 0600u);
    EXPECT_EQ(testing::access_list_text(file), "");

    fs::path used = dir / "used";
    // Four bytes of content are enough to show that the file is not new, so securing it must fail.
    testing::write_text(used, "data");
    OpenNode node(used, O_RDWR);
    EXPECT_ZARNU_ERROR(posix_files::secure_new_private(node.fd(), false), "permissions",
                       "New macOS private storage ownership changed");
    // Asking for a folder while holding a file gives the same refusal.
    EXPECT_ZARNU_ERROR(posix_files::secure_new_private(node.fd(), true), "permissions",
                       "New macOS private storage ownership changed");
}

// Gives each test a new, empty file, open for writing. O_EXCL makes the setup fail instead of
// taking over a file that is already there.
class Reserve : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = ::open((dir_ / "file").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { ::close(fd_); }
    // Asks the system anew on each call, so a test can compare the size before and after a step.
    struct stat status() const {
        struct stat s{};
        ::fstat(fd_, &s);
        return s;
    }

    TempDir dir_;
    int fd_ = -1;
};

TEST_F(Reserve, ReservesBlocksAndSetsTheSize) {
    EXPECT_EQ(posix_files::reserve(fd_, 0), 0);
    EXPECT_EQ(status().st_size, 0);

    EXPECT_EQ(posix_files::reserve(fd_, 1 << 20), 0);
    EXPECT_EQ(status().st_size, 1 << 20);
    // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them. A file that was
    // merely extended would have the right size but too few blocks.
    EXPECT_GE(status().st_blocks * 512, 1 << 20);
}

TEST_F(Reserve, OnlySetsTheSizeWhenTheBlocksAreAlreadyThere) {
    ASSERT_EQ(posix_files::reserve(fd_, 1 << 20), 0);
    // Cutting the file to 0 gives its blocks back, so the next call has to reserve 64 KiB again.
    // The call after that finds size and blocks in place.
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(posix_files::reserve(fd_, 1 << 16), 0);
    FileFault watch(FileCall::reserve, EIO, FileFault::always);
    EXPECT_EQ(posix_files::reserve(fd_, 1 << 16), 0);
    // Zero calls means the existing blocks were recognised and no reservation was requested a
    // second time.
    EXPECT_EQ(watch.calls(), 0u);
    EXPECT_EQ(status().st_size, 1 << 16);
}

TEST_F(Reserve, ReportsFailuresAsErrorNumbersAndKeepsTheSize) {
    // Each error must come back as the return value itself, and the size must stay 0. No error in
    // this list may be covered up by simply extending the file.
    for (int error : {ENOSPC, EDQUOT, EOPNOTSUPP, ENOSYS, EIO}) {
        SCOPED_TRACE(error);
        FileFault fault(FileCall::reserve, error);
        EXPECT_EQ(posix_files::reserve(fd_, 1 << 20), error);
        EXPECT_EQ(status().st_size, 0);
    }
    // Here the blocks can be reserved and the later step of setting the size fails; the error is
    // reported and the size is still 0.
    FileFault resize(FileCall::resize, EIO);
    EXPECT_EQ(posix_files::reserve(fd_, 1 << 20), EIO);
    EXPECT_EQ(status().st_size, 0);
}

TEST_F(Reserve, RepeatsInterruptedCalls) {
    // The arguments 0 and 1 make the first call fail and no other. Two counted calls are therefore
    // the interrupted one and its repeat, and the same holds for resizing.
    FileFault reserve_once(FileCall::reserve, EINTR, 0, 1);
    FileFault resize_once(FileCall::resize, EINTR, 0, 1);
    EXPECT_EQ(posix_files::reserve(fd_, 4096), 0);
    EXPECT_EQ(reserve_once.calls(), 2u);
    EXPECT_EQ(resize_once.calls(), 2u);
    EXPECT_EQ(status().st_size, 4096);
}

TEST_F(Reserve, RefusesWhatItCannotReserve) {
    // Two to the power of 63 is one more than a signed 64-bit file offset can hold, so it must be
    // refused and not turn negative.
    EXPECT_EQ(posix_files::reserve(fd_, std::uint64_t{1} << 63), EFBIG);
    OpenNode folder(dir_.path(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(posix_files::reserve(folder.fd(), 10), EINVAL);
}

TEST(ReserveOnAFullVolume, ReturnsNoSpaceAndLeavesTheSize) {
    TempDir dir;
    fs::create_directory(dir / "volume");
    int status = testing::run_with_tmpfs(dir / "volume", 256 * 1024, [&] {
        int fd = ::open((dir / "volume" / "file").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        testing::child_check(fd >= 0, "create on the small volume");
        // 64 MiB cannot fit on a volume of 256 KiB, so this is a genuine lack of space and not an
        // injected error.
        testing::child_check(posix_files::reserve(fd, 64 << 20) == ENOSPC, "reserve answers ENOSPC");
        struct stat s{};
        ::fstat(fd, &s);
        testing::child_check(s.st_size == 0, "size unchanged");
        // Must still fit after the failure: a refused reservation may not leave the volume filled
        // with blocks it had already taken.
        testing::child_check(posix_files::reserve(fd, 4096) == 0, "a small reservation fits");
    });
    // A negative status means the volume could not be mounted, which says nothing about reserve,
    // so the test is skipped and not failed.
    if (status < 0) GTEST_SKIP() << "mounting a small volume is refused here";
    EXPECT_EQ(status, 0);
}

TEST(Sync, RepeatsInterruptedFlushesAndReportsFailures) {
    TempDir dir;
    OpenNode folder(dir.path(), O_RDONLY | O_DIRECTORY);
    {
        // Two interruptions and then a success make three calls; the caller just sees 0.
        FileFault interrupted(FileCall::flush, EINTR, 0, 2);
        EXPECT_EQ(posix_files::sync(folder.fd()), 0);
        EXPECT_EQ(interrupted.calls(), 3u);
    }
    FileFault broken(FileCall::flush, EIO);
    // Cleared first, so that the EIO read below must have been set by this call. Unlike reserve,
    // sync answers -1 and leaves the reason in errno.
    errno = 0;
    EXPECT_EQ(posix_files::sync(folder.fd()), -1);
    EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace zarnu
