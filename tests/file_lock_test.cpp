/*
 * Pins how FileLock takes, shares, refuses and gives up a lock, using real files in a temporary
 * folder. The test process constructs locks directly, while LockHolder runs a job in a second
 * process and reports through outcome(): an empty string on success, otherwise the code of the
 * error thrown. Where a holder must come first, its outcome is read before anyone contends for the
 * path. The later tests follow a lock through exec, fork, retention, renaming and moving.
 */
#include "platform/files/file_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "file_layer.hpp"
#include "lock_holders.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::LockHolder;
using testing::take_file_lock;
using testing::TempDir;

const char* const busy = "Another Zarnu operation is using this state";


TEST(FileLock, CreatesAPrivateLockFileOnceAndReusesIt) {
    TempDir dir;
    fs::path path = dir / "state" / "owner.lock";
    // The inode number identifies the file itself, so an equal number later shows that the second
    // lock opened the same file and did not replace it.
    ino_t first;
    {
        FileLock lock(path, false, LockMode::exclusive);
        EXPECT_EQ(testing::node_mode(dir / "state"), 0700u);
        EXPECT_EQ(testing::node_mode(path), 0600u);
        first = testing::node_status(path).st_ino;
    }
    testing::write_text(path, "content is accepted");
    FileLock again(path, false, LockMode::shared);
    EXPECT_EQ(testing::node_status(path).st_ino, first);
    EXPECT_TRUE(again.matches_path(path));
}

TEST(FileLock, RefusesLockFilesOfAnotherForm) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    fs::create_directory(dir / "state");
    // The mode is fixed at 0700 whatever the umask, so the refusals below come from the lock file
    // and not from its folder.
    fs::permissions(dir / "state", fs::perms(0700));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // The sentence, with {} for the lock file's path.
        const char* message;
    };
    const char* const unopened = "; remove what stands there or make its folder yours and accessible to you, then try again";
    const Case cases[] = {
        {"readable by others", [](const fs::path& p) { testing::write_text(p, ""); fs::permissions(p, fs::perms(0644)); },
         "Operation lock must be an ordinary private owned file: {} has mode 0644; run chmod 600 '{}', then try again"},
        {"second link",
         [&](const fs::path& p) {
             testing::write_text(p, "");
             fs::permissions(p, fs::perms(0600));
             fs::create_hard_link(p, dir / "state" / "second");
         },
         "Operation lock must be an ordinary private owned file: {} has 2 hard links; remove its other names, or "
         "remove it (a new one is made), then try again"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); },
         "Cannot open operation lock: {} cannot be opened (error 21, Is a directory)"},
        {"link",
         [&](const fs::path& p) {
             testing::write_text(dir / "target", "");
             fs::permissions(dir / "target", fs::perms(0600));
             fs::create_symlink(dir / "target", p);
         },
         "Cannot open operation lock: {} cannot be opened (error 40, Too many levels of symbolic links)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = dir / "state" / c.name;
        c.make(path);
        std::string message = c.message;
        // The mode row names the path twice, so replacement repeats until no {} is left. The
        // search restarts at the front and ends only because the inserted path holds no {} of its
        // own.
        for (auto at = message.find("{}"); at != std::string::npos; at = message.find("{}")) {
            message.replace(at, 2, path.string());
        }
        if (message.starts_with("Cannot open")) message += unopened;
        EXPECT_ZARNU_ERROR(FileLock(path, false, LockMode::exclusive), "lock_failed", message);
    }
}

TEST(FileLock, SharedHoldersExcludeAnExclusiveOneBetweenProcesses) {
    TempDir dir;
    fs::path path = dir / "store.lock";
    LockHolder first(take_file_lock(path, LockMode::shared));
    LockHolder second(take_file_lock(path, LockMode::shared));
    // Both holders must have reported before the exclusive attempt, or it could win the lock ahead
    // of them.
    ASSERT_EQ(first.outcome(), "");
    ASSERT_EQ(second.outcome(), "");

    EXPECT_ZARNU_ERROR(FileLock(path, false, LockMode::exclusive), "busy", busy);
    EXPECT_NO_THROW(FileLock(path, false, LockMode::shared));
    EXPECT_NO_THROW(FileLock(path, false, static_cast<LockMode>(7)));  // any other value is shared

    first.release();
    second.release();
    FileLock exclusive(path, false, LockMode::exclusive);
    LockHolder late(take_file_lock(path, LockMode::shared));
    EXPECT_EQ(late.outcome(), "busy");
}

TEST(FileLock, TwoObjectsInOneProcessConflictLikeTwoProcesses) {
    TempDir dir;
    // Classic fcntl record locks belong to the whole process and would let the second object in,
    // so this test fails if the lock is built on them.
    FileLock held(dir / "a.lock", false, LockMode::exclusive);
    EXPECT_ZARNU_ERROR(FileLock(dir / "a.lock", false, LockMode::exclusive), "busy", busy);
}

TEST(FileLock, WaitingTakesTheLockOnceItIsReleased) {
    TempDir dir;
    fs::path path = dir / "ledger.lock";
    auto holder = std::make_unique<LockHolder>(take_file_lock(path, LockMode::exclusive));
    ASSERT_EQ(holder->outcome(), "");
    LockHolder waiter(take_file_lock(path, LockMode::exclusive, true));
    // The waiter reports only once it holds the lock, which it can only get
    // after the first holder has ended.
    holder.reset();
    EXPECT_EQ(waiter.outcome(), "");
}

TEST(FileLock, AnExecutedChildDoesNotKeepTheLock) {
    TempDir dir;
    fs::path path = dir / "bootstrap.lock";
    // Held by pointer, so that the lock can be destroyed while the child started next is still
    // alive. If that child kept the lock file open past its exec, the new attempt would be busy.
    auto lock = std::make_unique<FileLock>(path, false, LockMode::exclusive);
    pid_t executed = testing::start_exec_sleeper();
    lock.reset();
    EXPECT_NO_THROW(FileLock(path, false, LockMode::exclusive));
    testing::stop_process(executed);

    // Without the exec, a forked child's copy keeps the lock alive.
    lock = std::make_unique<FileLock>(path, false, LockMode::exclusive);
    // The job is empty: this process takes no lock itself and has only what it inherited at the
    // fork.
    LockHolder forked([] {});
    lock.reset();
    EXPECT_ZARNU_ERROR(FileLock(path, false, LockMode::exclusive), "busy", busy);
}

TEST(FileLock, RetainedLocksOutliveTheirObject) {
    TempDir dir;
    fs::path path = dir / "cache.lock";
    LockHolder holder([&] {
        // The object dies when the job returns, but its process lives on until release(). A busy
        // answer in between shows that the lock no longer depends on the object.
        FileLock lock(path, false, LockMode::exclusive);
        lock.retain_until_process_exit();
        if (lock.matches_path(path)) throw Error("retained", "a retained lock still answers for its path");
    });
    ASSERT_EQ(holder.outcome(), "");
    EXPECT_ZARNU_ERROR(FileLock(path, false, LockMode::shared), "busy", busy);
    holder.release();
    EXPECT_NO_THROW(FileLock(path, false, LockMode::shared));
}

TEST(FileLock, MatchesPathOnlyWhileTheNameDesignatesTheLockedFile) {
    TempDir dir;
    fs::path path = dir / "state" / "lease.lock";
    FileLock lock(path, false, LockMode::shared);
    EXPECT_TRUE(lock.matches_path(path));

    // A rename keeps the inode, so the lock follows the file to its new name and the old name
    // matches nothing.
    fs::rename(path, dir / "state" / "moved.lock");
    EXPECT_FALSE(lock.matches_path(path));
    EXPECT_TRUE(lock.matches_path(dir / "state" / "moved.lock"));

    // A new file takes the old name with mode 0600. It is another inode, so comparing names or
    // modes alone would give a wrong match.
    testing::write_text(path, "");
    fs::permissions(path, fs::perms(0600));
    EXPECT_FALSE(lock.matches_path(path));

    // A move hands the lock over: the source then denies even the path it matched before, and the
    // new object accepts it.
    FileLock moved = std::move(lock);
    EXPECT_FALSE(lock.matches_path(dir / "state" / "moved.lock"));
    EXPECT_TRUE(moved.matches_path(dir / "state" / "moved.lock"));
}

}  // namespace
}  // namespace zarnu
