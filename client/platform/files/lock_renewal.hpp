#pragma once

// Lock files hold nothing but their lock, so one that a user's tools left in
// another form (`chmod -R`, a second hard link, an access entry, content, a
// folder or link in its place) is the user's to get back: it is made private
// again, or replaced by a fresh one, unless a running worker holds it. The
// lock classes themselves keep refusing every such file; only the operations
// that own a data folder (install, repair, uninstall) renew its lock files
// before they lock them.

#include <filesystem>

namespace zarnu {

enum class LockRenewal {
    kept,     // in the lock-file form already, or nothing there
    renewed,  // made private again, emptied, or removed for the lock to make anew
    held,     // someone holds a lock on it: left as it is
};

// Puts the lock file at `path` back into the lock-file form: a regular file
// with one link, owned by this user, mode 0600, no access entry for anyone
// else, and empty when `empty`. Whatever other than a file stands there is
// removed (a link itself, never what it points to); a file of this user's
// gets its mode back, is emptied, or, with more links, another owner or an
// access entry, is removed while locked, so that no worker can take it
// meanwhile. A file that cannot even be opened is removed. Failures to change
// anything are left for the lock to report with its sentence.
LockRenewal renew_lock_file(const std::filesystem::path& path, bool empty);

}  // namespace zarnu
