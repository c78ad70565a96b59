#include "platform/files/lock_renewal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/access_list.hpp"
#include "host/file_calls.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using posix_files::DescriptorHolder;

namespace {

bool private_access(int descriptor) {
    const host::AccessListVerdict verdict = host::inspect_access_list(descriptor, ::geteuid());
    return verdict == host::AccessListVerdict::none || verdict == host::AccessListVerdict::owner_only;
}

// Removes the name while it still names the file held open, so that a
// swapped-in file is never the one removed.
bool remove_if_same(const std::string& text, int descriptor) {
    struct stat held{};
    struct stat named{};
    if (::fstat(descriptor, &held) != 0 || ::lstat(text.c_str(), &named) != 0 || !posix_files::same_node(held, named))
        return false;
    return host::file_calls().unlink(text.c_str()) == 0;
}

}  // namespace

LockRenewal renew_lock_file(const fs::path& path, bool empty) {
    const std::string text = path_utf8(path);
    struct stat status{};
    if (::lstat(text.c_str(), &status) != 0) return LockRenewal::kept;
    if (!S_ISREG(status.st_mode)) {
        return remove_path_quietly(path) ? LockRenewal::renewed : LockRenewal::kept;
    }
    const bool mine = status.st_uid == ::geteuid();
    DescriptorHolder file(::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    const bool private_list = file.valid() && private_access(file.get());
    const bool in_form = mine && status.st_nlink == 1 && (status.st_mode & 07777) == 0600 &&
                         (!empty || status.st_size == 0) && private_list;
    if (in_form) return LockRenewal::kept;
    if (!file.valid()) {
        // Nobody who may use it can hold what cannot be opened.
        return host::file_calls().unlink(text.c_str()) == 0 ? LockRenewal::renewed : LockRenewal::kept;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return LockRenewal::held;
    // A mode change keeps the file each worker opens; on Linux it also
    // rewrites an access list's mask, so a file with a list is replaced instead.
    if (mine && status.st_nlink == 1 && private_list) {
        bool renewed = false;
        if ((status.st_mode & 07777) != 0600) {
            renewed = host::file_calls().set_mode(file.get(), 0600) == 0;
        }
        if (empty && status.st_size != 0) {
            DescriptorHolder writable(::open(text.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
            renewed = (writable.valid() && host::file_calls().resize(writable.get(), 0) == 0) || renewed;
        }
        return renewed ? LockRenewal::renewed : LockRenewal::kept;
    }
    return remove_if_same(text, file.get()) ? LockRenewal::renewed : LockRenewal::kept;
}

}  // namespace zarnu
