#include "host/boot_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarnu::host {

std::optional<std::string> boot_session_id() {
    int descriptor = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    char buffer[129];
    std::size_t filled = 0;
    while (filled < sizeof buffer) {
        ssize_t got = read(descriptor, buffer + filled, sizeof buffer - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(descriptor);
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    close(descriptor);
    std::string text(buffer, filled);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty() || text.size() > 127 || text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

}  // namespace zarnu::host
