#pragma once

// Allocated files: one private file being filled with the bytes of an
// authenticated length (an extracted snapshot file, a partial download).
//
// The file's device and inode are recorded when it is first opened and
// compared again at every step, and the path is looked at again without
// following links before anything is kept, rewound, cut or removed. So a file
// that was replaced, hard-linked, opened up to others or swapped for a link
// behind our back is never written into, kept or deleted: every such change
// fails "allocation_changed" and leaves what the path names now untouched.
//
// The whole length can be reserved on disk before any byte moves, so a full
// volume is found up front ("insufficient_space") rather than half-way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "domain/crypto.hpp"

namespace zarnu {

// The ownership record of an allocated file: what reopens or verifies it later.
struct FileReservation {
    std::filesystem::path path;   // absolute
    std::uint64_t length = 0;     // authenticated length in bytes
    std::uint64_t device = 0;     // st_dev of the file, as the status reports it
    std::uint64_t inode = 0;
    bool data_reserved = false;   // the volume really reserved the full length
};

class AllocatedFile {
public:
    // Runs after the file exists and before any space is reserved, so the
    // caller can record ownership durably before the disk can fill.
    using CreationCallback = std::function<void(const FileReservation&)>;
    // Receives the bytes read back by `read_prefix`, in order.
    using ByteConsumer = std::function<void(std::string_view)>;

    // Creates `path` exclusively as a new private file (mode 0600, links not
    // followed), calls on_created when set, then reserves `length` bytes. The
    // object owns the file: destroying it unfinished removes it, as long as
    // the path still names the file it created.
    AllocatedFile(const std::filesystem::path& path, std::uint64_t length,
                  const CreationCallback& on_created = {});

    // Creates `name` in the open folder `folder` as the constructor above
    // creates a path; `path` is that folder's path joined with `name`, kept
    // for the record. Every later look at the name goes through `folder`,
    // which must stay open while the object lives: the file stays in the
    // folder the caller checked, and nothing walks the path again.
    AllocatedFile(int folder, const std::string& name, const std::filesystem::path& path, std::uint64_t length);

    // Reopens a file that an earlier object created and reserved; written is 0.
    // Never removes the file.
    explicit AllocatedFile(const FileReservation& reservation);

    // Reopens such a file to continue writing at `offset`. Never removes the file.
    AllocatedFile(const FileReservation& reservation, std::uint64_t offset);

    ~AllocatedFile();
    AllocatedFile(AllocatedFile&&) noexcept;
    AllocatedFile& operator=(AllocatedFile&&) noexcept;
    AllocatedFile(const AllocatedFile&) = delete;
    AllocatedFile& operator=(const AllocatedFile&) = delete;

    // Throws unless the recorded file is still the same ordinary file and not
    // longer than its length. Changes nothing.
    static void verify_identity(const FileReservation& reservation);

    // Identity and current size (as the length) of an existing file; data_reserved false.
    static FileReservation inspect_file(const std::filesystem::path& path);

    FileReservation reservation() const;

    // Gives up an unwritten file: keeps it on disk, closes it, returns its record.
    FileReservation retain_reservation();

    std::uint64_t written() const;
    // The file's current size, after an inspection.
    std::uint64_t size() const;
    // Bytes the file occupies on disk, after an inspection.
    std::uint64_t allocated_bytes() const;

    // Reserves the whole length of a resumed file and positions it at written.
    void reserve_remaining();
    // Positions the file at 0 and counts nothing as written; the size stays.
    void restart();
    // Keeps the file when this object is destroyed; writing may go on.
    void preserve();
    // Closes and removes the file, then flushes its folder.
    void discard();
    // Flushes the file's data to the device.
    void synchronize();

    // Reads the first n written bytes back into consumer in pieces of at most
    // 64 KiB, reporting (done, n) before the first piece and after each.
    void read_prefix(std::uint64_t n, const ByteConsumer& consumer, const ProgressCallback& progress);

    // Appends at the current position; never past the authenticated length.
    void write(std::string_view bytes);

    // Mode 0700 when executable, else 0600.
    void set_executable(bool executable);

    // Cuts the file to what was written (the full length when require_full),
    // flushes it, closes it and keeps it.
    void finish(bool require_full);

    // Like finish, but without the flush: the file is closed and still owned,
    // so it is removed if this object goes before preserve(). For a caller
    // that flushes many files at once with a flush of their whole volume.
    void close_unflushed(bool require_full);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu
