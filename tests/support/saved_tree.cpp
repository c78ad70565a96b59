/*
 * Copies small file trees node by node, compares them by a text of their metadata, and puts them
 * back in place. `save` joins the fingerprints of its entries into one key, and only a key it has
 * not met gets a numbered folder in the store, filled through `copy_node`. `restore` clears each
 * entry and moves its copy back, falling back to `copy_node` when the store is on another volume.
 * Paths are inspected with `lstat`, so a symbolic link is handled as a node of its own. Failures
 * are thrown as exceptions with the text of `errno`.
 */
#include "saved_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace zarnu::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::runtime_error("cannot " + what + " " + path.string() + ": " + std::strerror(errno));
}

// For calls that return 0 on success. Calls that return a descriptor or a length test their result
// themselves.
void check(int result, const std::string& what, const fs::path& path) {
    if (result != 0) fail(what, path);
}

// Hard links already copied in one save, by the node they name.
using CopiedNodes = std::map<std::pair<dev_t, ino_t>, fs::path>;

std::vector<std::string> names_in(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) fail("list", folder);
    std::vector<std::string> names;
    // The listing comes in the order of the file system, so a caller that needs a stable order
    // must sort it. It is read whole and closed before any recursion, so a deep tree does not hold
    // one open descriptor per level.
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

// A node the caller cannot read or search is opened up for the copy and
// given its mode back after, as an owner may.
class OpenedUp {
public:
    OpenedUp(const fs::path& path, const struct stat& status, mode_t needed) : path_(path), mode_(status.st_mode & 07777) {
        // Root passes permission checks anyway, so its nodes stay untouched. For another user, a
        // file of mode 0200 that needs 0400 is 0600 until the destructor sets 0200 again.
        if ((mode_ & needed) == needed || ::geteuid() == 0) return;
        check(::chmod(path.c_str(), mode_ | needed), "open up", path);
        changed_ = true;
    }
    ~OpenedUp() {
        if (changed_) ::chmod(path_.c_str(), mode_);
    }
    OpenedUp(const OpenedUp&) = delete;
    OpenedUp& operator=(const OpenedUp&) = delete;

private:
    fs::path path_;
    mode_t mode_;
    bool changed_ = false;
};

void copy_attributes(const fs::path& from, const fs::path& to) {
    // A size of 0 asks only for the length needed. A list or value whose length differs at the
    // second call counts as a failure, so no partial result is copied.
    const ssize_t size = ::llistxattr(from.c_str(), nullptr, 0);
    if (size < 0) fail("list the attributes of", from);
    std::string names(static_cast<std::size_t>(size), '\0');
    if (::llistxattr(from.c_str(), names.data(), names.size()) != size) fail("list the attributes of", from);
    // The list is a run of names, each ended by a zero byte. For "user.a" and "user.b" it is 14
    // bytes long: `at` goes 0, 7, 14 and the loop ends. An empty list skips the loop.
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        const ssize_t length = ::lgetxattr(from.c_str(), name, nullptr, 0);
        if (length < 0) fail(std::string("read attribute ") + name + " of", from);
        std::string value(static_cast<std::size_t>(length), '\0');
        if (::lgetxattr(from.c_str(), name, value.data(), value.size()) != length)
            fail(std::string("read attribute ") + name + " of", from);
        check(::lsetxattr(to.c_str(), name, value.data(), value.size(), 0), std::string("set attribute ") + name + " on",
              to);
    }
}

// Owner first (a change of owner clears set-id bits), then the mode, then
// the attributes (an access list sets the group bits to its mask), then the
// times, which every earlier step would change.
void copy_metadata(const fs::path& from, const fs::path& to, const struct stat& status) {
    check(::lchown(to.c_str(), status.st_uid, status.st_gid), "keep the owner of", to);
    // `chmod` follows a symbolic link and would change the target instead, so a link keeps only
    // its owner and times.
    if (!S_ISLNK(status.st_mode)) {
        check(::chmod(to.c_str(), status.st_mode & 07777), "keep the mode of", to);
        copy_attributes(from, to);
    }
    // The status was taken before the source was read, so the access time set here is the one from
    // before the copy.
    const timespec times[2] = {status.st_atim, status.st_mtim};
    check(::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW), "keep the times of", to);
}

void copy_bytes(const fs::path& from, const fs::path& to, const struct stat& status) {
    const OpenedUp readable(from, status, S_IRUSR);
    const int source = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) fail("open", from);
    // O_EXCL makes an existing target an error instead of overwriting it. The file stays private
    // at 0600 until `copy_metadata` gives it its final mode.
    const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0) {
        ::close(source);
        fail("create", to);
    }
    // The kernel copies without a trip through this process where it can.
    ssize_t got = 0;
    // Null offsets make the kernel advance both file positions. If it refuses, at once or midway,
    // the read loop below goes on from exactly where it stopped; a result of 0 means the end of
    // the source.
    while ((got = ::copy_file_range(source, nullptr, target, nullptr, 1 << 30, 0)) > 0) {
    }
    if (got == 0) {
        ::close(source);
        if (::close(target) != 0) fail("copy", from);
        return;
    }
    char buffer[1 << 16];
    while ((got = ::read(source, buffer, sizeof buffer)) > 0) {
        // `write` may take less than it was given. With 65536 bytes read and 40000 written, the
        // next turn offers the remaining 25536.
        for (ssize_t written = 0; written < got;) {
            const ssize_t now = ::write(target, buffer + written, static_cast<std::size_t>(got - written));
            if (now < 0) {
                ::close(source);
                ::close(target);
                fail("write", to);
            }
            written += now;
        }
    }
    ::close(source);
    // A delayed write error may show up only at `close`, so its result counts as part of the copy.
    if (got < 0 || ::close(target) != 0) fail("copy", from);
}

void copy_node(const fs::path& from, const fs::path& to, CopiedNodes& copied) {
    struct stat status{};
    check(::lstat(from.c_str(), &status), "inspect", from);
    if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
        // The first name of a node is recorded and copied; a later name becomes a hard link to
        // that copy and already shares its metadata. A file whose other names lie outside the
        // saved entries becomes an ordinary separate copy.
        const auto [known, first] = copied.try_emplace({status.st_dev, status.st_ino}, to);
        if (!first) {
            check(::link(known->second.c_str(), to.c_str()), "link", to);
            return;
        }
    }
    if (S_ISDIR(status.st_mode)) {
        // The new folder starts at 0700 so that children can be created even when the source is
        // read-only. Its real mode and times are set after the recursion, since adding children
        // changes the modification time.
        check(::mkdir(to.c_str(), 0700), "create", to);
        const OpenedUp searchable(from, status, S_IRUSR | S_IXUSR);
        for (const std::string& name : names_in(from)) copy_node(from / name, to / name, copied);
    } else if (S_ISLNK(status.st_mode)) {
        std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
        // `readlink` adds no zero byte, so the text is cut to the returned length. The target is
        // copied as written, relative or dangling alike.
        const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
        if (length < 0) fail("read the link", from);
        target.resize(static_cast<std::size_t>(length));
        check(::symlink(target.c_str(), to.c_str()), "link", to);
    } else if (S_ISREG(status.st_mode)) {
        copy_bytes(from, to, status);
    } else {
        // Pipes, sockets and devices are recreated from their type bits and never opened. The
        // device number matters only for device nodes, which ordinarily need privilege to make.
        check(::mknod(to.c_str(), (status.st_mode & S_IFMT) | 0600, status.st_rdev), "make", to);
    }
    copy_metadata(from, to, status);
}

// A dangling symbolic link exists here. ENOTDIR means that a parent is no folder, so nothing can
// be at the path.
bool exists_unfollowed(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) fail("inspect", path);
    return false;
}

// Removes the entry at `path` and everything below it, whatever its modes
// say; a missing entry is no error.
void remove_exactly(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        fail("inspect", path);
    }
    if (!S_ISDIR(status.st_mode)) {
        check(::unlink(path.c_str()), "remove", path);
        return;
    }
    // Listing a folder and unlinking its children takes read, write and search permission, so a
    // 0500 folder becomes 0700 first.
    if (::geteuid() != 0 && (status.st_mode & S_IRWXU) != S_IRWXU)
        check(::chmod(path.c_str(), status.st_mode | S_IRWXU), "open up", path);
    // Children go first because `rmdir` accepts only an empty folder. A link to a folder was
    // unlinked above, so its target's contents stay.
    for (const std::string& name : names_in(path)) remove_exactly(path / name);
    check(::rmdir(path.c_str()), "remove", path);
}

}  // namespace

std::string fingerprint(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "-";
        fail("inspect", path);
    }
    std::string text = path.filename().string() + " " + std::to_string(status.st_mode) + " " +
                       std::to_string(status.st_ino) + " " + std::to_string(status.st_uid) + ":" +
                       std::to_string(status.st_gid) + " " + std::to_string(status.st_nlink) + " " +
                       std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                       std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
                       std::to_string(status.st_ctim.tv_nsec) + "\n";
    if (!S_ISDIR(status.st_mode)) return text;
    const OpenedUp searchable(path, status, S_IRUSR | S_IXUSR);
    std::vector<std::string> names = names_in(path);
    // Directory order is not fixed, so without sorting the same tree could give two different
    // texts.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) text += fingerprint(path / name);
    // The closing "end" keeps nesting apart from sequence: a folder `a` holding `b` gives a, b,
    // end, while an empty `a` followed by `b` gives a, end, b.
    return text + "end\n";
}

SavedEntries::SavedEntries(std::vector<fs::path> entries, fs::path store)
    : entries_(std::move(entries)), store_(std::move(store)) {}

fs::path SavedEntries::copy_of(std::size_t state, std::size_t entry) const {
    return store_ / std::to_string(state) / std::to_string(entry);
}

std::size_t SavedEntries::save() {
    std::string now;
    for (const fs::path& entry : entries_) now += fingerprint(entry) + "|";
    // The number is the count of states before the insertion: the first state is 0, the next
    // different one 1. A known key keeps its old number and nothing is copied.
    const auto [known, first] = states_.try_emplace(std::move(now), states_.size());
    const std::size_t state = known->second;
    if (!first) return state;
    const fs::path folder = store_ / std::to_string(state);
    // `mkdir` makes one level only, so the store folder must exist beforehand.
    check(::mkdir(folder.c_str(), 0700), "create", folder);
    // One map for the whole state keeps links between the saved entries.
    CopiedNodes copied;
    for (std::size_t entry = 0; entry < entries_.size(); ++entry) {
        // A missing entry leaves a gap in the numbered copies, which `restore` takes to mean that
        // the entry did not exist.
        if (exists_unfollowed(entries_[entry])) copy_node(entries_[entry], copy_of(state, entry), copied);
    }
    return state;
}

void SavedEntries::restore(std::size_t state) {
    CopiedNodes copied;
    for (std::size_t entry = 0; entry < entries_.size(); ++entry) {
        // The entry must go first, because a rename cannot replace a folder that still has
        // contents.
        remove_exactly(entries_[entry]);
        const fs::path copy = copy_of(state, entry);
        if (!exists_unfollowed(copy)) continue;
        // A move keeps every node as it was saved; across volumes it is a copy.
        if (::rename(copy.c_str(), entries_[entry].c_str()) == 0) continue;
        if (errno != EXDEV) fail("move back", copy);
        copy_node(copy, entries_[entry], copied);
    }
    // Clears the emptied folder and any copies left by the route across volumes. Restoring the
    // same number again would find no copies and merely remove the entries.
    remove_exactly(store_ / std::to_string(state));
}

}  // namespace zarnu::testing
