#pragma once

// Brand pieces for initial-package tests, made by tools that owe nothing to
// the code under test: icons and cursors written by icoutils' icotool from a
// picture Pillow draws, and a small theme with a real font and a notice.

#include <string>

#include "package_builder.hpp"

namespace zarnu::testing {

// A 16x16 icon file (type 1), or the same picture as a cursor file (type 2).
std::string icotool_icon(bool cursor = false);

// A theme naming one DejaVu font ("body.ttf") and one notice ("notice.txt").
PackageTheme small_package_theme();

// A brand with the icotool icon and the small theme.
PackageBrand sample_package_brand();

}  // namespace zarnu::testing
