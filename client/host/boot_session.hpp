#pragma once

#include <optional>
#include <string>

namespace zarnu::host {

// Stands in for the "kern.bootsessionuuid" sysctl: the kernel's random boot
// id from /proc/sys/kernel/random/boot_id without its trailing newline (a
// lower-case UUID here, where macOS gives upper case). Empty when it cannot
// be read or is not 1 to 127 bytes long.
std::optional<std::string> boot_session_id();

}  // namespace zarnu::host
