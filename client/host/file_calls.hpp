#pragma once

// The fault seam of the file layer.
//
// Every system call of the private file layer whose outcome depends on the
// volume (a full disk, a quota, an I/O error, a file system without some
// feature, an interrupted call) goes through the one table below instead of
// calling libc directly. Production code never changes the table. Tests of any
// module make such calls fail on purpose with `FileFault`, without root and
// without special mounts:
//
//     zarnu::host::FileFault full(zarnu::host::FileCall::write, ENOSPC);
//     EXPECT_ZARNU_CODE(zarnu::atomic_write(path, "data"), "insufficient_space");
//
//     // Let the first reservation be interrupted once; the caller must retry.
//     zarnu::host::FileFault interrupted(zarnu::host::FileCall::reserve, EINTR, 0, 1);
//
// A fault lets `skip` matching calls through, then fails the next `times`
// calls with the given errno (without making the real call), then lets calls
// through again. Faults of different calls may be active at once; a second
// fault on the same call replaces the first until it ends, when the first
// comes back. Install and remove faults, crashes and recorders while no other
// thread uses the file layer: the table is process-wide and not synchronised.
// A forked child inherits the faults and recorders active at the fork.
//
// A crash is a fault that ends the process by SIGKILL in place of a call, so
// a test can show what a power cut or a killed process leaves on disk at that
// point. Run the code under test in a forked child and look at its files from
// the parent:
//
//     // The third folder creation never happens: the process dies there.
//     zarnu::host::FileCrash crash(zarnu::host::FileCall::make_directory, 2);
//
// A recorder keeps, in order of completion, every call that reaches the table
// while it lives, from any thread, with the files it touched: a descriptor is
// named by its /proc/self/fd link, a name relative to a folder descriptor by
// that folder's link and the name, and a path as it was given. Its list shows
// what a process's own reads cannot, for example that a file was flushed
// before it was renamed into place, and gives a crash loop its steps.
//
// A watch runs a test's function before each call reaches the volume (or a
// fault or crash takes it), with the call and its files. While a watch lives,
// calls from all threads pass one at a time, so the function sees the disk as
// a crash in place of that call would leave it: a crash loop saves that state
// once instead of re-running the operation up to every call. Calls the
// function itself makes through the table are neither watched nor recorded.
//
// Which operations reach which entry:
//   create      exclusive creation of a file (temporaries, lock files, allocations)
//   read, pread reads of the bounded reader and of allocated files
//   write       data writes of transactions and allocated files (write and pwrite)
//   flush       the full-device flush of files and folders (fsync here)
//   flush_volume  the full-device flush of a whole volume, named by any of its
//                 descriptors (syncfs here)
//   reserve     space reservation (fallocate with FALLOC_FL_KEEP_SIZE here)
//   resize      setting a file's length (ftruncate)
//   rename      replacing rename (rename)
//   rename_exclusive  rename that refuses an existing destination (RENAME_NOREPLACE)
//   exchange    atomic exchange of two entries (RENAME_EXCHANGE)
//   link        hard link of a finished temporary
//   unlink      removal of a file or a link (unlink)
//   make_directory    folder creation (mkdirat)
//   remove_directory  removal of an empty folder (unlinkat with AT_REMOVEDIR)
//   set_mode          permission bits of a node (fchmod)
//   remove_attribute  removal of an extended attribute, such as an access list (fremovexattr)
//   remove_file       removal of a file by its name in a held folder (unlinkat)
//   list_directory    the names in a folder, never through a link at the folder
//                     itself (openat with O_NOFOLLOW, then readdir)
//   set_mode_at       permission bits of a node named in a folder, never
//                     through a link (fchmodat with AT_SYMLINK_NOFOLLOW)

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace zarnu::host {

struct FileCalls {
    int (*create)(int directory, const char* name, int flags, mode_t mode);
    ssize_t (*read)(int descriptor, void* buffer, std::size_t size);
    ssize_t (*pread)(int descriptor, void* buffer, std::size_t size, off_t offset);
    ssize_t (*write)(int descriptor, const void* data, std::size_t size);
    ssize_t (*pwrite)(int descriptor, const void* data, std::size_t size, off_t offset);
    int (*flush)(int descriptor);
    int (*flush_volume)(int descriptor);
    int (*reserve)(int descriptor, off_t offset, off_t length);
    int (*resize)(int descriptor, off_t length);
    int (*rename)(const char* from, const char* to);
    int (*rename_exclusive)(int from_directory, const char* from, int to_directory, const char* to);
    int (*exchange)(int left_directory, const char* left, int right_directory, const char* right);
    int (*link)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*make_directory)(int directory, const char* name, mode_t mode);
    int (*remove_directory)(int directory, const char* name);
    int (*set_mode)(int descriptor, mode_t mode);
    int (*remove_attribute)(int descriptor, const char* name);
    int (*remove_file)(int directory, const char* name);
    // Fills `names` (without "." and "..") in listing order; 0, or -1 with errno.
    int (*list_directory)(int directory, const char* name, std::vector<std::string>* names);
    int (*set_mode_at)(int directory, const char* name, mode_t mode);
};

// The table in force. Each entry behaves like the libc call it names:
// -1 (or a negative count) with errno set on failure.
const FileCalls& file_calls();

enum class FileCall {
    create,
    read,
    pread,
    write,
    pwrite,
    flush,
    flush_volume,
    reserve,
    resize,
    rename,
    rename_exclusive,
    exchange,
    link,
    unlink,
    make_directory,
    remove_directory,
    set_mode,
    remove_attribute,
    remove_file,
    list_directory,
    set_mode_at,
};

// The entry's name as written above ("flush", "make_directory", ...).
const char* file_call_name(FileCall call);

// A test's scoped fault on one entry of the table (see the top of this file).
class FileFault {
public:
    static constexpr std::uint64_t always = std::numeric_limits<std::uint64_t>::max();

    FileFault(FileCall call, int error, std::uint64_t skip = 0, std::uint64_t times = always);
    ~FileFault();
    FileFault(const FileFault&) = delete;
    FileFault& operator=(const FileFault&) = delete;

    // Calls that reached this fault while it was active, and how many it failed.
    std::uint64_t calls() const;
    std::uint64_t failures() const;

private:
    friend class FileCrash;
    struct Crash {};
    FileFault(FileCall call, std::uint64_t skip, Crash);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A test's scoped crash: lets `skip` calls of the entry through, then ends the
// process by SIGKILL in place of the next one.
class FileCrash {
public:
    FileCrash(FileCall call, std::uint64_t skip);

private:
    FileFault fault_;
};

// One call as a recorder saw it: the entry, the files it touched and the
// errno it failed with (0 when it succeeded).
struct RecordedCall {
    FileCall call;
    std::vector<std::string> files;
    int error;
    bool operator==(const RecordedCall&) const = default;
};

// A test's scoped record of the calls that reach the table (see the top of
// this file). Recorders nest like faults: the inner one records until it ends.
class FileCallRecorder {
public:
    FileCallRecorder();
    ~FileCallRecorder();
    FileCallRecorder(const FileCallRecorder&) = delete;
    FileCallRecorder& operator=(const FileCallRecorder&) = delete;

    // The calls recorded so far, in order of completion.
    std::vector<RecordedCall> calls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A test's scoped watch of the calls that reach the table (see the top of
// this file). Watches nest like recorders: the inner one watches until it ends.
class FileCallWatch {
public:
    using Before = std::function<void(const RecordedCall& call)>;

    explicit FileCallWatch(Before before);
    ~FileCallWatch();
    FileCallWatch(const FileCallWatch&) = delete;
    FileCallWatch& operator=(const FileCallWatch&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu::host
