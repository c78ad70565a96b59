#include "host/running_image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "host/proc_text.hpp"

namespace zarnu::host {

namespace {

constexpr std::string_view deleted = " (deleted)";

// The text of an image link, or empty when it cannot be read within `bound`.
std::optional<std::string> image_link(const std::string& link, std::size_t bound) {
    // One byte more than the bound tells a path that fits from one that was cut.
    std::vector<char> buffer(bound + 1, '\0');
    const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) > bound) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Whether the link names an image that is gone: the kernel's suffix on a path
// that no longer exists (a file really named so still exists).
bool removed_image(const std::string& path) {
    struct stat status {};
    return path.size() > deleted.size() && std::string_view(path).ends_with(deleted) &&
           lstat(path.c_str(), &status) != 0;
}

}  // namespace

std::optional<std::string> running_image_path(std::size_t bound) {
    std::optional<std::string> path = image_link("/proc/self/exe", bound);
    if (!path || removed_image(*path)) return std::nullopt;
    return path;
}

std::optional<std::string> process_image_path(std::uint64_t pid, std::size_t bound) {
    std::optional<std::string> path = image_link("/proc/" + std::to_string(pid) + "/exe", bound);
    if (path && removed_image(*path)) path->resize(path->size() - deleted.size());
    return path;
}

std::optional<std::string> process_working_folder(std::uint64_t pid, std::size_t bound) {
    std::optional<std::string> path = image_link("/proc/" + std::to_string(pid) + "/cwd", bound);
    if (path && removed_image(*path)) path->resize(path->size() - deleted.size());
    return path;
}

std::optional<std::vector<std::string>> process_arguments(std::uint64_t pid, std::size_t bound) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    std::string text;
    if (read_proc_text(path.c_str(), bound, text) != 0 || text.empty()) return std::nullopt;
    // Each argument ends with a NUL; what follows the last one was cut at the bound.
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (arguments.empty()) return std::nullopt;
    return arguments;
}

}  // namespace zarnu::host
