/*
 * Runs renew_lock_file over lock files in many states and checks both the result it reports and
 * the state it leaves. The first test prepares a folder with raised rights, then works through a
 * table as an ordinary user, whose checks come back as one exit status. The second keeps a lock
 * held while its file has the wrong mode, and compares what renewal does before and after the
 * release.
 */
#include "platform/files/lock_renewal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "file_layer.hpp"
#include "lock_holders.hpp"
#include "platform/files/native_lock.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every state a user's tools leave a lock file in, as that user: afterwards
// the lock takes it (or a fresh one) again, and nothing the file's other
// names or links reach is touched.
TEST(RenewLockFile, PutsWhatAUsersToolsLeftBackIntoTheLockFileForm) {
    TempDir dir;
    // The ordinary user has to pass through this folder to reach its own one below; without search
    // permission for others every case would fail.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path own = dir / "user";
    fs::create_directory(own);
    // Giving a folder to another user needs privilege, so the test stops here without it. Owning
    // the folder lets the user remove or rename entries that belong to someone else.
    ASSERT_EQ(::chown(own.c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
    fs::permissions(own, fs::perms(0700));
    // Left by an administrator: another owner, in the user's folder.
    testing::write_text(own / "theirs.lock", "");
    fs::permissions(own / "theirs.lock", fs::perms(0644));
    // An ID other than the user's own, so the access entry below grants something to a different
    // user.
    const std::string other = std::to_string(testing::ordinary_uid() + 1);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // empty: made above
        LockRenewal renewal;
    };
    // The mode is set after the text is written, since 0400 or 0000 would stop an ordinary user
    // from writing. Setting it outright also keeps the umask out of the result.
    const auto lock_file = [](const fs::path& at, const std::string& text, fs::perms mode) {
        testing::write_text(at, text);
        fs::permissions(at, mode);
    };
    // `kept` is expected both for a file in form and for one that is missing; every other row has
    // to report a change.
    const Case cases[] = {
        {"in form", [&](const fs::path& at) { lock_file(at, "", fs::perms(0600)); }, LockRenewal::kept},
        {"missing", [](const fs::path&) {}, LockRenewal::kept},
        {"0644", [&](const fs::path& at) { lock_file(at, "", fs::perms(0644)); }, LockRenewal::renewed},
        {"0400", [&](const fs::path& at) { lock_file(at, "", fs::perms(0400)); }, LockRenewal::renewed},
        {"0000", [&](const fs::path& at) { lock_file(at, "", fs::perms(0)); }, LockRenewal::renewed},
        {"content", [&](const fs::path& at) { lock_file(at, "x", fs::perms(0600)); }, LockRenewal::renewed},
        {"second hard link",
         [&](const fs::path& at) {
             lock_file(at, "", fs::perms(0600));
             // Both names share one inode, so the lock file cannot simply be emptied or changed in
             // place without reaching the other name as well.
             fs::create_hard_link(at, at.parent_path() / "second-name");
         },
         LockRenewal::renewed},
        {"access entry",
         [&](const fs::path& at) {
             lock_file(at, "", fs::perms(0600));
             // The mask shows up as the group bits, so the mode reads 0640 here instead of the
             // 0600 set above.
             testing::set_access_list(at, "u::rw-,u:" + other + ":r--,g::---,m::r--,o::---");
         },
         LockRenewal::renewed},
        {"folder with a file",
         [](const fs::path& at) {
             fs::create_directory(at);
             testing::write_text(at / "inside", "x");
         },
         LockRenewal::renewed},
        {"FIFO", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }, LockRenewal::renewed},
        {"link to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(own / "kept.txt", at); },
         LockRenewal::renewed},
        {"another owner", {}, LockRenewal::renewed},
    };
    const int status = testing::run_as_ordinary_user([&] {
        // Written before the loop because the link row points at it. Its text is compared at the
        // end to show that renewal did not write through the link.
        testing::write_text(own / "kept.txt", "the user's");
        for (const Case& c : cases) {
            const fs::path at = c.make ? own / (std::string(c.name) + ".lock") : own / "theirs.lock";
            // A row without a maker uses theirs.lock, which the ordinary user could not have
            // created with another owner.
            if (c.make) c.make(at);
            testing::child_check(renew_lock_file(at, true) == c.renewal, std::string(c.name) + ": renewal");
            try {
                // Taking the lock is the real proof that the file is usable again. An exception
                // becomes a failed check that names the row.
                NativeFileLock lock(at, true, NativeLockSharing::ownership, LockMode::exclusive);
            } catch (const std::exception& error) {
                testing::child_check(false, std::string(c.name) + ": " + error.what());
            }
        }
        testing::child_check(testing::read_text(own / "kept.txt") == "the user's", "a link was followed");
        testing::child_check(fs::exists(own / "second-name"), "the other name went");
    });
    // The child's checks arrive here only as its status, with the row names in their messages.
    EXPECT_EQ(status, 0);
}

// A running worker's lock stays as it is, whatever its form: it shows as
// held, and the lock file keeps its mode and its inode.
TEST(RenewLockFile, LeavesALockThatIsHeld) {
    TempDir dir;
    const fs::path lease = dir / (std::string(64, 'a') + ".lock");
    testing::LockHolder running(testing::take_file_lock(lease, LockMode::shared));
    ASSERT_EQ(running.outcome(), "");
    // Changed after the lock is taken, so the file is out of form while it is in use.
    fs::permissions(lease, fs::perms(0644));
    // A lock belongs to the inode. If renewal put a new file at this path, a second process could
    // lock that one while the worker still held the old.
    const ino_t inode = testing::node_status(lease).st_ino;
    EXPECT_EQ(renew_lock_file(lease, false), LockRenewal::held);
    EXPECT_EQ(testing::node_mode(lease), 0644u);
    EXPECT_EQ(testing::node_status(lease).st_ino, inode);
    running.release();
    // Once released, the same file is mended: the mode goes from 0644 back to 0600 and the inode
    // stays.
    EXPECT_EQ(renew_lock_file(lease, false), LockRenewal::renewed);
    EXPECT_EQ(testing::node_mode(lease), 0600u);
    EXPECT_EQ(testing::node_status(lease).st_ino, inode);
}

}  // namespace
}  // namespace zarnu
