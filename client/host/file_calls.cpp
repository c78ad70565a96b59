/*
 * Puts a fixed table of functions in front of the system calls, each passing through one shared
 * template that tests can hook into. A call first meets the active watcher, then a fault that may
 * fail it or end the process, then the real system call, and last the recorder. Hooks live in
 * process-wide atomic pointers: a constructor swaps its state in and remembers what it replaced,
 * and the destructor puts that back, so objects on one hook must end in reverse order of creation.
 */
#include "host/file_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace zarnu::host {

namespace {

// The constructors fill the leading fields by position, so their order here matters. The table
// holds a raw pointer to this state, while its owner keeps it on the heap at a fixed address.
struct FaultState {
    FileCall call;
    int error;
    std::uint64_t skip;
    std::uint64_t times;
    bool crash = false;
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> failures{0};
    FaultState* previous = nullptr;
};

struct RecorderState {
    mutable std::mutex mutex;
    std::vector<RecordedCall> calls;
    RecorderState* previous = nullptr;
};

// Counts on set_mode_at being the last enumerator; one added after it would index past the arrays
// sized from this.
constexpr std::size_t call_count = static_cast<std::size_t>(FileCall::set_mode_at) + 1;

// Same order as the enum. A name left out would shift the later ones and leave a null pointer at
// the end, with no compile error.
constexpr std::array<const char*, call_count> call_names{
    "create", "read",   "pread",  "write", "pwrite", "flush", "flush_volume", "reserve",  "resize",
    "rename", "rename_exclusive", "exchange", "link", "unlink", "make_directory", "remove_directory",
    "set_mode", "remove_attribute", "remove_file", "list_directory", "set_mode_at",
};

struct WatchState {
    FileCallWatch::Before before;
    // Held across a watched call, so that calls from several threads reach
    // the volume one at a time and the watcher sees a state a crash leaves.
    std::recursive_mutex one_at_a_time;
    WatchState* previous = nullptr;
};

std::array<std::atomic<FaultState*>, call_count> active_faults{};
std::atomic<RecorderState*> active_recorder{nullptr};
std::atomic<WatchState*> active_watch{nullptr};
// Set while a watcher's own function runs on this thread.
thread_local bool inside_watcher = false;

std::atomic<FaultState*>& slot(FileCall call) {
    return active_faults[static_cast<std::size_t>(call)];
}

// True when an active fault takes this call; errno is then set. A crash
// fault never returns.
bool injected(FileCall call) {
    FaultState* fault = slot(call).load(std::memory_order_acquire);
    if (fault == nullptr) return false;
    std::uint64_t index = fault->calls.fetch_add(1);
    // Checking skip first keeps the subtraction from wrapping, and subtracting instead of adding
    // skip and times avoids overflow when times is the largest value. With skip 2 and times 1,
    // indexes 0 and 1 pass, 2 fails, and 3 passes again because 3 - 2 is not below 1.
    if (index < fault->skip || index - fault->skip >= fault->times) return false;
    fault->failures.fetch_add(1);
    if (fault->crash) {
        // Like a power cut, nothing of this process runs after the signal:
        // no destructor, no buffered output, no cleanup.
        for (;;) ::kill(::getpid(), SIGKILL);
    }
    errno = fault->error;
    return true;
}

// readlink adds no terminating zero, so the length it returns bounds the string. If the link can't
// be read, for example for a closed descriptor, the /proc path itself serves as the name.
std::string descriptor_file(int descriptor) {
    std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    char target[PATH_MAX];
    ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    if (size < 0) return link;
    return std::string(target, static_cast<std::size_t>(size));
}

std::string relative_file(int directory, const char* name) {
    if (directory == AT_FDCWD || name[0] == '/') return name;
    return descriptor_file(directory) + "/" + name;
}

// A call's files, computed only while a recorder listens.
struct Touched {
    enum class Kind { descriptor, relative, relative_pair, paths } kind;
    int first_directory = AT_FDCWD;
    const char* first = nullptr;
    int second_directory = AT_FDCWD;
    const char* second = nullptr;

    std::vector<std::string> files() const {
        switch (kind) {
            case Kind::descriptor:
                return {descriptor_file(first_directory)};
            case Kind::relative:
                return {relative_file(first_directory, first)};
            case Kind::relative_pair:
                return {relative_file(first_directory, first), relative_file(second_directory, second)};
            case Kind::paths:
                if (second == nullptr) return {first};
                return {first, second};
        }
        return {};
    }
};

Touched on_descriptor(int descriptor) { return {Touched::Kind::descriptor, descriptor}; }
Touched on_relative(int directory, const char* name) { return {Touched::Kind::relative, directory, name}; }
Touched on_relative_pair(int first_directory, const char* first, int second_directory, const char* second) {
    return {Touched::Kind::relative_pair, first_directory, first, second_directory, second};
}
Touched on_paths(const char* first, const char* second = nullptr) {
    return {Touched::Kind::paths, AT_FDCWD, first, AT_FDCWD, second};
}

// Runs after the call, so a descriptor is named by what its link says then. The entry is built
// before the lock is taken, which keeps the /proc lookups out of it.
void record(FileCall call, const Touched& touched, int error) {
    if (inside_watcher) return;
    RecorderState* recorder = active_recorder.load(std::memory_order_acquire);
    if (recorder == nullptr) return;
    RecordedCall recorded{call, touched.files(), error};
    std::lock_guard lock(recorder->mutex);
    recorder->calls.push_back(std::move(recorded));
}

// Runs one call of the table: a fault may take it, a recorder sees it; the
// caller finds errno as the call left it.
template <typename Call>
auto through(FileCall call, const Touched& touched, Call&& real) -> decltype(real()) {
    // Calls made by the watcher's function skip the watch, which could otherwise recurse without
    // end, but faults still count and take them.
    WatchState* watch = inside_watcher ? nullptr : active_watch.load(std::memory_order_acquire);
    std::unique_lock<std::recursive_mutex> one_at_a_time;
    if (watch != nullptr) {
        // Held until this function returns, so the recorder's order matches the order in which the
        // watcher saw the calls.
        one_at_a_time = std::unique_lock(watch->one_at_a_time);
        inside_watcher = true;
        try {
            watch->before(RecordedCall{call, touched.files(), 0});
        } catch (...) {
            // Without this reset, the thread's later calls would go unwatched and unrecorded. The
            // exception travels on to the caller and the real call is not made.
            inside_watcher = false;
            throw;
        }
        inside_watcher = false;
    }
    using Result = decltype(real());
    Result result = -1;
    if (!injected(call)) result = real();
    int left = errno;
    record(call, touched, result < 0 ? left : 0);
    errno = left;
    return result;
}

// Adds no flags: exclusive creation depends on the caller passing O_CREAT with O_EXCL, and the
// umask still trims mode.
int create_call(int directory, const char* name, int flags, mode_t mode) {
    return through(FileCall::create, on_relative(directory, name),
                   [&] { return ::openat(directory, name, flags, mode); });
}

ssize_t read_call(int descriptor, void* buffer, std::size_t size) {
    return through(FileCall::read, on_descriptor(descriptor), [&] { return ::read(descriptor, buffer, size); });
}

ssize_t pread_call(int descriptor, void* buffer, std::size_t size, off_t offset) {
    return through(FileCall::pread, on_descriptor(descriptor),
                   [&] { return ::pread(descriptor, buffer, size, offset); });
}

// One attempt only: a short count comes back as it is, and the rest is left to the caller.
ssize_t write_call(int descriptor, const void* data, std::size_t size) {
    return through(FileCall::write, on_descriptor(descriptor), [&] { return ::write(descriptor, data, size); });
}

ssize_t pwrite_call(int descriptor, const void* data, std::size_t size, off_t offset) {
    return through(FileCall::pwrite, on_descriptor(descriptor),
                   [&] { return ::pwrite(descriptor, data, size, offset); });
}

// Covers the one file or folder behind the descriptor; a new name needs a flush of its folder as
// well.
int flush_call(int descriptor) {
    return through(FileCall::flush, on_descriptor(descriptor), [&] { return ::fsync(descriptor); });
}

int flush_volume_call(int descriptor) {
    return through(FileCall::flush_volume, on_descriptor(descriptor), [&] { return ::syncfs(descriptor); });
}

int reserve_call(int descriptor, off_t offset, off_t length) {
    return through(FileCall::reserve, on_descriptor(descriptor),
                   [&] { return ::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, offset, length); });
}

int resize_call(int descriptor, off_t length) {
    return through(FileCall::resize, on_descriptor(descriptor), [&] { return ::ftruncate(descriptor, length); });
}

int rename_call(const char* from, const char* to) {
    return through(FileCall::rename, on_paths(from, to), [&] { return ::rename(from, to); });
}

int rename_exclusive_call(int from_directory, const char* from, int to_directory, const char* to) {
    return through(FileCall::rename_exclusive, on_relative_pair(from_directory, from, to_directory, to),
                   [&] { return ::renameat2(from_directory, from, to_directory, to, RENAME_NOREPLACE); });
}

int exchange_call(int left_directory, const char* left, int right_directory, const char* right) {
    return through(FileCall::exchange, on_relative_pair(left_directory, left, right_directory, right),
                   [&] { return ::renameat2(left_directory, left, right_directory, right, RENAME_EXCHANGE); });
}

// An existing destination fails with EEXIST rather than being replaced, unlike rename.
int link_call(const char* from, const char* to) {
    return through(FileCall::link, on_paths(from, to), [&] { return ::link(from, to); });
}

int unlink_call(const char* path) {
    return through(FileCall::unlink, on_paths(path), [&] { return ::unlink(path); });
}

int make_directory_call(int directory, const char* name, mode_t mode) {
    return through(FileCall::make_directory, on_relative(directory, name),
                   [&] { return ::mkdirat(directory, name, mode); });
}

int remove_directory_call(int directory, const char* name) {
    return through(FileCall::remove_directory, on_relative(directory, name),
                   [&] { return ::unlinkat(directory, name, AT_REMOVEDIR); });
}

int set_mode_call(int descriptor, mode_t mode) {
    return through(FileCall::set_mode, on_descriptor(descriptor), [&] { return ::fchmod(descriptor, mode); });
}

int remove_attribute_call(int descriptor, const char* name) {
    return through(FileCall::remove_attribute, on_descriptor(descriptor),
                   [&] { return ::fremovexattr(descriptor, name); });
}

// Same system call as remove_directory_call; with flags 0 it refuses a folder, and with
// AT_REMOVEDIR it refuses anything but an empty one.
int remove_file_call(int directory, const char* name) {
    return through(FileCall::remove_file, on_relative(directory, name), [&] { return ::unlinkat(directory, name, 0); });
}

// A folder that can't be opened leaves names as it was; a read error partway returns -1 with the
// entries read so far.
int list_names(int directory, const char* name, std::vector<std::string>* names) {
    const int folder = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    DIR* stream = ::fdopendir(folder);
    if (stream == nullptr) {
        const int error = errno;
        ::close(folder);
        errno = error;
        return -1;
    }
    names->clear();
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each read.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) result = -1;
            break;
        }
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") names->push_back(entry_name);
    }
    // fdopendir handed the descriptor to the stream, so closedir closes it as well, and errno from
    // the loop is kept across that.
    const int error = errno;
    ::closedir(stream);
    errno = error;
    return result;
}

int list_directory_call(int directory, const char* name, std::vector<std::string>* names) {
    return through(FileCall::list_directory, on_relative(directory, name),
                   [&] { return list_names(directory, name, names); });
}

int set_mode_at_call(int directory, const char* name, mode_t mode) {
    return through(FileCall::set_mode_at, on_relative(directory, name),
                   [&] { return ::fchmodat(directory, name, mode, AT_SYMLINK_NOFOLLOW); });
}

// Entries follow the field order of FileCalls. Some share a signature, such as flush and
// flush_volume, so swapping them would still compile.
constexpr FileCalls system_calls{
    create_call,         read_call,         pread_call,         write_call,         pwrite_call,
    flush_call,          flush_volume_call, reserve_call,      resize_call,        rename_call,        rename_exclusive_call,
    exchange_call,       link_call,         unlink_call,        make_directory_call, remove_directory_call,
    set_mode_call,       remove_attribute_call, remove_file_call, list_directory_call, set_mode_at_call,
};

}  // namespace

struct FileFault::Impl : FaultState {};

struct FileCallRecorder::Impl : RecorderState {};

struct FileCallWatch::Impl : WatchState {};

const FileCalls& file_calls() { return system_calls; }

const char* file_call_name(FileCall call) { return call_names[static_cast<std::size_t>(call)]; }

FileFault::FileFault(FileCall call, int error, std::uint64_t skip, std::uint64_t times)
    : impl_(new Impl{{call, error, skip, times}}) {
    // The replaced fault stays idle and counts nothing until this one ends.
    impl_->previous = slot(call).exchange(impl_.get(), std::memory_order_acq_rel);
}

// Times is 1 because the first taken call ends the process, and the error of 0 is not read on that
// path.
FileFault::FileFault(FileCall call, std::uint64_t skip, Crash) : impl_(new Impl{{call, 0, skip, 1, true}}) {
    impl_->previous = slot(call).exchange(impl_.get(), std::memory_order_acq_rel);
}

FileFault::~FileFault() { slot(impl_->call).store(impl_->previous, std::memory_order_release); }

// Counts the calls let through as well as the taken ones; failures counts only the latter.
std::uint64_t FileFault::calls() const { return impl_->calls.load(); }

std::uint64_t FileFault::failures() const { return impl_->failures.load(); }

FileCrash::FileCrash(FileCall call, std::uint64_t skip) : fault_(call, skip, FileFault::Crash{}) {}

FileCallRecorder::FileCallRecorder() : impl_(new Impl) {
    impl_->previous = active_recorder.exchange(impl_.get(), std::memory_order_acq_rel);
}

FileCallRecorder::~FileCallRecorder() { active_recorder.store(impl_->previous, std::memory_order_release); }

FileCallWatch::FileCallWatch(Before before) : impl_(new Impl) {
    // The function is stored before the swap below makes the watch visible, since a call could
    // otherwise run an empty one.
    impl_->before = std::move(before);
    impl_->previous = active_watch.exchange(impl_.get(), std::memory_order_acq_rel);
}

FileCallWatch::~FileCallWatch() { active_watch.store(impl_->previous, std::memory_order_release); }

std::vector<RecordedCall> FileCallRecorder::calls() const {
    // Copies under the lock, so the returned list stays valid while other threads go on recording.
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

}  // namespace zarnu::host
