#pragma once

// Stands in for the desktop's open-document events on macOS. The opener that
// the document handler registration installs passes the paths of the
// documents it was given in one environment variable and starts the helper
// without arguments:
//
//   ZARNU_LAUNCH_DOCUMENTS = path LF path LF ... path LF
//
// Each path is its bytes as the desktop gave them, 1 or more bytes with no
// NUL and no line feed, followed by one line feed (0x0A). At most 64 paths
// and 65536 bytes in all. The helper reads the value through
// process_environment with that bound and removes the variable before any
// thread starts, so that no child inherits it; paths that are too long or
// otherwise unusable are refused one by one by the helper's own checks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::host {

inline constexpr std::string_view launch_documents_variable = "ZARNU_LAUNCH_DOCUMENTS";
inline constexpr std::uint64_t launch_documents_bound = 65536;
inline constexpr std::size_t launch_documents_count = 64;

// The variable's value for these paths; "shortcut_document" when the list
// breaks the format or its bounds.
std::string encode_launch_documents(const std::vector<std::string>& paths);

// The paths of a value; an empty value holds none. "shortcut_document" when
// the value breaks the format or its bounds.
std::vector<std::string> decode_launch_documents(std::string_view value);

}  // namespace zarnu::host
