#pragma once

// Stands in for fcntl(F_GETPATH_NOFIRMLINK): the path of an open descriptor as
// the kernel names it, read from /proc/self/fd. There are no firmlinks here;
// a place that is reachable through a bind mount is named by the mount the
// descriptor was opened through.

#include <optional>
#include <string>

namespace zarnu::host {

// Empty when the link cannot be read or needs more than 4095 bytes.
std::optional<std::string> physical_path(int descriptor);

}  // namespace zarnu::host
