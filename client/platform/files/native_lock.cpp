/*
 * Takes a non-blocking `flock` on an empty private file and keeps it for as long as the object
 * lives. The constructor checks the path and its parents, opens or creates the file, judges it
 * through the descriptor, locks it and finally calls `matches_path` on itself. Holders can call
 * `matches_path` again later to learn whether the path still names what they locked. The file is
 * left on disk when the lock goes.
 */
#include "platform/files/native_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/files/private_breach.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using posix_files::DescriptorHolder;

namespace {

bool bounded_lock_path(const fs::path& path) {
    const std::string text = path_utf8(path);
    return !text.empty() && posix_files::bounded_path_text(text);
}

// The root and every folder down to the lock file's parent, at most
// `ancestry_bound` of them below the root, are real folders reached without
// links. Throws what resolving the path throws.
bool ordinary_parent(const fs::path& path) {
    const fs::path parent = resolve_system_links(path).parent_path();
    const auto depth =
        std::ranges::count_if(parent.relative_path(), [](const fs::path& name) { return !name.empty(); });
    return static_cast<std::size_t>(depth) <= posix_files::ancestry_bound && posix_files::ordinary_ancestry(parent);
}

// Applied to the open file and to the named one alike. An unlinked file has a link count of 0, so
// a held lock whose file was deleted fails here too.
bool private_lock(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_size == 0 && status.st_uid == ::geteuid() &&
           (status.st_mode & 0777) == 0600;
}

}  // namespace

NativeFileLock::NativeFileLock(const fs::path& path, bool create, NativeLockSharing sharing, LockMode mode) {
    // An enum can carry any integer through a cast, so both are checked by value. The kind of
    // `flock` taken below follows from `mode` alone.
    bool known = (sharing == NativeLockSharing::lifetime || sharing == NativeLockSharing::ownership) &&
                 (mode == LockMode::exclusive || mode == LockMode::shared);
    require(bounded_lock_path(path) && known, "lock_failed",
            "Native ownership requires a bounded lock path and known sharing");
    require(ordinary_parent(path), "lock_failed", "Native ownership requires ordinary existing parents");

    const std::string text = path_utf8(path);
    // O_NONBLOCK keeps a FIFO from stalling the open. O_CLOEXEC matters for the lock itself: a
    // program started from here would otherwise inherit the descriptor and keep the lock after
    // this object closed it.
    constexpr int open_flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    DescriptorHolder file;
    if (create) {
        // O_EXCL tells a file made here from one that stood there already. Only the new one has
        // its mode and access list set; an existing one is opened as it is and must pass the
        // checks below.
        file.reset(host::file_calls().create(AT_FDCWD, text.c_str(), open_flags | O_CREAT | O_EXCL, 0600));
        if (file.valid()) {
            posix_files::secure_new_private(file.get(), false);
        } else if (errno == EEXIST) {
            file.reset(::open(text.c_str(), open_flags));
        }
    } else {
        file.reset(::open(text.c_str(), open_flags));
    }
    constexpr const char* empty_private_file = "Native ownership requires an ordinary empty private file";
    struct stat status{};
    if (!file.valid() || ::fstat(file.get(), &status) != 0) {
        throw Error("lock_failed", empty_private_file + unreachable_breach(path, errno));
    }
    if (!private_lock(status)) {
        const std::string breach = private_breach(path, status, PrivateNode::empty_lock);
        throw Error("lock_failed", empty_private_file + (breach.empty() ? ": " + path_utf8(path) : breach));
    }
    posix_files::require_private_acl(file.get());

    // Shared holders coexist, while an exclusive request conflicts with any other holder. LOCK_NB
    // turns that conflict into EWOULDBLOCK, which callers see as "busy" and can tell from a real
    // failure.
    if (::flock(file.get(), (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw Error("busy", "Another worker owns this native installation");
        throw Error("lock_failed", "Cannot acquire native installation ownership");
    }
    // `matches_path` reads the member, so the descriptor moves there first. From here the holder
    // no longer closes it, and a constructor that throws runs no destructor, hence the close by
    // hand below.
    descriptor_ = file.release();
    // The name may have been swapped between the open and the lock; a lock on
    // a file the path no longer names protects nothing.
    if (!matches_path(path)) {
        ::close(descriptor_);
        descriptor_ = -1;
        throw Error("lock_failed", "Native ownership path changed while locking");
    }
}

NativeFileLock::~NativeFileLock() {
    // Closing the last descriptor of this open file releases the lock, so no explicit unlock is
    // needed.
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool NativeFileLock::matches_path(const fs::path& path) const {
    try {
        // The parents are checked anew on each call, because a folder above may have become a link
        // since the lock was taken.
        if (!bounded_lock_path(path) || !ordinary_parent(path) || descriptor_ < 0) return false;
        posix_files::require_private_acl(descriptor_);
        struct stat held{};
        struct stat named{};
        // Comparing the nodes catches a fresh file put in the old one's place: both may be empty
        // and private, yet another worker could lock the new one.
        return ::fstat(descriptor_, &held) == 0 && ::lstat(path_utf8(path).c_str(), &named) == 0 &&
               private_lock(held) && private_lock(named) && posix_files::same_node(held, named);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zarnu
