/*
 * Takes an advisory flock on a private lock file and ties it to one open descriptor. The
 * constructor prepares the folder, creates or opens the file, checks what it opened and only then
 * locks it, so a file that fails a check is never locked. The destructor gives the lock up by
 * closing the descriptor, and matches_path tells a holder whether the name still leads to the
 * locked file.
 */
#include "platform/files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

FileLock::FileLock(const fs::path& path, bool wait, LockMode mode) {
    posix_files::private_directory(fs::absolute(path).parent_path());
    const std::string text = path_utf8(path);

    // Creation and reuse race safely: a second creator sees EEXIST and opens
    // the file the first one made.
    DescriptorHolder file(host::file_calls().create(AT_FDCWD, text.c_str(),
                                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid()) {
        posix_files::secure_new_private(file.get(), false);
    } else if (errno == EEXIST) {
        // The holder is empty here, so reset closes nothing and the errno of a failed open
        // survives for the message below.
        file.reset(::open(text.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!file.valid()) throw Error("lock_failed", "Cannot open operation lock" + unreachable_breach(path, errno));

    struct stat status{};
    if (::fstat(file.get(), &status) != 0) {
        throw Error("lock_failed", "Operation lock must be an ordinary private owned file" +
                                       unreachable_breach(path, errno));
    }
    const std::string breach = private_breach(path, status, PrivateNode::lock);
    require(breach.empty(), "lock_failed", "Operation lock must be an ordinary private owned file" + breach);
    posix_files::require_private_acl(file.get());

    int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    require(::flock(file.get(), operation) == 0, "busy", "Another Zarnu operation is using this state");
    // Handed over last: until here a throw closes the descriptor through the local holder, since
    // the destructor does not run when a constructor throws.
    descriptor_ = file.release();
}

FileLock::~FileLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

// Forgets the number without closing it, so neither the destructor nor a later move assignment can
// release the lock.
void FileLock::retain_until_process_exit() { descriptor_ = -1; }

bool FileLock::matches_path(const fs::path& path) const {
    if (descriptor_ < 0) return false;
    try {
        posix_files::require_private_acl(descriptor_);
        posix_files::require_private_path(fs::absolute(path), false);
    } catch (const std::exception&) {
        return false;
    }
    // A lock file deleted and made anew under the same name is another node, and the held one then
    // has a link count of 0, so the answer is false.
    struct stat held{};
    struct stat named{};
    return ::fstat(descriptor_, &held) == 0 && ::lstat(path_utf8(path).c_str(), &named) == 0 &&
           S_ISREG(named.st_mode) && named.st_nlink == 1 && held.st_nlink == 1 && posix_files::same_node(held, named);
}

}  // namespace zarnu
