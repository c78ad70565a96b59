#include "host/file_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace zarnu::host {

namespace {

struct FaultState {
    FileCall call;
    int error;
    std::uint64_t skip;
    std::uint64_t times;
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> failures{0};
    FaultState* previous = nullptr;
};

constexpr std::size_t call_count = static_cast<std::size_t>(FileCall::make_directory) + 1;

std::array<std::atomic<FaultState*>, call_count> active_faults{};

std::atomic<FaultState*>& slot(FileCall call) {
    return active_faults[static_cast<std::size_t>(call)];
}

// True when an active fault takes this call; errno is then set.
bool injected(FileCall call) {
    FaultState* fault = slot(call).load(std::memory_order_acquire);
    if (fault == nullptr) return false;
    std::uint64_t index = fault->calls.fetch_add(1);
    if (index < fault->skip || index - fault->skip >= fault->times) return false;
    fault->failures.fetch_add(1);
    errno = fault->error;
    return true;
}

int create_call(int directory, const char* name, int flags, mode_t mode) {
    if (injected(FileCall::create)) return -1;
    return ::openat(directory, name, flags, mode);
}

ssize_t read_call(int descriptor, void* buffer, std::size_t size) {
    if (injected(FileCall::read)) return -1;
    return ::read(descriptor, buffer, size);
}

ssize_t pread_call(int descriptor, void* buffer, std::size_t size, off_t offset) {
    if (injected(FileCall::pread)) return -1;
    return ::pread(descriptor, buffer, size, offset);
}

ssize_t write_call(int descriptor, const void* data, std::size_t size) {
    if (injected(FileCall::write)) return -1;
    return ::write(descriptor, data, size);
}

ssize_t pwrite_call(int descriptor, const void* data, std::size_t size, off_t offset) {
    if (injected(FileCall::pwrite)) return -1;
    return ::pwrite(descriptor, data, size, offset);
}

int flush_call(int descriptor) {
    if (injected(FileCall::flush)) return -1;
    return ::fsync(descriptor);
}

int reserve_call(int descriptor, off_t offset, off_t length) {
    if (injected(FileCall::reserve)) return -1;
    return ::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, offset, length);
}

int resize_call(int descriptor, off_t length) {
    if (injected(FileCall::resize)) return -1;
    return ::ftruncate(descriptor, length);
}

int rename_call(const char* from, const char* to) {
    if (injected(FileCall::rename)) return -1;
    return ::rename(from, to);
}

int rename_exclusive_call(int from_directory, const char* from, int to_directory, const char* to) {
    if (injected(FileCall::rename_exclusive)) return -1;
    return ::renameat2(from_directory, from, to_directory, to, RENAME_NOREPLACE);
}

int exchange_call(int left_directory, const char* left, int right_directory, const char* right) {
    if (injected(FileCall::exchange)) return -1;
    return ::renameat2(left_directory, left, right_directory, right, RENAME_EXCHANGE);
}

int link_call(const char* from, const char* to) {
    if (injected(FileCall::link)) return -1;
    return ::link(from, to);
}

int unlink_call(const char* path) {
    if (injected(FileCall::unlink)) return -1;
    return ::unlink(path);
}

int make_directory_call(int directory, const char* name, mode_t mode) {
    if (injected(FileCall::make_directory)) return -1;
    return ::mkdirat(directory, name, mode);
}

constexpr FileCalls system_calls{
    create_call,    read_call,   pread_call,  write_call,   pwrite_call,           flush_call,    reserve_call,
    resize_call,    rename_call, rename_exclusive_call,     exchange_call,         link_call,     unlink_call,
    make_directory_call,
};

}  // namespace

struct FileFault::Impl : FaultState {};

const FileCalls& file_calls() { return system_calls; }

FileFault::FileFault(FileCall call, int error, std::uint64_t skip, std::uint64_t times)
    : impl_(new Impl{{call, error, skip, times}}) {
    impl_->previous = slot(call).exchange(impl_.get(), std::memory_order_acq_rel);
}

FileFault::~FileFault() { slot(impl_->call).store(impl_->previous, std::memory_order_release); }

std::uint64_t FileFault::calls() const { return impl_->calls.load(); }

std::uint64_t FileFault::failures() const { return impl_->failures.load(); }

}  // namespace zarnu::host
