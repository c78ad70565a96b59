#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/theme.hpp"

namespace zarnu::testing {

// A palette that passes every contrast pair, with "hover" and "button" given.
nlohmann::json valid_theme_colors();

// A definition with only the required members and the colours above.
nlohmann::json minimal_theme_definition();

// Fonts from Debian's fonts-dejavu-core: real TrueType files.
std::filesystem::path system_font(const std::string& name);

// Pictures drawn by Debian's Pillow, an encoder the code under test has no
// part in: filled with `bmp_fill`, with the top-left pixel in `bmp_corner`.
struct BmpRequest {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alpha = false;  // RGBA, which Pillow writes as a 32-bit BMP
};
constexpr Rgb bmp_fill{200, 30, 60};
constexpr Rgb bmp_corner{10, 220, 90};
void encode_bmps(const std::filesystem::path& folder, const std::vector<BmpRequest>& requests);

// Writes an installed-style theme folder that names every kind of file:
// three fonts, an icon, a banner and two notices, under the names of
// `full_theme_definition`.
void write_full_theme(const std::filesystem::path& folder);
nlohmann::json full_theme_definition();

}  // namespace zarnu::testing
