/*
 * Both readers go through bounded_read and the four writers through atomic_file, differing only in
 * the flags they pass. A read takes the size from the open descriptor and then demands exactly
 * that many bytes. A write fills a temporary beside the target, flushes it if durable, moves it to
 * the final name by rename or hard link, and flushes the folder last. The removal functions at the
 * end clear temporaries left by interrupted writes, or single entries, and flush the folder as
 * well.
 */
#include "platform/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/manifest_values.hpp"
#include "host/file_calls.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/files/private_breach.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using posix_files::DescriptorHolder;

namespace {

// Bounds one read call, not the file: 150000 bytes are asked for as 65536, 65536 and 18928 when
// each call is filled.
constexpr std::size_t read_chunk = 65536;

// Works on one descriptor throughout, so the type, the size and the bytes belong to the same file
// even if the name is changed meanwhile. The limit also bounds the memory taken, as the string is
// allocated only after the size check.
std::string bounded_read(const fs::path& path, std::uint64_t limit, bool tail, std::uint64_t* size_out) {
    const std::string text = path_utf8(path);
    // O_NONBLOCK keeps a FIFO from blocking the open; the type check refuses it.
    DescriptorHolder file(::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // With O_NOFOLLOW, a link as the last component fails with ELOOP, which is reported as an
    // unsafe path rather than a read failure.
    if (!file.valid()) throw Error(errno == ELOOP ? "unsafe_path" : "file_read", "Cannot open file: " + text);

    struct stat status{};
    const bool looked = ::fstat(file.get(), &status) == 0;
    if (!looked || !S_ISREG(status.st_mode) || status.st_size < 0) {
        throw Error("unsafe_path", "Expected an ordinary file: " + text +
                                       (looked ? " is " + node_kind(status.st_mode) : std::string(" cannot be looked at")) +
                                       "; move it away or remove it, then try again");
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Holds the full size, not the length of the tail returned, and is set even if a later step
    // throws.
    if (size_out != nullptr) *size_out = size;

    std::uint64_t start = 0;
    // With a size of 1000 and a limit of 300, start becomes 700 and 300 bytes remain. Without
    // tail, start stays 0 and the size check below refuses the same file.
    if (tail && size > limit) {
        start = size - limit;
        require(::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start), "file_read",
                "Cannot read file");
    }
    require(size - start <= limit, "size_limit", "File exceeds read limit");

    std::string content(static_cast<std::size_t>(size - start), '\0');
    std::size_t filled = 0;
    // A read may return less than was asked for, so the loop goes on until the string is full. A
    // return of 0 before that means the file has shrunk since its size was taken.
    while (filled < content.size()) {
        std::size_t want = std::min(read_chunk, content.size() - filled);
        ssize_t got = host::file_calls().read(file.get(), content.data() + filled, want);
        if (got < 0 && errno == EINTR) continue;
        require(got >= 0, "file_read", "Cannot read file");
        require(got > 0, "file_read", "File changed while reading");
        filled += static_cast<std::size_t>(got);
    }

    // One more byte means the file grew after its size was taken.
    char probe = 0;
    ssize_t extra;
    do {
        extra = host::file_calls().read(file.get(), &probe, 1);
    } while (extra < 0 && errno == EINTR);
    require(extra >= 0, "file_read", "Cannot finish reading file");
    require(extra == 0, "file_read", "File changed while reading");
    return content;
}

// Takes the error number as a value because cleanup before the call, such as closing the
// descriptor, may change errno.
[[noreturn]] void transaction_failure(unsigned long error, const std::string& message,
                                      const std::string& advice = "") {
    if (error == ENOSPC || error == EDQUOT)
        throw Error("insufficient_space", "Local storage cannot save data; free space and try again");
    throw Error("file_write", message + " (" + std::to_string(error) + ")" + advice);
}

// Removes a transaction's own temporary by name when the transaction fails
// before its commit; temporaries of other processes are never touched.
class TemporaryGuard {
public:
    TemporaryGuard() = default;
    ~TemporaryGuard() {
        // The result is ignored, so a failed cleanup does not hide the error that is already on
        // its way.
        if (!path_.empty()) host::file_calls().unlink(path_.c_str());
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    void arm(std::string path) { path_ = std::move(path); }
    void dismiss() { path_.clear(); }

private:
    std::string path_;
};

// With private_parent the folder is made private, otherwise it must already be a plain folder. The
// replace flag chooses rename over hard link for the commit, and durable adds the flushes of the
// data and of the folder.
void atomic_file(const fs::path& path, std::string_view bytes, bool replace, bool private_parent, bool durable) {
    const fs::path target = fs::absolute(path);
    const fs::path parent = target.parent_path();
    if (private_parent) {
        posix_files::private_directory(parent);
    } else {
        require(posix_files::plain_folder(parent), "unsafe_path", "Export parent must be an existing plain directory");
    }
    const std::string target_text = path_utf8(target);
    // Asks about the name itself, not what a link leads to; a target that does not exist yet makes
    // lstat fail and passes.
    struct stat existing{};
    require(!(::lstat(target_text.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)), "unsafe_path",
            "Refusing to replace a symbolic link");

    // Stands in the target's own folder because rename and link work only within one filesystem.
    const std::string temporary = target_text + "." + random_id() + ".tmp";
    // Declared before the descriptor so that the descriptor is closed before
    // the temporary is removed.
    TemporaryGuard guard;
    DescriptorHolder file(host::file_calls().create(AT_FDCWD, temporary.c_str(),
                                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) transaction_failure(errno, "Cannot create transaction file " + temporary);
    // Armed only once the exclusive creation has succeeded, so a file that already had this name
    // is not removed on failure.
    guard.arm(temporary);

    if (private_parent) posix_files::secure_new_private(file.get(), false);

    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = host::file_calls().write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // A return of 0 sets no errno, so EIO stands in for it; a real errno is saved before
            // the close can overwrite it.
            int error = count == 0 ? EIO : errno;
            file.reset();
            transaction_failure(error, "Cannot write transaction file");
        }
        written += static_cast<std::size_t>(count);
    }

    if (durable) {
        // The data must be on the device before the name points at it, or a
        // crash could leave the new name over empty blocks.
        int flushed = posix_files::sync(file.get());
        int error = errno;
        file.reset();
        if (flushed != 0) transaction_failure(error, "Cannot synchronize transaction file");
    } else {
        file.reset();
    }

    if (replace) {
        if (host::file_calls().rename(temporary.c_str(), target_text.c_str()) != 0) {
            const int error = errno;
            transaction_failure(error, "Cannot commit transaction file " + target_text,
                                "; make sure " + target_text + " is a file you may replace, then try again");
        }
        // The rename has used up the temporary name, so nothing is left for the guard to remove.
        guard.dismiss();
    } else {
        // A hard link refuses an existing target, which a rename would replace.
        if (host::file_calls().link(temporary.c_str(), target_text.c_str()) != 0)
            transaction_failure(errno, "Cannot create export; the destination may already exist");
        // Until this unlink the file has two names, and sync_file would refuse it for its link
        // count. If it fails, the target stays in place and the guard tries the temporary once
        // more.
        if (host::file_calls().unlink(temporary.c_str()) != 0)
            transaction_failure(errno, "Cannot finish export transaction");
        guard.dismiss();
    }

    // The new name is an entry of the folder, so flushing the file alone does not secure it. A
    // throw here comes after the commit: the target already has the new content.
    if (durable) sync_directory(parent);
}

}  // namespace

std::string read_file(const fs::path& path, std::uint64_t limit) { return bounded_read(path, limit, false, nullptr); }

std::string read_file_tail(const fs::path& path, std::uint64_t limit, std::uint64_t* size) {
    return bounded_read(path, limit, true, size);
}

void sync_file(const fs::path& path) {
    const std::string text = path_utf8(path);
    require(!text.empty() && posix_files::bounded_path_text(text), "file_sync",
            "File synchronization requires a bounded path without NUL bytes");
    DescriptorHolder file(::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened{};
    require(file.valid() && ::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1,
            "file_sync", "Synchronization requires an ordinary single-link file");
    require(posix_files::sync(file.get()) == 0, "file_sync", "Could not durably synchronize file");
    // Looks the name up again after the flush, since a file swapped in meanwhile is another node
    // whose bytes were not flushed.
    struct stat named{};
    require(::lstat(text.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_nlink == 1 &&
                posix_files::same_node(named, opened),
            "file_sync", "Synchronized file path changed");
}

void sync_directory(const fs::path& path) {
    DescriptorHolder folder(::open(path_utf8(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    require(folder.valid(), "file_sync", "Cannot open directory for synchronization");
    int flushed = posix_files::sync(folder.get());
    folder.reset();
    require(flushed == 0, "file_sync", "Could not durably synchronize directory");
}

void atomic_write(const fs::path& path, std::string_view bytes) { atomic_file(path, bytes, true, true, true); }

void atomic_create(const fs::path& path, std::string_view bytes) { atomic_file(path, bytes, false, false, true); }

void atomic_private_create(const fs::path& path, std::string_view bytes) {
    atomic_file(path, bytes, false, true, true);
}

// Skips both flushes: running readers still see the old or the new content, but a power cut may
// lose the new one.
void replace_private_file(const fs::path& path, std::string_view bytes) {
    atomic_file(path, bytes, true, true, false);
}

// The name `atomic_file` gives its temporary, read back: the random part is
// what `random_id` makes.
bool is_write_temporary(std::string_view name, std::string_view target) {
    constexpr std::size_t id_length = 32;
    constexpr std::string_view suffix = ".tmp";
    // For the target "shortcuts.json" of 14 characters, the name must have 14 + 1 + 32 + 4 = 51.
    // The length is compared first, which keeps the index and the substr that follow within range.
    return name.size() == target.size() + 1 + id_length + suffix.size() && name.starts_with(target) &&
           name[target.size()] == '.' && is_lower_hex(name.substr(target.size() + 1, id_length), id_length) &&
           name.ends_with(suffix);
}

bool remove_write_temporaries(const fs::path& path) {
    const fs::path target = fs::absolute(path);
    const fs::path folder = target.parent_path();
    const std::string name = path_utf8(target.filename());
    std::error_code error;
    // A missing folder, or a link in its place, gives false without throwing.
    if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
    bool removed = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!is_write_temporary(path_utf8(entry.path().filename()), name)) continue;
        // The regular file test follows links, so a link to a regular file would pass it; the link
        // test keeps such an entry from being removed.
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        // The call stands before the ||, or the first success would keep the later temporaries
        // from being removed.
        removed = remove_entry(entry.path()) || removed;
    }
    if (removed) sync_directory(folder);
    return removed;
}

bool remove_durably(const fs::path& path) {
    const bool removed = remove_entry(path);
    // Flushed even when nothing was there: an earlier removal of the entry
    // may not have reached the device yet. A missing folder holds nothing.
    const fs::path folder = fs::absolute(path).parent_path();
    std::error_code error;
    // When nothing was removed and the folder is missing, the flush is skipped, as sync_directory
    // would throw on it.
    if (removed || fs::is_directory(folder, error)) sync_directory(folder);
    return removed;
}

// A hard link never replaces a taken name, and both paths must be on one filesystem.
bool link_file(const fs::path& existing, const fs::path& name) {
    return host::file_calls().link(path_utf8(existing).c_str(), path_utf8(name).c_str()) == 0;
}

}  // namespace zarnu
