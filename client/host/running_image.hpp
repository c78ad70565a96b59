#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zarnu::host {

// Stands in for _NSGetExecutablePath: reads the link /proc/self/exe. Empty
// when the path needs more than `bound` bytes or the image cannot be named,
// which includes an image that was replaced or removed since it started
// (the kernel then appends " (deleted)" to a path that no longer exists).
std::optional<std::string> running_image_path(std::size_t bound);

}  // namespace zarnu::host
