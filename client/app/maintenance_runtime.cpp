/*
 * Recognises temporary maintenance folders by their name prefix and refuses an image that has one
 * anywhere above it.
 */
#include "app/maintenance_runtime.hpp"

#include <string>
#include <string_view>

#include "domain/error.hpp"
#include "platform/paths.hpp"

namespace zarnu {

namespace {

constexpr std::string_view copy_folder_prefix = "zarnu-maintenance-";

}  // namespace

bool maintenance_copy_folder(const std::filesystem::path& folder) {
    return path_utf8(folder.filename()).starts_with(copy_folder_prefix);
}

void require_maintenance_runtime_image(const std::filesystem::path& image) {
    // A root is its own parent, so the second test ends the walk there; a relative path ends at
    // the empty parent instead.
    for (auto folder = image.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        require(!maintenance_copy_folder(folder), "maintenance_copy",
                "A temporary maintenance helper cannot start Zarnu");
    }
}

}  // namespace zarnu
