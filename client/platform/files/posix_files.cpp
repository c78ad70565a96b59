/*
 * Judges and creates private files and folders through open descriptors, so that a check and the
 * change after it concern the same node. `private_node` is the test that new and existing nodes
 * end in. `secure_new_private` prepares a fresh node for it, `create_private_folder` does so under
 * a temporary name before the rename, and `private_directory` walks down from the root, calling
 * that for each missing folder. Those report trouble by throwing, while the flush and reserve
 * helpers return a status that the caller must check.
 */
#include "platform/files/posix_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/manifest_values.hpp"
#include "host/access_list.hpp"
#include "host/device_flush.hpp"
#include "host/file_calls.hpp"
#include "host/space_reservation.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/files/private_breach.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu::posix_files {

namespace fs = std::filesystem;

namespace {

// A private folder's name while it is made: the prefix, a `random_id` and the suffix.
constexpr std::string_view folder_temporary_prefix = ".zarnu-";
// Must equal the length of what `random_id` returns, or `is_folder_temporary` would no longer
// recognise the names made here.
constexpr std::size_t folder_temporary_id_length = 32;
constexpr std::string_view folder_temporary_suffix = ".tmp";

void private_node(int descriptor, bool directory) {
    constexpr const char* private_rule = "macOS private storage must be ordinary, owned and accessible only to this user";
    struct stat status{};
    if (::fstat(descriptor, &status) != 0) {
        throw Error("permissions", private_rule + unreachable_breach(descriptor_name(descriptor), errno));
    }
    bool ok = status.st_uid == ::geteuid();
    // Compares the whole mode, type and special bits included, so a folder with 02700 or 01700
    // fails just as 0755 does.
    if (ok && directory) ok = status.st_mode == (S_IFDIR | 0700);
    // The mask covers group, other and special bits but leaves the owner's free: 0600 and 0400
    // pass, 0640 and 04600 fail. A second link would give the file another name outside the
    // checked folder.
    if (ok && !directory) ok = S_ISREG(status.st_mode) && (status.st_mode & 07077) == 0 && status.st_nlink == 1;
    if (!ok) {
        const fs::path name = descriptor_name(descriptor);
        const std::string breach =
            private_breach(name, status, directory ? PrivateNode::folder : PrivateNode::file);
        throw Error("permissions", private_rule + (breach.empty() ? ": " + path_utf8(name) : breach));
    }
    // Mode bits alone do not show what an access list grants, so a node with the right mode can
    // still fail here.
    require_private_acl(descriptor);
}

// Removes an empty folder made here under a temporary name unless dismissed;
// a folder that gained entries stays, since the removal refuses it.
class TemporaryFolderGuard {
public:
    // Borrows the parent descriptor, which must stay open for as long as the guard lives.
    TemporaryFolderGuard(int parent, std::string name) : parent_(parent), name_(std::move(name)) {}
    ~TemporaryFolderGuard() {
        // The result is dropped because a destructor may run while an error is already on its way.
        // An empty name means dismissed.
        if (!name_.empty()) host::file_calls().remove_directory(parent_, name_.c_str());
    }
    TemporaryFolderGuard(const TemporaryFolderGuard&) = delete;
    TemporaryFolderGuard& operator=(const TemporaryFolderGuard&) = delete;
    void dismiss() { name_.clear(); }

private:
    int parent_;
    std::string name_;
};

}  // namespace

int sync(int descriptor) {
    int result;
    do {
        result = host::flush_to_device(descriptor);
    } while (result != 0 && errno == EINTR);
    return result;
}

int sync_volume(int descriptor) {
    int result;
    do {
        result = host::flush_volume_to_device(descriptor);
    } while (result != 0 && errno == EINTR);
    return result;
}

int reserve(int descriptor, std::uint64_t length) {
    // The resize below takes a signed offset, and a larger length would turn negative in the cast.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
    if (length == 0) return 0;
    struct stat status{};
    if (::fstat(descriptor, &status) != 0) return errno;
    if (!S_ISREG(status.st_mode) || status.st_size < 0 || status.st_blocks < 0) return EINVAL;
    // 2^55 blocks of 512 bytes are 2^64 bytes, one more than the product below can hold.
    if (static_cast<std::uint64_t>(status.st_blocks) >= (std::uint64_t{1} << 55)) return EOVERFLOW;
    std::uint64_t allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
    // Space is requested only when the blocks on disk fall short. With 8 blocks, or 4096 bytes, a
    // length of 3000 goes straight to the resize, while 5000 reserves first.
    if (length > allocated) {
        int reserved;
        do {
            reserved = host::reserve_file_space(descriptor, length);
        } while (reserved != 0 && errno == EINTR);
        // Returning before the resize keeps a file from claiming a size whose blocks were not
        // reserved.
        if (reserved != 0) return errno;
    }
    int resized;
    do {
        // Sets the size in both directions, so a file longer than `length` loses its tail.
        resized = host::file_calls().resize(descriptor, static_cast<off_t>(length));
    } while (resized != 0 && errno == EINTR);
    return resized == 0 ? 0 : errno;
}

void secure_new_private(int descriptor, bool directory) {
    struct stat status{};
    // Tested before anything is changed, so a node that is not a fresh one of this user's keeps
    // its list and mode. For a file, fresh also means empty and with one link.
    bool fresh = ::fstat(descriptor, &status) == 0 && status.st_uid == ::geteuid();
    if (fresh && directory) fresh = S_ISDIR(status.st_mode);
    if (fresh && !directory) fresh = S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_size == 0;
    require(fresh, "permissions", "New macOS private storage ownership changed");
    // The list goes first: with one still in place, a mode change may only rewrite its mask entry
    // instead of the plain group bits.
    bool secured = host::clear_access_list(descriptor) == 0 &&
                   host::file_calls().set_mode(descriptor, directory ? 0700 : 0600) == 0;
    require(secured, "permissions", "Cannot make new macOS storage private");
    // Reads the node back rather than relying on the two calls, as a file system may accept a mode
    // without applying it.
    private_node(descriptor, directory);
}

DescriptorHolder create_private_folder(int parent, const std::string& name, const char* code, const char* message,
                                       const std::string& where) {
    const std::string temporary =
        std::string(folder_temporary_prefix) + random_id() + std::string(folder_temporary_suffix);
    if (host::file_calls().make_directory(parent, temporary.c_str(), 0700) != 0) {
        // Saved at once, since building the message may make calls that overwrite errno.
        const int error = errno;
        // Where the folder was to go and why it could not, for the user to act on.
        if (!where.empty()) {
            throw Error(code, std::string(message) + " " + where + " (error " + std::to_string(error) + ", " +
                                  std::strerror(error) + "); make sure its folder is yours and writable, then try again");
        }
        throw Error(code, message);
    }
    // Set up only after the folder exists, so it never removes one that was not made here. It is
    // declared before the holder and so destroyed after it: on failure the folder is closed first,
    // then removed.
    TemporaryFolderGuard guard(parent, temporary);
    DescriptorHolder folder(::openat(parent, temporary.c_str(), walk_flags));
    require(folder.valid(), code, message);
    secure_new_private(folder.get(), true);
    // The rename must refuse an existing name, because a plain one could replace an empty folder
    // that someone else had just made.
    if (host::file_calls().rename_exclusive(parent, temporary.c_str(), parent, name.c_str()) != 0) {
        require(errno == EEXIST, code, message);
        // The name may belong to a file or a link as well as a folder, so the caller has to open
        // and judge it. The guard removes the temporary folder on the way out.
        return DescriptorHolder();
    }
    // The temporary name no longer exists after the rename, so there is nothing left to remove.
    // The open descriptor still refers to the same folder under its new name.
    guard.dismiss();
    return folder;
}

bool is_folder_temporary(std::string_view name) {
    // 7 + 32 + 4 gives 43 characters. Testing the length first keeps the prefix and suffix from
    // overlapping and the id's position in range.
    const std::size_t length =
        folder_temporary_prefix.size() + folder_temporary_id_length + folder_temporary_suffix.size();
    return name.size() == length && name.starts_with(folder_temporary_prefix) &&
           name.ends_with(folder_temporary_suffix) &&
           is_lower_hex(name.substr(folder_temporary_prefix.size(), folder_temporary_id_length),
                        folder_temporary_id_length);
}

void require_private_acl(int descriptor) {
    switch (host::inspect_access_list(descriptor, ::geteuid())) {
        case host::AccessListVerdict::none:
        case host::AccessListVerdict::owner_only:
            return;
        case host::AccessListVerdict::unreadable:
            throw Error("permissions", "Cannot inspect the macOS private storage ACL");
        case host::AccessListVerdict::over_bound:
            throw Error("permissions", "macOS storage ACL exceeds its bound or is invalid");
        case host::AccessListVerdict::unknown_entry:
            throw Error("permissions", "Unknown macOS private storage ACL rule");
        case host::AccessListVerdict::foreign_grant: {
            // The list is the user's to change, never this system's: one may
            // have been given on purpose.
            const fs::path name = descriptor_name(descriptor);
            throw Error("permissions", "Existing macOS storage grants another identity access; preserve it: " +
                                           path_utf8(name) +
                                           " has an access entry for another user; to make it private again, run "
                                           "setfacl -b " +
                                           shell_word(name) + ", then try again");
        }
    }
    // Each listed verdict returns or throws above, so only a value outside the enum gets here, and
    // it is refused like an unreadable list.
    throw Error("permissions", "Cannot inspect the macOS private storage ACL");
}

void require_private_path(const fs::path& path, bool directory) {
    std::string text = path_utf8(path);
    require(path.has_root_directory() && bounded_path_text(text), "unsafe_path",
            "macOS private storage needs a bounded absolute path");
    // O_NOFOLLOW guards the last component only; links further up are followed here. O_NONBLOCK
    // keeps a FIFO from hanging the open before `private_node` can refuse it.
    DescriptorHolder node(::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (!node.valid()) throw Error("permissions", "Cannot open ordinary macOS private storage" + unreachable_breach(path, errno));
    private_node(node.get(), directory);
    struct stat opened{};
    struct stat named{};
    // The rule was checked on the open node, which helps a caller only if the path still leads to
    // it. Another node swapped in under that name differs in device or inode.
    bool same = ::fstat(node.get(), &opened) == 0 && ::lstat(text.c_str(), &named) == 0 && same_node(opened, named) &&
                (opened.st_mode & S_IFMT) == (named.st_mode & S_IFMT);
    require(same, "permissions", "macOS private storage path changed during inspection");
}

void private_directory(const fs::path& path) {
    const std::string given = path_utf8(path);
    // An empty path would silently mean the working folder; refuse it with the
    // bound check before anything resolves it.
    require(!given.empty() && given.find('\0') == std::string::npos, "unsafe_path",
            "macOS private directory needs a bounded path below a root");
    const fs::path target = resolve_system_links(path);

    std::vector<std::string> components;
    for (const fs::path& component : target.relative_path()) {
        if (!component.empty()) components.push_back(component.native());
    }
    // Rebuilt without empty components, so /a/b/ becomes /a/b. With a trailing slash the final
    // `lstat` would follow a link in the last place instead of showing it.
    fs::path clean = target.root_path();
    for (const std::string& component : components) clean /= component;
    const std::string target_text = path_utf8(clean);
    // No components means the root itself, which must never be tightened to 0700.
    require(!components.empty() && target_text.size() <= path_text_bound, "unsafe_path",
            "macOS private directory needs a bounded path below a root");
    // Tests the path as the caller gave it, whatever resolving made of it: past a link, a/../b
    // need not be the b beside a.
    for (const fs::path& component : path) {
        require(component != "..", "unsafe_path", "macOS private directory cannot traverse parents");
    }

    DescriptorHolder parent(::open(path_utf8(target.root_path()).c_str(), walk_flags));
    require(parent.valid(), "unsafe_path", "Cannot anchor macOS directory ancestry");

    for (std::size_t index = 0; index < components.size(); ++index) {
        require(index < ancestry_bound, "size_limit", "macOS directory ancestry exceeds its bound");
        const char* name = components[index].c_str();
        DescriptorHolder child(::openat(parent.get(), name, walk_flags));
        bool created = false;
        // Only a missing name is created. A link or a file in that place gives another error and
        // is reported below, left as it is.
        if (!child.valid() && errno == ENOENT) {
            fs::path where = target.root_path();
            for (std::size_t at = 0; at <= index; ++at) where /= components[at];
            child = create_private_folder(parent.get(), components[index], "permissions",
                                          "Cannot reserve a new macOS private directory", path_utf8(where));
            created = child.valid();
            // Made by someone else meanwhile: taken like any existing folder.
            if (!created) child.reset(::openat(parent.get(), name, walk_flags));
        }
        if (!child.valid()) {
            const int error = errno;
            fs::path where = target.root_path();
            for (std::size_t at = 0; at <= index; ++at) where /= components[at];
            throw Error("unsafe_path", "macOS directory ancestry is missing or linked" + ancestry_breach(where, error));
        }

        // The name is looked up again in the same parent, so a folder moved away or replaced after
        // its open is noticed before anything is changed in it.
        struct stat opened{};
        struct stat named{};
        bool same = ::fstat(child.get(), &opened) == 0 &&
                    ::fstatat(parent.get(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(opened.st_mode) &&
                    S_ISDIR(named.st_mode) && same_node(opened, named);
        require(same, "unsafe_path", "macOS directory ancestry changed");

        if (created) {
            // A new folder's name is stored in its parent, so the parent is what must reach the
            // device. Flushing before going deeper means a crash cannot keep a child's data while
            // losing the entry that leads to it.
            require(sync(parent.get()) == 0, "file_sync", "Cannot synchronize new macOS directory ownership");
        }
        // Only the last folder has to be private. Existing ones above it, such as a home's parent
        // with 0755, need only be real folders, and folders created on the way were secured when
        // they were made.
        if (index + 1 == components.size()) {
            // The user's own folder is tightened; a shared folder (marked by the
            // sticky bit, like the system's temporary folders) is never changed
            // and fails the private rule below instead.
            bool tighten = !created && opened.st_uid == ::geteuid() && (opened.st_mode & 07777) != 0700 &&
                           (opened.st_mode & S_ISVTX) == 0;
            // An own folder with 0755 becomes 0700. One with 01777, or one owned by someone else,
            // is left alone and then refused by `private_node`.
            if (tighten) {
                // On Linux a mode change rewrites the mask entry of an access
                // list; judge the list first so a foreign one stays as it was.
                require_private_acl(child.get());
                require(host::file_calls().set_mode(child.get(), 0700) == 0, "permissions",
                        "Cannot restrict macOS directory permissions");
            }
            private_node(child.get(), true);
        }
        // The child becomes the folder for the next round, and after the last round `parent` holds
        // the target itself, which the check below relies on.
        parent = std::move(child);
    }

    struct stat opened{};
    struct stat named{};
    // Each step was checked against its own parent only. Looking up the full path once more shows
    // whether a folder higher up was renamed or replaced during the walk.
    bool same = ::fstat(parent.get(), &opened) == 0 && ::lstat(target_text.c_str(), &named) == 0 &&
                same_node(opened, named);
    require(same, "unsafe_path", "macOS private directory path changed");
}

}  // namespace zarnu::posix_files
