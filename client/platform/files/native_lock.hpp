#pragma once

// The locks that decide who owns a native installation. Unlike an operation
// lock it never waits, its lock file must be empty, every folder above the file
// must be a real folder reached without a link, and after locking it proves
// that the path still names the locked file. The data folder's lock files:
//   ".native-bootstrap.lock"        lifetime: shared by every running installed
//                                   image, exclusive to update or set up
//   "native/bootstrap-update.lock"  ownership, exclusive: bootstrap updates
//   ".zarnu-setup.lock"             ownership, exclusive: installer, uninstaller

#include <filesystem>

#include "platform/files/file_lock.hpp"

namespace zarnu {

inline constexpr const char* native_bootstrap_lock_name = ".native-bootstrap.lock";
inline constexpr const char* bootstrap_update_lock_name = "native/bootstrap-update.lock";
inline constexpr const char* setup_lock_name = ".zarnu-setup.lock";

// Values other than these two are refused.
enum class NativeLockSharing : int { lifetime = 0, ownership = 1 };

class NativeFileLock {
public:
    // Opens (with `create`, creates when missing) and locks without waiting;
    // "busy" when held elsewhere in a conflicting mode.
    NativeFileLock(const std::filesystem::path& path, bool create, NativeLockSharing sharing, LockMode mode);
    ~NativeFileLock();
    NativeFileLock(const NativeFileLock&) = delete;
    NativeFileLock& operator=(const NativeFileLock&) = delete;

    // Whether the held lock is the empty private file the path names now,
    // below ordinary parents. Never throws.
    bool matches_path(const std::filesystem::path& path) const;

private:
    int descriptor_ = -1;
};

}  // namespace zarnu
