/*
 * Builds one text per place from its volume's identity and its names below that volume's root, so
 * two spellings of a path can be compared as strings. The public key functions both go through
 * `key`, which walks to the deepest existing node, finds the mount holding it, takes the
 * difference of their physical paths and normalises the names. It then repeats both walks and
 * compares them with the first before it joins the text. The first descriptors stay open until
 * then, so their inode numbers cannot be reused by other nodes and pass as the same.
 */
#include "platform/files/macos_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "host/physical_path.hpp"
#include "host/unicode_names.hpp"
#include "host/volume_facts.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu::macos_paths {

namespace fs = std::filesystem;
using posix_files::DescriptorHolder;
using posix_files::same_node;

namespace {

constexpr int component_bound = 256;
// Counts bytes after normalising, since decomposing can make a name longer than the path that
// passed the earlier bound.
constexpr std::size_t names_bound = 16384;

[[noreturn]] void fail(const char* message) { throw Error("unsafe_path", message); }

// How far a walk got: `fd` is the deepest node that exists, `st` its status, and `missing` the
// names below it that do not exist. An empty `missing` means the whole path exists.
struct Walk {
    DescriptorHolder fd;
    fs::path missing;
    struct stat st {};
};

bool accepted_kind(const struct stat& node, bool allow_file) {
    return S_ISDIR(node.st_mode) || (allow_file && S_ISREG(node.st_mode));
}

// Opens the path one component at a time without following any link, so the
// object found is the one every component named at the moment it was opened.
Walk walk(const fs::path& path, bool allow_file) {
    const fs::path resolved = resolve_system_links(path);
    Walk result;
    result.fd.reset(::open("/", posix_files::walk_flags));
    if (!result.fd.valid()) fail("Cannot anchor macOS setup ancestry");
    fs::path growing = resolved.root_path();
    int count = 0;
    for (const fs::path& component : resolved.relative_path()) {
        // The count includes "." components, so 256 pass and the next one fails. A ".." is refused
        // because the walk only goes down from a folder it holds open.
        if (++count > component_bound || component == "..") fail("macOS setup ancestry exceeds its bound");
        if (component.empty() || component == ".") continue;
        growing /= component;
        // Below the first missing name nothing is opened any more. For /a/b/c without b, `fd`
        // stays on /a and `missing` becomes b/c.
        if (!result.missing.empty()) {
            result.missing /= component;
            continue;
        }
        // Only the full path may be a file, and only when the caller allows it. A trailing slash
        // leaves an empty component in `resolved`, so the comparison fails and the node must be a
        // folder.
        const bool last = allow_file && growing == resolved;
        // O_NONBLOCK keeps a FIFO in the last place from hanging the open; the kind check below
        // then refuses it.
        int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        if (!last) flags |= O_DIRECTORY;
        DescriptorHolder next(::openat(result.fd.get(), component.c_str(), flags));
        // Only ENOENT counts as missing. A link, a file used as a folder or a denied folder gives
        // another error and fails below, rather than getting a key as if nothing were there.
        if (!next.valid() && errno == ENOENT) {
            result.missing = component;
            continue;
        }
        struct stat opened {};
        struct stat named {};
        const bool accepted =
            next.valid() && ::fstat(next.get(), &opened) == 0 &&
            ::fstatat(result.fd.get(), component.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ((S_ISDIR(opened.st_mode) && S_ISDIR(named.st_mode)) ||
             (last && S_ISREG(opened.st_mode) && S_ISREG(named.st_mode))) &&
            same_node(opened, named);
        if (!accepted) fail("macOS setup ancestry is linked, unavailable or changed");
        // The next open starts from this descriptor, so renaming a folder higher up cannot lead
        // the walk elsewhere.
        result.fd = std::move(next);
    }
    if (::fstat(result.fd.get(), &result.st) != 0 || !accepted_kind(result.st, allow_file))
        fail("Cannot identify the existing macOS setup ancestor");
    return result;
}

fs::path physical(int descriptor) {
    std::optional<std::string> text = host::physical_path(descriptor);
    if (!text) fail("Cannot resolve the physical macOS setup path");
    fs::path path(*text);
    // `key` subtracts two of these paths as plain text, which gives a true result only when both
    // are absolute and normal.
    if (!path.has_root_directory() || path != path.lexically_normal())
        fail("macOS setup ancestry has no stable physical path");
    return path;
}

host::VolumeAttributes attributes(int descriptor) {
    host::VolumeAttributes read;
    bool known = host::volume_attributes(descriptor, read) == 0 && read.case_reported;
    bool named = false;
    // A UUID of zero bytes counts as unknown, because volumes without an identity would otherwise
    // share one key prefix.
    for (std::uint8_t byte : read.uuid) named = named || byte != 0;
    if (!known || !named) fail("Cannot identify the macOS setup volume and its case behavior");
    return read;
}

std::string name_key(const std::string& text, bool case_sensitive) {
    std::string names;
    switch (host::decomposed_name(text, !case_sensitive, names)) {
    case host::NameForm::normalized: break;
    case host::NameForm::invalid_utf8: fail("macOS setup names must be valid UTF-8");
    case host::NameForm::failed: fail("Cannot normalize macOS setup names");
    }
    if (names.size() > names_bound) fail("Normalized macOS setup names exceed their bound");
    // Keeps the text before the first NUL; without one, `find` gives npos and the whole text
    // stays.
    return names.substr(0, names.find('\0'));
}

host::VolumeStatus volume_status(int descriptor) {
    host::VolumeStatus status;
    if (host::volume_status(descriptor, status) != 0 || !status.local)
        fail("macOS setup control storage requires a local APFS volume");
    return status;
}

bool is_absolute_normal(const fs::path& path) {
    return path.has_root_directory() && path == path.lexically_normal();
}

std::string key(const fs::path& path, bool allow_file) {
    const std::string& text = path.native();
    if (text.empty() || !posix_files::bounded_path_text(text))
        fail("macOS setup needs a bounded ordinary destination");
    const fs::path normal = fs::absolute(path).lexically_normal();
    // Checked a second time because making a relative path absolute puts the working folder in
    // front of it.
    if (normal.native().size() > posix_files::path_text_bound) fail("macOS setup needs a bounded absolute destination");

    Walk target = walk(normal, allow_file);
    const host::VolumeStatus volume = volume_status(target.fd.get());
    const fs::path mount_path(volume.mount_point);
    const fs::path mount_root(volume.mount_root);
    // A bind mount or a subvolume shows only part of its file system; names
    // start from the file system's own root so that every mount of a folder
    // gives it one key.
    if (!is_absolute_normal(mount_path) || !is_absolute_normal(mount_root)) fail("Unknown macOS volume mount path");

    Walk mount = walk(mount_path, false);
    host::VolumeStatus mount_volume;
    // The mount path is only text, and something else may be mounted there by now. Device and
    // volume identity must both agree with the target before their paths are compared.
    if (!mount.missing.empty() || mount.st.st_dev != target.st.st_dev ||
        host::volume_status(mount.fd.get(), mount_volume) != 0 || mount_volume.identity != volume.identity)
        fail("macOS setup volume changed during inspection");

    const fs::path target_physical = physical(target.fd.get());
    const fs::path mount_physical = physical(mount.fd.get());
    // With the mount at /mnt/d, the target /mnt/d/a/b gives a/b, the mount itself gives ".", and
    // /mnt/x gives ../x, which is refused.
    fs::path relative = target_physical.lexically_relative(mount_physical);
    if (relative.empty() || *relative.begin() == "..") fail("macOS setup path escaped its mounted volume");
    if (relative == ".") relative.clear();
    if (!target.missing.empty()) relative /= target.missing;
    fs::path names_path = mount_root.relative_path();
    // Appending an empty path would leave a trailing slash, and the same folder would get a second
    // key. A mount root of /sub with a/b below it gives sub/a/b.
    if (!relative.empty()) names_path /= relative;

    const host::VolumeAttributes volume_attributes = attributes(mount.fd.get());
    const std::string names = name_key(names_path.native(), volume_attributes.case_sensitive);

    // Everything derived so far holds only if nothing moved meanwhile. A missing folder that was
    // created since the first walk shows as a shorter `missing` and fails too.
    Walk target_again = walk(normal, allow_file);
    Walk mount_again = walk(mount_path, false);
    const host::VolumeAttributes attributes_again = attributes(mount.fd.get());
    const bool same_kind =
        (S_ISDIR(target.st.st_mode) && S_ISDIR(target_again.st.st_mode)) ||
        (allow_file && S_ISREG(target.st.st_mode) && S_ISREG(target_again.st.st_mode));
    if (!same_kind || !same_node(target.st, target_again.st) || target.missing != target_again.missing ||
        !S_ISDIR(mount.st.st_mode) || !S_ISDIR(mount_again.st.st_mode) || !same_node(mount.st, mount_again.st) ||
        !mount_again.missing.empty() || physical(target_again.fd.get()) != target_physical ||
        physical(mount_again.fd.get()) != mount_physical || attributes_again.uuid != volume_attributes.uuid ||
        attributes_again.case_sensitive != volume_attributes.case_sensitive)
        fail("macOS setup ancestry or volume changed during inspection");

    // The case mark is part of the key, as names are normalised differently for each kind of
    // volume. The volume's root ends at "/s" or "/i" with no slash after it, which lets
    // `key_at_or_below` treat it like any other folder.
    std::string result = "macos-apfs-v1/" + hex(std::span<const std::uint8_t>(volume_attributes.uuid)) +
                         (volume_attributes.case_sensitive ? "/s" : "/i");
    if (!names.empty()) result += "/" + names;
    return result;
}

}  // namespace

std::string directory_key(const fs::path& path) { return key(path, false); }

std::string path_key(const fs::path& path) { return key(path, true); }

bool key_at_or_below(std::string_view place_key, std::string_view folder_key) {
    // The slash test keeps siblings apart: a key ending in /data is a prefix of one ending in
    // /database, but the next character is "b". The size test comes first so that this index is in
    // range.
    return place_key == folder_key || (place_key.size() > folder_key.size() && place_key.starts_with(folder_key) &&
                                       place_key[folder_key.size()] == '/');
}

}  // namespace zarnu::macos_paths
