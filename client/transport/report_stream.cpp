/*
 * Opens a report by comparing what lstat saw with what the descriptor holds, then hands out its
 * bytes in order. read() and at_end() share the descriptor's file position, so the order of calls
 * matters.
 */
#include "transport/report_stream.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "platform/paths/path_checks.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr const char* invalid_snapshot = "Frozen upload snapshot is invalid";

bool same_regular_file(const struct stat& looked, const struct stat& opened, std::uint64_t size) {
    return S_ISREG(opened.st_mode) && posix_files::same_node(looked, opened) &&
           static_cast<std::uint64_t>(opened.st_size) == size;
}

}  // namespace

ReportStream::ReportStream(const fs::path& report, std::uint64_t size) {
    struct stat looked {};
    if (lstat(report.c_str(), &looked) != 0) {
        // errno is copied before another call can overwrite it. A missing path counts as a changed
        // report, other failures as a read error.
        const int error = errno;
        require(error != ENOENT && error != ENOTDIR, "crash_changed", invalid_snapshot);
        throw Error("file_read", "Cannot inspect reviewed upload snapshot");
    }
    require(S_ISREG(looked.st_mode) && static_cast<std::uint64_t>(looked.st_size) == size, "crash_changed",
            invalid_snapshot);
    // O_NONBLOCK keeps a FIFO swapped in meanwhile from holding the open.
    descriptor_.reset(open(report.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!descriptor_.valid()) {
        // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link.
        require(errno != ELOOP, "crash_changed", invalid_snapshot);
        throw Error("file_read", "Cannot open reviewed upload snapshot");
    }
    struct stat opened {};
    require(fstat(descriptor_.get(), &opened) == 0, "file_read", "Cannot open reviewed upload snapshot");
    require(same_regular_file(looked, opened, size), "crash_changed", invalid_snapshot);
}

std::size_t ReportStream::read(char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = host::file_calls().read(descriptor_.get(), buffer + done, count - done);
        // An interrupted read is repeated and a short one continued: after 1000 of 4096 bytes, the
        // next call asks for 3096 at buffer + 1000.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The probe consumes a byte if one is there, so this belongs after the last wanted read.
bool ReportStream::at_end() {
    char extra = 0;
    return read(&extra, 1) == 0;
}

}  // namespace zarnu
