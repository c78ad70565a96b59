#pragma once

// The running-image checks that launcher and maintenance code share: which
// store version holds an image, and which images must not start the product.
// Internal to the launcher source; both read the path text alone.

#include <filesystem>
#include <optional>
#include <string>

namespace zarnu {

// The version that holds a running image: the data folder of its store
// (canonical) and the version folder's name.
struct ManagedVersion {
    std::filesystem::path root;
    std::string manifest_sha256;
};

// Refuses an image inside a temporary maintenance copy, an unfinished
// installation or package, or a store's staging folder ("launcher_staging").
void reject_staged_image(const std::filesystem::path& image);

// The outermost ".../launcher/versions/<64 characters>" above the image, or
// none. A 64-character name that is not lower-case hexadecimal fails
// "launcher_state". Callers run reject_staged_image first, which bounds the walk.
std::optional<ManagedVersion> managed_version(const std::filesystem::path& image);

// Whether two paths name one file (device and inode, links followed). Both
// must exist: one that cannot be looked at fails "file_read".
bool same_file(const std::filesystem::path& left, const std::filesystem::path& right);

}  // namespace zarnu
