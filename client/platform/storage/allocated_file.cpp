/*
 * Creates, reopens, fills and disposes of files whose final length is known beforehand, and checks
 * again and again that the path still names the same file. A new file is created exclusively, made
 * private, recorded and given its space; a reopened one must match its reservation. Writes then
 * advance a counter that also marks the file offset, until the file is finished, preserved,
 * retained or discarded. Until ownership is given up, destroying the object removes a file it
 * created, so an abandoned or failed preparation leaves nothing behind.
 */
#include "platform/storage/allocated_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_breach.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/storage_volume.hpp"

namespace zarnu {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t length_bound = std::uint64_t{1} << 63;
// Largest piece handed to a single read or write call, and the size of the read buffer.
constexpr std::size_t chunk_bytes = 65536;

// A full volume or an exhausted quota is the user's to fix, whatever step met it.
[[noreturn]] void storage_failure(int error, const std::string& code, const std::string& message) {
    if (error == ENOSPC || error == EDQUOT) {
        throw Error("insufficient_space", "Cannot allocate game storage; free space or choose another location");
    }
    throw Error(code, message + " (" + std::to_string(error) + ")");
}

}  // namespace

// Holds the descriptor, the recorded identity and the ownership of one file. Checks on the content
// go through the descriptor and checks on the name go through the path, and the two are tied
// together by device and inode.
struct AllocatedFile::Impl {
    fs::path path;
    // With a folder, the name within it is what later looks go through.
    int folder = AT_FDCWD;
    std::string name;
    std::uint64_t length = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // True once the file has its full length on disk, so its size says nothing about how much was
    // written; that is what written counts.
    bool data_reserved = false;
    // Bytes of valid content from the start of the file. It never exceeds length and equals the
    // descriptor's offset whenever a write begins.
    std::uint64_t written = 0;
    // Whether destruction should remove the file. It is set for created files and while
    // discarding, and is cleared once the file is meant to stay.
    bool owned = false;
    bool identity_known = false;
    bool require_private = false;
    int descriptor = -1;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() {
        close();
        // Only the file this object created and can still prove is its own goes.
        if (owned && path_matches()) remove_name();
    }

    const char* name_in_folder() const { return folder == AT_FDCWD ? path.c_str() : name.c_str(); }

    // 0, or -1 with errno set.
    int remove_name() const {
        return folder == AT_FDCWD ? host::file_calls().unlink(path.c_str())
                                  : host::file_calls().remove_file(folder, name.c_str());
    }

    FileReservation record() const { return {path, length, device, inode, data_reserved}; }

    // Resetting the descriptor makes a second close harmless, as when the destructor follows
    // finish.
    void close() {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }

    // Looks at the open file and returns its size; records its identity the
    // first time and demands the same identity ever after.
    std::uint64_t inspect() {
        struct stat status {};
        // A second hard link would let the content change under another name, so exactly one link
        // is demanded.
        require(::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                    status.st_size >= 0,
                "unsafe_path", "Allocation requires an ordinary single-link file");
        if (require_private) {
            require(status.st_uid == ::geteuid() && (status.st_mode & 07077) == 0, "permissions",
                    "macOS allocation must remain private and owned");
            // Access lists can grant rights that the mode bits do not show, so they are checked
            // separately.
            posix_files::require_private_acl(descriptor);
        }
        if (identity_known) {
            require(posix_files::same_node(status, device, inode), "allocation_changed",
                    "Prepared allocation identity changed");
        }
        device = static_cast<std::uint64_t>(status.st_dev);
        inode = static_cast<std::uint64_t>(status.st_ino);
        identity_known = true;
        return static_cast<std::uint64_t>(status.st_size);
    }

    // Whether the path, looked at without following links, still names the
    // recorded regular file.
    bool path_matches() const {
        if (!identity_known) return false;
        struct stat status {};
        return ::fstatat(folder, name_in_folder(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
               posix_files::same_node(status, device, inode);
    }

    // Works after the descriptor is closed too, since it compares the recorded identity with a
    // fresh look at the name.
    void require_path(const char* message) const { require(path_matches(), "allocation_changed", message); }

    // Says whether size lies in low..length, both ends included. With length 1000 and low 300,
    // sizes 300 and 1000 pass while 299 and 1001 do not.
    bool within(std::uint64_t size, std::uint64_t low) const { return low <= size && size <= length; }

    void seek(std::uint64_t offset) {
        require(::lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) != -1, "file_write",
                "Cannot position allocated file");
    }

    void resize(std::uint64_t size) {
        if (host::file_calls().resize(descriptor, static_cast<off_t>(size)) != 0) {
            storage_failure(errno, "file_write", "Cannot set allocated file length");
        }
    }

    std::uint64_t allocation() const {
        struct stat status {};
        require(::fstat(descriptor, &status) == 0 && status.st_blocks >= 0, "volume_query",
                "Cannot inspect existing file allocation");
        // st_blocks counts units of 512 bytes whatever the volume's block size, so 8 blocks are
        // 4096 bytes.
        return multiply(static_cast<std::uint64_t>(status.st_blocks), 512);
    }

    // Tries to reserve the full length. Where the volume cannot do so it returns with
    // data_reserved false; other errors throw. An empty file needs no space and counts as reserved
    // at once.
    void allocate() {
        data_reserved = false;
        if (length == 0) {
            data_reserved = true;
            return;
        }
        const int error = posix_files::reserve(descriptor, length);
        if (error == 0) {
            data_reserved = true;
            return;
        }
        require(error != ENOSPC && error != EDQUOT, "insufficient_space",
                "Cannot reserve file data; free space or choose other game storage: " + path_utf8(path) + " needs " +
                    std::to_string(length) + " bytes (error " + std::to_string(error) + ", " + std::strerror(error) +
                    ")");
        // A volume that cannot reserve space is no failure: writes grow the file.
        if (error == EOPNOTSUPP || error == ENOSYS) return;
        throw Error("space_reservation", "Native file allocation failed (" + std::to_string(error) + ")");
    }

    // Shared by the constructors. Without a reservation it creates a new file; with one it reopens
    // that file, and an offset additionally says how much of it was already written. A throw from
    // here destroys the Impl, whose destructor closes the descriptor and removes a file that was
    // created.
    void open(const fs::path& given, std::uint64_t allocation_length, const FileReservation* reopened,
              std::optional<std::uint64_t> offset, const CreationCallback* on_created) {
        require(allocation_length < length_bound, "size_limit", "File allocation exceeds native length bounds");
        path = fs::absolute(given);
        length = allocation_length;
        // A held folder was checked by whoever opened it.
        require(folder != AT_FDCWD || posix_files::plain_folder(path.parent_path()), "unsafe_path",
                "Allocation requires an ordinary parent directory");

        const bool fresh = reopened == nullptr;
        // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a
        // special file from stalling the open before inspect can refuse it.
        constexpr int flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
        descriptor = fresh ? host::file_calls().create(folder, name_in_folder(), flags | O_CREAT | O_EXCL, 0600)
                           : ::open(path.c_str(), flags);
        if (descriptor < 0) {
            storage_failure(errno, "unsafe_path", "Cannot exclusively create or reopen a prepared allocation");
        }
        owned = fresh;
        // Known before the first step that can fail, so that a failure from
        // here on still removes the file this object made.
        if (fresh) inspect();
        // Demanded only from here on, because a new file has not been through secure_new_private
        // at the first look.
        require_private = true;
        if (fresh) posix_files::secure_new_private(descriptor, false);
        const std::uint64_t size = inspect();

        if (!fresh) {
            // With an offset, the size may be anything from the offset to the length, as a partial
            // file may or may not be reserved. Without one, nothing was written yet: a reservation
            // of 1000 bytes must show size 1000 if its data was reserved, otherwise 0.
            const bool size_fits = offset ? within(size, *offset)
                                          : size == (reopened->data_reserved ? length : 0);
            // The inspect above recorded whatever file was opened, so comparing with the
            // reservation is what proves it is the same one. A reopened file is not owned, so a
            // mismatch leaves it in place.
            require(device == reopened->device && inode == reopened->inode && size_fits, "allocation_changed",
                    "Prepared file was replaced or changed; reserved content was preserved");
            data_reserved = reopened->data_reserved;
            require_path("Prepared allocation path changed");
            if (offset) {
                written = *offset;
                seek(written);
            }
            return;
        }

        require(size == 0, "unsafe_path", "A new allocation must begin empty");
        require_path("New allocation path changed before recording ownership");
        // The callback sees the record while the file is still empty and data_reserved is false,
        // so ownership can be noted before any space is taken.
        if (on_created != nullptr && *on_created) (*on_created)(record());
        // The callback ran outside this object's control, so size, identity and path are checked
        // again before allocating.
        require(inspect() == 0 && path_matches(), "allocation_changed",
                "New allocation changed while recording ownership");
        allocate();
        require(inspect() == (data_reserved ? length : 0) && path_matches(), "allocation_changed",
                "New allocation changed during preparation");
    }

    // Requires the whole file written when require_full, and cuts a reserved
    // but unwritten tail.
    void complete(bool require_full) {
        require(!require_full || written == length, "length_mismatch",
                "File data is shorter than its authenticated length");
        require(within(inspect(), written) && path_matches(), "allocation_changed",
                "Allocated file changed before completion");
        // A reserved file of 1000 bytes with 700 written shrinks to 700 here; a fully written one
        // keeps its length.
        resize(written);
        require(inspect() == written && path_matches(), "allocation_changed", "Allocated file changed during writing");
    }

    // A read-only look at a file this object will never change or remove.
    void open_for_inspection(const fs::path& given, const char* message) {
        // Ownership stays false, so the destructor only closes the descriptor.
        path = given;
        descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        require(descriptor >= 0, "unsafe_path", message);
    }
};

AllocatedFile::AllocatedFile(const fs::path& path, std::uint64_t length, const CreationCallback& on_created)
    : impl_(std::make_unique<Impl>()) {
    impl_->open(path, length, nullptr, std::nullopt, &on_created);
}

// The folder descriptor is borrowed: it is never closed here and must stay open while this object
// may still look at or remove the file. The name is resolved within that folder, and the path
// serves the record and error texts.
AllocatedFile::AllocatedFile(int folder, const std::string& name, const fs::path& path, std::uint64_t length)
    : impl_(std::make_unique<Impl>()) {
    require(folder >= 0 && !name.empty() && name.find('/') == std::string::npos, "unsafe_path",
            "Allocation requires an open folder and a plain name");
    impl_->folder = folder;
    impl_->name = name;
    impl_->open(path, length, nullptr, std::nullopt, nullptr);
}

AllocatedFile::AllocatedFile(const FileReservation& reservation) : impl_(std::make_unique<Impl>()) {
    impl_->open(reservation.path, reservation.length, &reservation, std::nullopt, nullptr);
}

AllocatedFile::AllocatedFile(const FileReservation& reservation, std::uint64_t offset)
    : impl_(std::make_unique<Impl>()) {
    impl_->open(reservation.path, reservation.length, &reservation, offset, nullptr);
}

AllocatedFile::~AllocatedFile() = default;
AllocatedFile::AllocatedFile(AllocatedFile&&) noexcept = default;
// Assigning destroys the previous state, which removes a file it still owned. A moved-from object
// has no state left and may only be destroyed or assigned to.
AllocatedFile& AllocatedFile::operator=(AllocatedFile&&) noexcept = default;

void AllocatedFile::verify_identity(const FileReservation& reservation) {
    Impl file;
    file.length = reservation.length;
    file.device = reservation.device;
    file.inode = reservation.inode;
    // Filling in the identity beforehand makes inspect compare with the reservation instead of
    // recording whatever it finds.
    file.identity_known = true;
    file.open_for_inspection(reservation.path, "Cannot inspect owned partial file identity");
    const std::uint64_t size = file.inspect();
    require(size <= file.length && file.path_matches(), "allocation_changed",
            "Owned partial file identity or bounds changed");
}

FileReservation AllocatedFile::inspect_file(const fs::path& path) {
    Impl file;
    file.open_for_inspection(fs::absolute(path), "Cannot inspect cache file identity");
    // The current size becomes the length, and data_reserved stays false in the returned record.
    file.length = file.inspect();
    file.require_path("Cache file changed during inspection");
    return file.record();
}

FileReservation AllocatedFile::reservation() const { return impl_->record(); }

// Gives up the untouched file without removing it. The returned record can open it again through
// the reservation constructor; this object has no descriptor left for writing.
FileReservation AllocatedFile::retain_reservation() {
    require(impl_->written == 0 && impl_->path_matches(), "allocation_changed", "Cannot retain a changed allocation");
    impl_->owned = false;
    impl_->close();
    return impl_->record();
}

std::uint64_t AllocatedFile::written() const { return impl_->written; }

std::uint64_t AllocatedFile::size() const { return impl_->inspect(); }

std::uint64_t AllocatedFile::allocated_bytes() const {
    impl_->inspect();
    return impl_->allocation();
}

// Reserves space for the whole length again, not just the missing part, and renews data_reserved
// from the result.
void AllocatedFile::reserve_remaining() {
    require(impl_->within(impl_->inspect(), impl_->written) && impl_->path_matches(), "allocation_changed",
            "Resume allocation changed");
    impl_->allocate();
    // The next write has to land right after the existing content, so the offset is set explicitly
    // after the allocation.
    impl_->seek(impl_->written);
}

// Does not truncate: old bytes are overwritten, and completion cuts what remains. If 700 bytes
// were there and only 500 are written anew, the file ends at 500.
void AllocatedFile::restart() {
    impl_->require_path("Cannot restart a replaced partial file");
    impl_->seek(0);
    impl_->written = 0;
}

// Keeps the file past destruction but leaves the descriptor open, so writing can go on.
void AllocatedFile::preserve() {
    impl_->require_path("Cannot preserve a replaced partial file");
    impl_->owned = false;
}

void AllocatedFile::discard() {
    impl_->require_path("Cannot discard a replaced partial file");
    // Should anything below fail, destruction still removes the file it can prove is ours.
    impl_->owned = true;
    impl_->close();
    // Removal goes by name, so the name is checked once more right before it.
    impl_->require_path("Partial path changed before disposal");
    if (impl_->folder == AT_FDCWD) {
        remove_entry(impl_->path);
        sync_directory(impl_->path.parent_path());
    } else {
        // A name that is already gone is the wanted result and no failure.
        if (impl_->remove_name() != 0 && errno != ENOENT) {
            throw Error("file_remove", "Cannot remove " + path_utf8(impl_->path) + removal_breach(impl_->path, errno));
        }
        // Synchronizing the folder makes the removal itself durable, as the other branch does for
        // the parent directory.
        require(posix_files::sync(impl_->folder) == 0, "file_sync", "Could not durably synchronize directory");
    }
    impl_->owned = false;
}

void AllocatedFile::synchronize() {
    require(impl_->within(impl_->inspect(), impl_->written) && impl_->path_matches(), "allocation_changed",
            "Partial file changed before synchronization");
    require(posix_files::sync(impl_->descriptor) == 0, "file_sync", "Cannot synchronize reserved file data");
}

// Feeds the first n bytes to the consumer in pieces, for instance to hash them again before
// resuming. Positioned reads leave the write offset alone. Progress is reported once before the
// first read and after each piece, and a false answer cancels; with n of 0 only that first report
// happens.
void AllocatedFile::read_prefix(std::uint64_t n, const ByteConsumer& consumer, const ProgressCallback& progress) {
    const std::uint64_t size = impl_->inspect();
    require(n <= impl_->written && n <= size && size <= impl_->length && impl_->path_matches(),
            "allocation_changed", "Recorded prefix changed");

    std::vector<char> buffer(chunk_bytes);
    std::uint64_t done = 0;
    auto report = [&] {
        require(!progress || progress(done, n), "cancelled", "Partial verification cancelled");
    };
    report();
    while (done < n) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, chunk_bytes));
        ssize_t got;
        do {
            got = host::file_calls().pread(impl_->descriptor, buffer.data(), wanted, static_cast<off_t>(done));
        } while (got < 0 && errno == EINTR);
        // Zero means the file ended before n bytes, which is as much a failure as a read error.
        require(got > 0, "file_read", "Cannot read recorded partial prefix");
        consumer(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        done += static_cast<std::uint64_t>(got);
        report();
    }

    // The consumer has already seen the bytes by now, so its result counts only if this call
    // returns without throwing.
    require(impl_->within(impl_->inspect(), n) && impl_->path_matches(), "allocation_changed",
            "Partial file changed during prefix verification");
}

void AllocatedFile::write(std::string_view bytes) {
    // Subtracting cannot wrap because written never exceeds length, whereas adding the two sizes
    // could overflow. With 700 of 1000 written, 300 more bytes pass and 301 are refused before
    // anything is written.
    require(bytes.size() <= impl_->length - impl_->written, "size_limit", "Write exceeds the authenticated file length");
    while (!bytes.empty()) {
        // 100000 bytes go out as 65536 and then 34464; a short write simply leaves more for the
        // next round.
        const std::size_t piece = std::min(bytes.size(), chunk_bytes);
        const ssize_t count = host::file_calls().write(impl_->descriptor, bytes.data(), piece);
        if (count < 0) {
            if (errno == EINTR) continue;
            storage_failure(errno, "file_write", "Cannot write staged file data");
        }
        require(count != 0, "file_write", "Cannot advance staged file data");
        // Counted after each successful call, so a later failure still leaves written at what the
        // file accepted.
        impl_->written += static_cast<std::uint64_t>(count);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

void AllocatedFile::set_executable(bool executable) {
    require(impl_->inspect() <= impl_->length && impl_->path_matches(), "allocation_changed",
            "Allocated file changed before setting executable permissions");
    // Neither mode grants group or others anything, so the privacy check in inspect keeps passing.
    require(host::file_calls().set_mode(impl_->descriptor, executable ? 0700 : 0600) == 0, "file_permissions",
            "Cannot set private allocated file permissions");
    impl_->require_path("Allocated file changed while setting executable permissions");
}

// Ownership ends only after the data is synchronized, so a failure before that still has a newly
// created file removed on destruction.
void AllocatedFile::finish(bool require_full) {
    impl_->complete(require_full);
    synchronize();
    impl_->owned = false;
    impl_->close();
}

// Skips the synchronization and keeps ownership: a file this object created is removed on
// destruction unless preserve is called, which works without the descriptor.
void AllocatedFile::close_unflushed(bool require_full) {
    impl_->complete(require_full);
    impl_->close();
}

}  // namespace zarnu
