#pragma once
// The installation-completeness guards: a folder that an installer or a
// package unpacking has not finished refuses to run anything from it. They
// only look for marker entries (of any kind, a dangling link included) and
// change nothing, so every layer that starts or opens something may ask them.

#include <filesystem>

namespace zarnu {

inline constexpr const char* setup_incomplete_marker = ".zarnu-setup-incomplete";

// Refuses a data folder that holds ".zarnu-setup-incomplete"
// ("native_install_incomplete", with the next step to repair).
void require_complete_native_install(const std::filesystem::path& folder);

// Refuses an executable image when any folder that contains it (nearest first,
// the root excluded) holds the setup marker or an unfinished-package marker.
void require_complete_native_install_image(const std::filesystem::path& image);

}  // namespace zarnu
