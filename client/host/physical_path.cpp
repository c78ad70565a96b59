/*
 * Names a descriptor by reading its link under /proc/self/fd.
 */
#include "host/physical_path.hpp"

#include <unistd.h>

#include <array>
#include <string>

namespace zarnu::host {

std::optional<std::string> physical_path(int descriptor) {
    if (descriptor < 0) return std::nullopt;
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    std::array<char, 4096> buffer{};
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target without an error, so a full buffer counts as cut: 4095 bytes
    // pass, 4096 do not.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace zarnu::host
