#pragma once

// Operation locks: an advisory whole-file lock on a private lock file that is
// created on first use. Only the owner of what it guards removes it, and only
// while holding it exclusively. The descriptor is close-on-exec, so a
// process that replaces its image, or a child at its exec, gives the lock up.

#include <filesystem>

namespace zarnu {

// Any value other than `exclusive` locks shared.
enum class LockMode : int { exclusive = 0, shared = 1 };

class FileLock {
public:
    // Makes the lock file's folder private, creates or opens the lock file and
    // locks it. Without `wait`, a conflicting holder fails "busy" at once.
    FileLock(const std::filesystem::path& path, bool wait, LockMode mode);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    // Keeps the lock held until the process exits or replaces its image; the
    // object holds nothing afterwards.
    void retain_until_process_exit();

    // Whether the held lock is on the file that the path names now.
    bool matches_path(const std::filesystem::path& path) const;

private:
    int descriptor_ = -1;
};

}  // namespace zarnu
