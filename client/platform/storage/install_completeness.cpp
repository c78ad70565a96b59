/*
 * Refuses unfinished folders by probing for marker names with one presence check. The image guard
 * climbs from the image's parent towards the root and applies the data-folder guard plus the
 * package markers at each level, so the nearest unfinished folder decides the error.
 */
#include "platform/storage/install_completeness.hpp"

#include <cstddef>

#include "domain/error.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t image_depth_bound = 256;

constexpr const char* package_markers[] = {
    ".zarnu-native-bundle-incomplete.json",
    ".zarnu-initial-package-incomplete.json",
    ".zarnu-launcher-package-incomplete.json",
};

// Any entry counts, a dangling link included; only a missing one is absent.
bool marker_present(const fs::path& folder, const char* marker) {
    return entry_exists(folder / marker);
}

}  // namespace

void require_complete_native_install(const fs::path& folder) {
    require(!marker_present(folder, setup_incomplete_marker), "native_install_incomplete",
            "Zarnu setup did not finish in " + path_utf8(folder) + ". Run the Zarnu installer again to repair it.",
            {"Run the Zarnu installer and choose Repair"});
}

void require_complete_native_install_image(const fs::path& image) {
    std::size_t depth = 0;
    // A root is its own parent, which ends the climb; a relative path ends at the empty path
    // instead. For /a/b/app the folders probed are /a/b, then /a.
    for (fs::path folder = image.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        require(++depth <= image_depth_bound, "unsafe_path", "Native image path is too deep");
        require_complete_native_install(folder);
        for (const char* marker : package_markers) {
            require(!marker_present(folder, marker), "native_install_incomplete",
                    "This image belongs to an unfinished package; it cannot start");
        }
    }
}

}  // namespace zarnu
