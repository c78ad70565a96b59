/*
 * Takes NativeFileLock through real files in a temporary folder: what it creates, which paths and
 * file forms it refuses, and how shared and exclusive holders get in each other's way. A lock is
 * held for as long as its object lives, so scopes and LockHolder objects decide who owns what at a
 * given moment. Refusals are compared by code and mostly by full text, because the message tells
 * the user how to repair the file.
 */
#include "platform/files/native_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "file_layer.hpp"
#include "lock_holders.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::LockHolder;
using testing::TempDir;

// Start of the refusals that name a file; the tests append ": ", the path and the fault found.
const char* const empty_private_file = "Native ownership requires an ordinary empty private file";

// Gives a LockHolder an action that takes the lock and keeps it after returning, since the static
// outlives the call. Within one process its copies share that static, and emplace destroys the old
// lock before making the next, so a process holds one lock at a time through it.
std::function<void()> take(const fs::path& path, LockMode mode) {
    return [=] {
        static std::optional<NativeFileLock> held;
        held.emplace(path, true, NativeLockSharing::lifetime, mode);
    };
}

TEST(NativeFileLock, CreatesAnEmptyPrivateLockFileButNoFolders) {
    TempDir dir;
    fs::path path = dir / native_bootstrap_lock_name;
    {
        // The inner scope ends the lock first, so the checks of mode and size are about the file
        // it leaves behind.
        NativeFileLock lock(path, true, NativeLockSharing::lifetime, LockMode::shared);
        EXPECT_TRUE(lock.matches_path(path));
    }
    EXPECT_EQ(testing::node_mode(path), 0600u);
    EXPECT_EQ(testing::node_status(path).st_size, 0);

    // Creation is asked for, yet it covers the lock file alone: a missing parent is an error and
    // stays missing.
    EXPECT_ZARNU_ERROR(NativeFileLock(dir / bootstrap_update_lock_name, true, NativeLockSharing::ownership,
                                      LockMode::exclusive),
                       "lock_failed", "Native ownership requires ordinary existing parents");
    EXPECT_FALSE(fs::exists(dir / "native"));
    // Without creation a missing file surfaces as the open error, 2 being ENOENT, and nothing is
    // left on disk.
    EXPECT_ZARNU_ERROR(NativeFileLock(dir / setup_lock_name, false, NativeLockSharing::ownership, LockMode::exclusive),
                       "lock_failed",
                       empty_private_file + (": " + (dir / setup_lock_name).string()) +
                           " cannot be opened (error 2, No such file or directory); remove what stands there or make "
                           "its folder yours and accessible to you, then try again");
    EXPECT_FALSE(fs::exists(dir / setup_lock_name));
}

TEST(NativeFileLock, RefusesUnknownSharingOrModeBeforeTouchingAnything) {
    TempDir dir;
    fs::path path = dir / setup_lock_name;
    const char* message = "Native ownership requires a bounded lock path and known sharing";
    EXPECT_ZARNU_ERROR(NativeFileLock(path, true, static_cast<NativeLockSharing>(2), LockMode::exclusive),
                       "lock_failed", message);
    EXPECT_ZARNU_ERROR(NativeFileLock(path, true, NativeLockSharing::ownership, static_cast<LockMode>(2)),
                       "lock_failed", message);
    EXPECT_ZARNU_ERROR(NativeFileLock("", true, NativeLockSharing::ownership, LockMode::exclusive), "lock_failed",
                       message);
    // Creation was allowed in the calls above, so the missing file shows that the arguments were
    // checked first.
    EXPECT_FALSE(fs::exists(path));
}

TEST(NativeFileLock, RefusesLockFilesOfAnotherForm) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // What the sentence says of the file after naming it.
        const char* fault;
    };
    // Right in content and mode, so the two link rows differ from a good lock file by the link
    // alone.
    auto private_empty = [](const fs::path& p) {
        testing::write_text(p, "");
        fs::permissions(p, fs::perms(0600));
    };
    // Errors 40 and 21 are ELOOP and EISDIR as Linux numbers them: in those rows the open itself
    // fails, while the first three rows fail on what the opened file turns out to be.
    const Case cases[] = {
        {"content", [](const fs::path& p) { testing::write_text(p, "x"); fs::permissions(p, fs::perms(0600)); },
         " is not empty; remove it (a new one is made), then try again"},
        {"readable", [](const fs::path& p) { testing::write_text(p, ""); fs::permissions(p, fs::perms(0644)); },
         " has mode 0644; run chmod 600 '{}', then try again"},
        {"second link", [&](const fs::path& p) { private_empty(p); fs::create_hard_link(p, dir / "second"); },
         " has 2 hard links; remove its other names, or remove it (a new one is made), then try again"},
        {"link", [&](const fs::path& p) { private_empty(dir / "target"); fs::create_symlink(dir / "target", p); },
         " cannot be opened (error 40, Too many levels of symbolic links); remove what stands there or make its "
         "folder yours and accessible to you, then try again"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); },
         " cannot be opened (error 21, Is a directory); remove what stands there or make its folder yours and "
         "accessible to you, then try again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = links / c.name;
        c.make(path);
        std::string fault = c.fault;
        // The mode row quotes the path inside its advice, and the path is known only here.
        if (const auto at = fault.find("{}"); at != std::string::npos) fault.replace(at, 2, path.string());
        // Permission to create must not repair or replace a wrong file, so both values give the
        // same error.
        for (bool create : {true, false}) {
            EXPECT_ZARNU_ERROR(NativeFileLock(path, create, NativeLockSharing::ownership, LockMode::exclusive),
                               "lock_failed", empty_private_file + (": " + path.string()) + fault);
        }
    }
}

TEST(NativeFileLock, RequiresParentsReachedWithoutUserLinks) {
    TempDir dir;
    fs::path links = testing::user_link_folder(dir.path());
    fs::create_directory(dir / "data");
    fs::create_directory_symlink(dir / "data", links / "data");
    EXPECT_ZARNU_ERROR(NativeFileLock(links / "data" / setup_lock_name, true, NativeLockSharing::ownership,
                                      LockMode::exclusive),
                       "lock_failed", "Native ownership requires ordinary existing parents");
    // Creation was allowed here too; the empty folder shows that nothing was made through the
    // link.
    EXPECT_TRUE(fs::is_empty(dir / "data"));
}

TEST(NativeFileLock, RunningImagesShareAndAnUpdateNeedsThemAllGone) {
    TempDir dir;
    fs::path path = dir / native_bootstrap_lock_name;
    LockHolder bootstrap(take(path, LockMode::shared));
    LockHolder helper(take(path, LockMode::shared));
    // An empty outcome means the lock was taken. The rest needs both holders in place, hence
    // ASSERT.
    ASSERT_EQ(bootstrap.outcome(), "");
    ASSERT_EQ(helper.outcome(), "");

    EXPECT_ZARNU_ERROR(NativeFileLock(path, true, NativeLockSharing::lifetime, LockMode::exclusive), "busy",
                       "Another worker owns this native installation");
    bootstrap.release();
    // One shared holder is enough to keep the exclusive lock away, so releasing the first changes
    // nothing.
    EXPECT_ZARNU_CODE(NativeFileLock(path, true, NativeLockSharing::lifetime, LockMode::exclusive), "busy");
    helper.release();

    // Exclusion also works the other way: while the update is held, a new shared holder gets
    // "busy".
    NativeFileLock update(path, true, NativeLockSharing::lifetime, LockMode::exclusive);
    LockHolder starting(take(path, LockMode::shared));
    EXPECT_EQ(starting.outcome(), "busy");
}

TEST(NativeFileLock, AReplacedLockFileNoLongerMatches) {
    TempDir dir;
    fs::path path = dir / setup_lock_name;
    NativeFileLock lock(path, true, NativeLockSharing::ownership, LockMode::exclusive);
    // A rename moves the name and keeps the file, so the held lock now belongs to old.lock, and
    // the file written next at the old path is a different one.
    fs::rename(path, dir / "old.lock");
    testing::write_text(path, "");
    fs::permissions(path, fs::perms(0600));
    EXPECT_FALSE(lock.matches_path(path));
    EXPECT_TRUE(lock.matches_path(dir / "old.lock"));

    // The new file is a lock of its own, free to take.
    EXPECT_NO_THROW(NativeFileLock(path, false, NativeLockSharing::ownership, LockMode::exclusive));
    // Still the same file, but no longer empty: a match needs the right form as well as the right
    // identity.
    testing::write_text(dir / "old.lock", "x");
    EXPECT_FALSE(lock.matches_path(dir / "old.lock"));
}

}  // namespace
}  // namespace zarnu
