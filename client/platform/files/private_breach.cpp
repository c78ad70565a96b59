/*
 * Turns the status of a node or an error number into the tail of a refusal: what is wrong and what
 * to do next. The functions only build text and leave the refusing to the caller, for whom an
 * empty private_breach means the node passed. Paths inside suggested commands go through
 * shell_word, while the other mentions use the plain path.
 */
#include "platform/files/private_breach.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "host/physical_path.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

std::string kind_name_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return "a folder";
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a pipe";
        case S_IFSOCK: return "a socket";
        case S_IFCHR:
        case S_IFBLK: return "a device";
        default: return "a file";
    }
}

// Masked to twelve bits, the value has at most four octal digits, so 7777 and its terminator fit
// the buffer; mode 040755 gives 0755.
std::string octal(mode_t bits) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(bits & 07777));
    return text;
}

}  // namespace

std::string node_kind(mode_t mode) { return kind_name_of(mode); }

std::string removal_breach(const fs::path& path, int error) {
    const std::string said = " (error " + std::to_string(error) + ", " + std::strerror(error) + "); ";
    switch (error) {
        case EBUSY:
            return said + "another file system is mounted there or it is in use; unmount it (umount " +
                   shell_word(path) + ") or close what uses it, then try again";
        case EROFS:
            return said + "it lies on a read-only file system; make that writable or remove the entry as an "
                          "administrator, then try again";
        case EPERM:
            return said + "it is immutable or append-only; clear that as an administrator (chattr -ia " +
                   shell_word(path) + "), then try again";
        case EACCES:
            return said + "its folder is not writable to you; make the folder yours and writable, then try again";
        default:
            return said + "remove it yourself, then try again";
    }
}

std::string shell_word(const fs::path& path) {
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : path_utf8(path)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string private_breach(const fs::path& path, const struct stat& status, PrivateNode node) {
    const std::string name = path_utf8(path);
    const bool folder = node == PrivateNode::folder;
    const bool right_kind = folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    // A lock file holds nothing: whoever removes it loses nothing, and the
    // next run makes it anew.
    const bool lock = node == PrivateNode::lock || node == PrivateNode::empty_lock;
    const std::string then = lock ? " (a new one is made)" : "";
    // The kind is checked first because the link count, mode and size rules below assume a node of
    // the right type.
    if (!right_kind) {
        return ": " + name + " is " + kind_name_of(status.st_mode) + ", not " + (folder ? "a folder" : "a file") +
               "; move it away or remove it" + then + ", then try again";
    }
    if (status.st_uid != ::geteuid()) {
        return ": " + name + " belongs to user " + std::to_string(status.st_uid) +
               ", not to you; remove it as that user or as an administrator, then try again";
    }
    // Folders are exempt because many file systems count each subfolder's own link to its parent.
    if (!folder && status.st_nlink != 1) {
        return ": " + name + " has " + std::to_string(status.st_nlink) +
               " hard links; remove its other names, or remove it" + then + ", then try again";
    }
    const mode_t wanted = folder ? 0700 : 0600;
    // A plain file may have any owner bits, so 0400 and 0700 pass while 0640 fails on its group
    // bit; the other nodes must match exactly, so a lock with 0400 fails.
    const bool mode_ok = node == PrivateNode::file ? (status.st_mode & 07077) == 0 : (status.st_mode & 07777) == wanted;
    if (!mode_ok) {
        // Octal gives 0600, and dropping its first digit leaves 600 for the command.
        return ": " + name + " has mode " + octal(status.st_mode) + "; run chmod " + octal(wanted).substr(1) + " " +
               shell_word(path) + ", then try again";
    }
    if (node == PrivateNode::empty_lock && status.st_size != 0) {
        return ": " + name + " is not empty; remove it" + then + ", then try again";
    }
    return "";
}

std::string unreachable_breach(const fs::path& path, int error) {
    return ": " + path_utf8(path) + " cannot be opened (error " + std::to_string(error) + ", " + std::strerror(error) +
           "); remove what stands there or make its folder yours and accessible to you, then try again";
}

std::string ancestry_breach(const fs::path& path, int error) {
    // An open that refuses links and demands a folder may report a link with either error, so one
    // sentence covers both cases.
    if (error != ELOOP && error != ENOTDIR) return unreachable_breach(path, error);
    return ": " + path_utf8(path) + " is a symbolic link or no folder (error " + std::to_string(error) + ", " +
           std::strerror(error) + "); move it away or remove it, then try again";
}

fs::path descriptor_name(int descriptor) {
    const std::optional<std::string> text = host::physical_path(descriptor);
    return text ? path_from_utf8(*text) : fs::path("an open file");
}

}  // namespace zarnu
