/*
 * Reads a file of unknown size by growing the text one chunk at a time and trimming it to what
 * arrived.
 */
#include "host/proc_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zarnu::host {

namespace {

constexpr std::size_t read_chunk = 65536;

}  // namespace

int read_proc_text(const char* path, std::size_t bound, std::string& text) {
    text.clear();
    int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return errno;
    int error = 0;
    while (text.size() < bound) {
        const std::size_t filled = text.size();
        // With a bound of 4096, a first read of 300 bytes is followed by a request for 3796.
        text.resize(filled + std::min(read_chunk, bound - filled));
        const ssize_t got = ::read(descriptor, text.data() + filled, text.size() - filled);
        if (got < 0) {
            // Drops the space that was not filled; bytes from earlier rounds stay, even when an
            // error is returned.
            text.resize(filled);
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        text.resize(filled + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    ::close(descriptor);
    return error;
}

}  // namespace zarnu::host
