#pragma once

// The graphical theme of an installation: a palette, a few style switches,
// text sizes, fonts, an icon and a banner. A theme travels as a JSON
// definition (kind "zarnu-theme") that names its files by plain names; the
// caller decides where those names live by passing a resolver. The front ends
// that draw with a theme lie outside the core: it only keeps and validates it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarnu {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct ThemeFrame {
    Rgb outline;
    Rgb trim;
    Rgb gap;
    Rgb rivet;

    friend bool operator==(const ThemeFrame&, const ThemeFrame&) = default;
};

// A picture the theme names; only its header is kept, the pixels are read
// again by whoever draws it.
struct ThemeImage {
    std::filesystem::path path;  // as the resolver returned it
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool pixel_art = false;

    friend bool operator==(const ThemeImage&, const ThemeImage&) = default;
};

struct ThemeTextSizes {
    std::int32_t title = 28;
    std::int32_t heading = 20;
    std::int32_t body = 16;
    std::int32_t small = 14;

    friend bool operator==(const ThemeTextSizes&, const ThemeTextSizes&) = default;
};

// Empty paths mean the front end's own font.
struct ThemeFonts {
    std::filesystem::path regular;
    std::filesystem::path bold;
    std::filesystem::path title;

    friend bool operator==(const ThemeFonts&, const ThemeFonts&) = default;
};

// A default-constructed theme is the built-in dark palette. It never went
// through the contrast rule and would not pass it: two of its accent pairs
// sit just under 4.5:1.
struct Theme {
    Rgb background{0x14, 0x18, 0x1f};
    Rgb panel{0x1d, 0x23, 0x2e};
    Rgb raised{0x28, 0x30, 0x3e};
    Rgb well{0x14, 0x18, 0x1f};
    Rgb border{0x54, 0x60, 0x73};
    std::optional<Rgb> button;
    Rgb hover{0x28, 0x30, 0x3e};
    Rgb text{0xf0, 0xf3, 0xf7};
    Rgb muted{0xaa, 0xb5, 0xc4};
    Rgb accent{0x25, 0x63, 0xc9};
    Rgb accent_hover{0x34, 0x74, 0xde};
    Rgb accent_text{0xff, 0xff, 0xff};
    Rgb danger{0xc4, 0x31, 0x4b};
    Rgb danger_hover{0xd6, 0x42, 0x5c};
    Rgb danger_text{0xff, 0xff, 0xff};
    Rgb warning{0xf0, 0xb4, 0x29};
    Rgb success{0x3f, 0xb3, 0x7f};
    Rgb focus{0xff, 0xd2, 0x4a};
    Rgb disabled{0x30, 0x37, 0x44};
    Rgb disabled_text{0x7d, 0x87, 0x96};
    Rgb paper{0x0d, 0x11, 0x17};
    Rgb ink{0xf0, 0xf3, 0xf7};
    Rgb ink_muted{0xaa, 0xb5, 0xc4};
    bool square_corners = false;
    bool bevel = false;
    std::optional<ThemeFrame> frame;
    ThemeTextSizes text_sizes;
    ThemeFonts fonts;
    std::optional<ThemeImage> icon;
    std::optional<ThemeImage> banner;

    friend bool operator==(const Theme&, const Theme&) = default;
};

// Turns a file name exactly as the definition writes it into the path to read.
using ThemeResolver = std::function<std::filesystem::path(const std::string& name)>;

// The validated theme of a definition; throws "invalid_theme" at the first
// rule broken. Reads only the fonts, images and notices the definition names,
// each through `resolver`; failures of those reads and of the resolver keep
// their own codes.
Theme parse_theme(const nlohmann::json& definition, const ThemeResolver& resolver);

// Every file a definition names: fonts by key, then the images' files by key,
// then the notices in order. Checks the names but reads nothing.
std::vector<std::string> theme_files(const nlohmann::json& definition);

// The contrast ratio of two colours, from 1 to 21; the order does not matter.
double contrast(Rgb first, Rgb second);

// An installed theme lives in DATA/native/theme: theme.json and the files it
// names, side by side.
std::filesystem::path theme_directory(const std::filesystem::path& data_folder);

// The theme of a theme folder, or none when it holds no theme that loads.
// Loading is best effort, so no failure gets out.
std::optional<Theme> load_theme(const std::filesystem::path& folder) noexcept;

// Makes the data folder's installed theme current when it loads; otherwise
// the current theme stays.
void use_installed_theme(const std::filesystem::path& data_folder) noexcept;

// The process-wide current theme, the defaults until one is set. Readers and
// writers take no lock: set it before other threads read it.
const Theme& theme();
void set_theme(Theme value);

}  // namespace zarnu
