/*
 * Creates private folders, installs a tree or file under an unused name and swaps two folders,
 * without assuming that a path keeps naming the same object. Except for private_directory, which
 * delegates, the operations open the folders involved, record device and inode through the
 * descriptors, and later check that the names still lead to those objects. In the commit and the
 * exchange the caller's verification runs between the recording and that check, and the rename
 * then works relative to the held parents. Changing this order would let something unverified move
 * into place.
 */
#include "platform/files/private_directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "host/exclusive_rename.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using posix_files::ancestry_bound;
using posix_files::bounded_path_text;
using posix_files::DescriptorHolder;
using posix_files::path_text_bound;
using posix_files::same_node;
using posix_files::walk_flags;

namespace {

// Compares whole components, so x/../y is refused while a name such as a..b passes.
bool traverses_parents(const fs::path& path) {
    for (const fs::path& component : path) {
        if (component == "..") return true;
    }
    return false;
}

// For /d/a/ the file name is empty and the parent is /d/a itself, so a caller would open the
// target as its own parent; trimmed to /d/a, the parts are /d and a.
fs::path without_trailing_separator(fs::path path) {
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
}

// The absolute, lexically normal form without a trailing separator, so that
// the last component is the entry's own name.
fs::path normal_absolute(const fs::path& path) {
    return without_trailing_separator(fs::absolute(path).lexically_normal());
}

bool is_root(const fs::path& path) { return path == path.root_path(); }

// The outcomes stay apart so that open_new_directory_ancestry can report a depth overrun as
// size_limit and the rest as unsafe_path.
enum class Walk { opened, root_unopened, too_deep, broken };

// Opens the existing folders from the root down to `folder` without
// following links, at most `bound` below the root; creates nothing. `held` is
// the folder when it opened.
Walk walk_to_folder(const fs::path& folder, std::size_t bound, DescriptorHolder& held) {
    DescriptorHolder current(::open(path_utf8(folder.root_path()).c_str(), walk_flags));
    if (!current.valid()) return Walk::root_unopened;
    std::size_t count = 0;
    for (const fs::path& component : folder.relative_path()) {
        if (component.empty()) continue;
        // With a bound of 2, /a/b opens, while /a/b/c stops here before c is touched; the root
        // itself counts as 0.
        if (++count > bound) return Walk::too_deep;
        // Each name is opened relative to the folder just reached, so replacing an upper folder
        // meanwhile cannot redirect the remaining steps.
        DescriptorHolder next(::openat(current.get(), component.c_str(), walk_flags));
        if (!next.valid()) return Walk::broken;
        current = std::move(next);
    }
    held = std::move(current);
    return Walk::opened;
}

DescriptorHolder open_new_directory_ancestry(const fs::path& target) {
    DescriptorHolder parent;
    Walk walk = walk_to_folder(target.parent_path(), ancestry_bound, parent);
    require(walk != Walk::root_unopened, "unsafe_path", "Cannot open new private directory ancestry");
    require(walk != Walk::too_deep, "size_limit", "New private directory ancestry exceeds its bound");
    require(walk == Walk::opened, "unsafe_path", "New private directory requires ordinary existing parents");
    return parent;
}

// A commit's folders are bounded by the length of their path alone.
constexpr std::size_t commit_depth_bound = path_text_bound;

// A folder reached from the root without links, held open with the status it
// had then.
struct HeldFolder {
    // While this stays open the inode cannot be freed and its number reused, so a later match of
    // device and inode means the same folder.
    DescriptorHolder descriptor;
    struct stat status{};
};

HeldFolder hold_commit_folder(const fs::path& folder) {
    HeldFolder held;
    bool opened = walk_to_folder(folder, commit_depth_bound, held.descriptor) == Walk::opened &&
                  ::fstat(held.descriptor.get(), &held.status) == 0;
    require(opened, "unsafe_path", "Directory commit requires ordinary existing ancestry");
    return held;
}

// Whether the path, walked again from the root without links, still reaches
// the held folder.
bool still_reaches(const fs::path& folder, const HeldFolder& held) {
    DescriptorHolder again;
    struct stat status{};
    return walk_to_folder(folder, commit_depth_bound, again) == Walk::opened && ::fstat(again.get(), &status) == 0 &&
           same_node(status, held.status);
}

// A private folder of the exchange held open with the status it had then.
struct ExchangeHandle {
    fs::path path;
    DescriptorHolder descriptor;
    struct stat status{};
};

ExchangeHandle open_exchange_handle(const fs::path& path) {
    // Called only for its refusals, the joined path being dropped: the open below goes through the
    // whole path at once, unlike walk_to_folder, and would follow a link in a folder above the
    // last component.
    safe_join(path, "exchange-ancestry", true);
    ExchangeHandle handle{path, DescriptorHolder(::open(path_utf8(path).c_str(), walk_flags)), {}};
    // All twelve mode bits count here, so 02700 is refused as well as 0750.
    bool ok = handle.descriptor.valid() && ::fstat(handle.descriptor.get(), &handle.status) == 0 &&
              S_ISDIR(handle.status.st_mode) && handle.status.st_uid == ::geteuid() &&
              (handle.status.st_mode & 07777) == 0700;
    require(ok, "native_install_commit", "Directory exchange requires private owned roots and parents");
    posix_files::require_private_acl(handle.descriptor.get());
    return handle;
}

// Whether the name now shows a private folder with the recorded identity.
bool names_folder(const fs::path& path, const struct stat& recorded) {
    struct stat named{};
    // A link placed at the name fails the folder test even when it points to the right folder,
    // since lstat reports the link itself.
    return ::lstat(path_utf8(path).c_str(), &named) == 0 && S_ISDIR(named.st_mode) && same_node(named, recorded) &&
           named.st_uid == recorded.st_uid && (named.st_mode & 07777) == 0700;
}

}  // namespace

void private_directory(const fs::path& path) { posix_files::private_directory(path); }

void private_directory_new(const fs::path& path) {
    const std::string given = path_utf8(path);
    require(!given.empty() && bounded_path_text(given), "unsafe_path",
            "New private directory requires a bounded path without NUL bytes");
    require(!traverses_parents(path), "unsafe_path", "New private directory cannot traverse parents");
    const fs::path target = without_trailing_separator(resolve_system_links(path));
    require(!is_root(target) && path_utf8(target).size() <= path_text_bound, "unsafe_path",
            "New private directory cannot be a filesystem root or exceed its absolute path bound");

    // Held open so that the new folder is created relative to this parent and the second walk has
    // something to compare with.
    DescriptorHolder parent = open_new_directory_ancestry(target);
    const std::string name = target.filename().native();
    DescriptorHolder child = posix_files::create_private_folder(parent.get(), name, "native_install_commit",
                                                                "Cannot reserve new private staging directory");
    require(child.valid(), "native_install_commit", "Cannot reserve new private staging directory");

    struct stat created{};
    // Only the nine permission bits are compared, so a set-group-ID bit taken over from the
    // parent, as in 02700, does not fail this check.
    require(::fstat(child.get(), &created) == 0 && S_ISDIR(created.st_mode) && created.st_uid == ::geteuid() &&
                (created.st_mode & 0777) == 0700,
            "permissions", "New private staging directory permissions changed");

    // Walk again: the folder must still hang below the same parent reached
    // the same way.
    DescriptorHolder again = open_new_directory_ancestry(target);
    struct stat first{};
    struct stat second{};
    struct stat named{};
    // Two swaps are caught: a replaced parent makes first and second differ, and a replaced child
    // makes named differ from created.
    bool same = ::fstat(parent.get(), &first) == 0 && ::fstat(again.get(), &second) == 0 && same_node(first, second) &&
                ::fstatat(again.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
                named.st_uid == ::geteuid() && (named.st_mode & 0777) == 0700 && same_node(named, created);
    require(same, "native_install_commit", "New private staging directory path changed");
}

void commit_private_path_new(const fs::path& source, const fs::path& destination,
                             const std::function<void()>& verify) {
    require(!source.empty() && !destination.empty(), "unsafe_path", "Directory commit requires distinct bounded paths");
    const fs::path src = without_trailing_separator(resolve_system_links(source));
    const fs::path dst = without_trailing_separator(resolve_system_links(destination));
    const std::string src_text = path_utf8(src);
    const std::string dst_text = path_utf8(dst);
    require(!is_root(src) && !is_root(dst) && src != dst && bounded_path_text(src_text) &&
                bounded_path_text(dst_text),
            "unsafe_path", "Directory commit requires distinct bounded paths");
    // Both parents stay open across the verification and the rename works
    // relative to them, so a folder swapped in meanwhile, a link above all,
    // can never receive the verified tree.
    const HeldFolder source_parent = hold_commit_folder(src.parent_path());
    const HeldFolder destination_parent = hold_commit_folder(dst.parent_path());
    const std::string source_name = src.filename().native();
    const std::string destination_name = dst.filename().native();

    // O_NONBLOCK keeps the open from waiting for a writer if a pipe stands at the name; O_NOFOLLOW
    // makes a link fail.
    DescriptorHolder held(::open(src_text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened{};
    // A regular file needs a link count of 1, because a second name would still reach its content
    // after the move.
    bool private_source = held.valid() && ::fstat(held.get(), &opened) == 0 && opened.st_uid == ::geteuid() &&
                          ((S_ISDIR(opened.st_mode) && (opened.st_mode & 0777) == 0700) ||
                           (S_ISREG(opened.st_mode) && opened.st_nlink == 1 && (opened.st_mode & 0777) == 0600));
    require(private_source, "native_install_commit", "Commit source must be private and owned by this user");
    posix_files::require_private_acl(held.get());

    // Calling an empty function would throw, hence the test. An exception from the verification
    // leaves before the rename, so this function has not moved anything yet.
    if (verify) verify();

    // The verification may have run for long; the name must still designate
    // what was verified, or the commit would install something unverified.
    posix_files::require_private_acl(held.get());
    struct stat named{};
    struct stat held_name{};
    // The name is looked up twice, by its full path and inside the held parent, and both must give
    // the opened node; the rename uses the second route, so the first alone would not cover it.
    bool unchanged = ::lstat(src_text.c_str(), &named) == 0 && (named.st_mode & S_IFMT) == (opened.st_mode & S_IFMT) &&
                     named.st_uid == opened.st_uid && (named.st_mode & 0777) == (opened.st_mode & 0777) &&
                     same_node(named, opened) && (!S_ISREG(named.st_mode) || named.st_nlink == 1) &&
                     still_reaches(src.parent_path(), source_parent) &&
                     ::fstatat(source_parent.descriptor.get(), source_name.c_str(), &held_name,
                               AT_SYMLINK_NOFOLLOW) == 0 &&
                     same_node(held_name, opened);
    require(unchanged, "native_install_commit", "Source identity changed during verification");
    require(still_reaches(dst.parent_path(), destination_parent), "native_install_commit",
            "Destination folder changed during verification");

    // The destination is not looked up beforehand: the rename itself refuses an existing name,
    // which leaves no gap between a check and the move.
    if (host::rename_exclusive(source_parent.descriptor.get(), source_name.c_str(),
                               destination_parent.descriptor.get(), destination_name.c_str()) != 0) {
        throw Error(errno == EEXIST ? "already_installed" : "native_install_commit",
                    "Cannot atomically install without replacing an existing destination");
    }
}

void exchange_private_directories(const fs::path& left, const fs::path& right, const std::function<void()>& verify) {
    require(!left.empty() && !right.empty(), "unsafe_path", "Directory exchange needs distinct bounded paths");
    const fs::path a = normal_absolute(left);
    const fs::path b = normal_absolute(right);
    require(a != b && !is_root(a) && !is_root(b) && bounded_path_text(path_utf8(a)) &&
                bounded_path_text(path_utf8(b)),
            "unsafe_path", "Directory exchange needs distinct bounded paths");

    // Order matters below: 0 and 1 are the folders to swap, 2 and 3 their parents. For siblings, 2
    // and 3 are two descriptors of one folder.
    std::array<ExchangeHandle, 4> handles{open_exchange_handle(a), open_exchange_handle(b),
                                          open_exchange_handle(a.parent_path()),
                                          open_exchange_handle(b.parent_path())};
    ExchangeHandle& left_folder = handles[0];
    ExchangeHandle& right_folder = handles[1];
    // A rename cannot cross file systems, and two different paths can still lead to one folder,
    // which only the inode numbers reveal.
    require(left_folder.status.st_dev == right_folder.status.st_dev &&
                left_folder.status.st_ino != right_folder.status.st_ino,
            "native_install_commit", "Directory exchange requires distinct roots on one volume");

    if (verify) verify();

    // Repeated because the identity check below compares type, owner, mode and inode, but no
    // access list.
    for (const ExchangeHandle& handle : handles) posix_files::require_private_acl(handle.descriptor.get());
    bool unchanged = true;
    for (const ExchangeHandle& handle : handles) unchanged = unchanged && names_folder(handle.path, handle.status);
    require(unchanged, "native_install_commit", "Directory exchange identities changed during verification");

    const std::string left_name = a.filename().native();
    const std::string right_name = b.filename().native();
    require(host::exchange_entries(handles[2].descriptor.get(), left_name.c_str(), handles[3].descriptor.get(),
                                   right_name.c_str()) == 0,
            "native_install_commit", "Cannot atomically exchange native directories");

    // From here on the swap has happened, so an error no longer means that the old state is in
    // place.
    bool flushed = posix_files::sync(handles[2].descriptor.get()) == 0 &&
                   posix_files::sync(handles[3].descriptor.get()) == 0;
    require(flushed, "file_sync", "Cannot synchronize exchanged native directories");

    // The identities must now be crossed: if a was inode 10 and b inode 20, a must show 20 and b
    // 10, while both parents keep theirs.
    bool swapped = names_folder(a, right_folder.status) && names_folder(b, left_folder.status) &&
                   names_folder(handles[2].path, handles[2].status) && names_folder(handles[3].path, handles[3].status);
    require(swapped, "native_install_commit",
            "Native directory exchange committed with changed ownership; recover its recorded identities");
}

}  // namespace zarnu
