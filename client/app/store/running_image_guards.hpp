#pragma once

// Where a launcher or helper process runs from decides what it may do: only
// an image inside a confirmed version of a launcher store may protect that
// version, and a native helper must also be, byte for byte, the helper its
// release declares.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/files/file_lock.hpp"

namespace zarnu {

// Whether this process was started as a pending candidate: its startup nonce
// variable is set and not empty. The value's form is not examined.
bool launcher_startup_pending();

// Verifies a native helper image for its role ("maintenance",
// "maintenance-gui" or "crash-handler") and returns its version's lease, held
// shared; none for an image outside a managed version. An empty `build_id`
// is read from the version's stored descriptor.
std::unique_ptr<FileLock> launcher_helper_guard(const std::filesystem::path& image, std::string_view role,
                                                std::string_view build_id);

}  // namespace zarnu
