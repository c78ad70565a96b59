#include "host/running_image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace zarnu::host {

std::optional<std::string> running_image_path(std::size_t bound) {
    // One byte more than the bound tells a path that fits from one that was cut.
    std::vector<char> buffer(bound + 1, '\0');
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) > bound) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    struct stat status {};
    if (path.size() > deleted.size() && std::string_view(path).ends_with(deleted) &&
        lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return path;
}

}  // namespace zarnu::host
