/*
 * Turns a JSON theme definition into a checked Theme, or throws at the first broken rule.
 * parse_theme settles the schema, has theme_files check the named files before one is opened,
 * fills a single Theme through the read_ functions and measures contrast last, on the finished
 * colours. That order matters: the font, image and notice readers rely on theme_files having
 * checked the shape of their sections, and contrast needs the palette complete. Tables pairing
 * JSON names with member pointers drive most lookups, and no state is kept between calls.
 */
#include "domain/theme.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <set>
#include <string_view>
#include <system_error>

#include "domain/error.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* invalid = "invalid_theme";
// The error messages spell out this limit and the next as 12 and 100, so a change here needs the
// matching text changed too.
constexpr std::size_t max_named_files = 12;
constexpr std::size_t max_file_name = 100;
// 4 MiB for a font and, below, 256 KiB for a notice; both are handed to read_file as its limit.
// Images have no constant, because their limit follows from the permitted dimensions.
constexpr std::uint64_t max_font_bytes = 4194304;
constexpr std::uint64_t max_notice_bytes = 262144;
// A 14-byte file header plus the 40-byte information header. With no palette allowed, the pixels
// start right here.
constexpr std::uint32_t bmp_header_bytes = 54;

// Looked up in this order, so a definition missing several names the first.
constexpr std::array<std::pair<const char*, Rgb Theme::*>, 21> required_colors{{
    {"background", &Theme::background},
    {"panel", &Theme::panel},
    {"raised", &Theme::raised},
    {"well", &Theme::well},
    {"border", &Theme::border},
    {"text", &Theme::text},
    {"muted", &Theme::muted},
    {"accent", &Theme::accent},
    {"accent_hover", &Theme::accent_hover},
    {"accent_text", &Theme::accent_text},
    {"danger", &Theme::danger},
    {"danger_hover", &Theme::danger_hover},
    {"danger_text", &Theme::danger_text},
    {"warning", &Theme::warning},
    {"success", &Theme::success},
    {"focus", &Theme::focus},
    {"disabled", &Theme::disabled},
    {"disabled_text", &Theme::disabled_text},
    {"paper", &Theme::paper},
    {"ink", &Theme::ink},
    {"ink_muted", &Theme::ink_muted},
}};

// One row of the contrast table. The name completes the error message, and the member pointers let
// the same table be applied to any Theme.
struct ContrastPair {
    const char* name;
    Rgb Theme::*foreground;
    Rgb Theme::*background;
};

// Readable text on every surface it is drawn on, checked in this order.
constexpr std::array<ContrastPair, 14> text_pairs{{
    {"text on background", &Theme::text, &Theme::background},
    {"text on panel", &Theme::text, &Theme::panel},
    {"text on raised", &Theme::text, &Theme::raised},
    {"text on hover", &Theme::text, &Theme::hover},
    {"muted on background", &Theme::muted, &Theme::background},
    {"muted on panel", &Theme::muted, &Theme::panel},
    {"warning on panel", &Theme::warning, &Theme::panel},
    {"success on background", &Theme::success, &Theme::background},
    {"accent_text on accent", &Theme::accent_text, &Theme::accent},
    {"accent_text on accent_hover", &Theme::accent_text, &Theme::accent_hover},
    {"danger_text on danger", &Theme::danger_text, &Theme::danger},
    {"danger_text on danger_hover", &Theme::danger_text, &Theme::danger_hover},
    {"ink on paper", &Theme::ink, &Theme::paper},
    {"ink_muted on paper", &Theme::ink_muted, &Theme::paper},
}};

// Sizes are optional one by one: a name absent from the definition keeps the default in
// ThemeTextSizes.
constexpr std::array<std::pair<const char*, std::int32_t ThemeTextSizes::*>, 4> text_size_names{{
    {"title", &ThemeTextSizes::title},
    {"heading", &ThemeTextSizes::heading},
    {"body", &ThemeTextSizes::body},
    {"small", &ThemeTextSizes::small},
}};

// The font keys that are opened and kept. theme_files checks the file names under other keys as
// well, but nothing stores those.
constexpr std::array<std::pair<const char*, fs::path ThemeFonts::*>, 3> font_roles{{
    {"regular", &ThemeFonts::regular},
    {"bold", &ThemeFonts::bold},
    {"title", &ThemeFonts::title},
}};

constexpr std::array<std::pair<const char*, Rgb ThemeFrame::*>, 4> frame_colors{{
    {"outline", &ThemeFrame::outline},
    {"trim", &ThemeFrame::trim},
    {"gap", &ThemeFrame::gap},
    {"rivet", &ThemeFrame::rivet},
}};

using Extensions = std::vector<std::string_view>;
// Entries must be lower case and include the dot: file_name compares them with a lowered copy of
// the name, and without the dot a name such as "xttf" would pass.
const Extensions font_extensions{".ttf", ".otf"};
const Extensions image_extensions{".bmp"};
const Extensions notice_extensions{".txt"};

void object(const json& value, const std::string& name) {
    require(value.is_object(), invalid, "Theme " + name + " must be an object");
}

// Plain ASCII ranges, independent of the locale. Bytes from 0x80 up fail, so accented letters in
// UTF-8 are refused in file names.
bool ascii_letter_or_digit(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

char ascii_lower(char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// Plain names keep every resolved path directly inside the folder the
// resolver chose: no separator, no leading dot, never the definition itself.
std::string file_name(const json& value, const Extensions& extensions) {
    require(value.is_string(), invalid, "Theme files are named by text");
    // A reference into the JSON value, not a copy. The type check above has to come first, since
    // get_ref throws the library's own exception on a value that is not a string.
    const auto& name = value.get_ref<const std::string&>();
    const bool plain_bytes = std::all_of(name.begin(), name.end(), [](char byte) {
        const auto unsigned_byte = static_cast<unsigned char>(byte);
        return ascii_letter_or_digit(unsigned_byte) || byte == '.' || byte == '_' || byte == '-';
    });
    // The empty test stands before front(), which needs at least one character. Refusing a leading
    // dot also rules out "." and "..", which the permitted bytes alone would let through.
    require(!name.empty() && name.size() <= max_file_name && name.front() != '.' && name != "theme.json" &&
                plain_bytes,
            invalid, "Theme file names are 1 to 100 letters, digits, '.', '_' or '-': " + name);

    // Only the extension test uses the lowered copy. "Title.TTF" is accepted as a font and
    // returned with its case kept, because the resolver is promised the name as the definition
    // writes it.
    std::string lower(name.size(), '\0');
    std::transform(name.begin(), name.end(), lower.begin(), ascii_lower);
    const bool known = std::any_of(extensions.begin(), extensions.end(),
                                   [&](std::string_view extension) { return lower.ends_with(extension); });
    require(known, invalid, "Theme file has the wrong kind of extension: " + name);
    return name;
}

// Takes either case and returns 0 to 15, or -1 for a byte that is not a hex digit, which color
// turns into its error.
int hex_digit(char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    const char lower = ascii_lower(byte);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

Rgb color(const json& value) {
    constexpr const char* message = "Theme colours are written #rrggbb";
    require(value.is_string(), invalid, message);
    const auto& text = value.get_ref<const std::string&>();
    // Exactly seven bytes, so the loop's highest index, 2 + 2 * 2 = 6, stays inside the text.
    // Short forms such as #fff are refused.
    require(text.size() == 7 && text[0] == '#', invalid, message);
    std::array<std::uint8_t, 3> channels{};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int high = hex_digit(text[1 + 2 * i]);
        const int low = hex_digit(text[2 + 2 * i]);
        require(high >= 0 && low >= 0, invalid, message);
        // For "#1a2b3c" the first pass reads '1' and 'a', giving 1 * 16 + 10 = 26 for red. Two
        // digits reach at most 255, so the cast loses nothing.
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return {channels[0], channels[1], channels[2]};
}

// A link is refused even when it leads to a good file: the theme's files are
// copied and checked as they stand, not through what they point at.
std::string read_plain(const fs::path& path, std::uint64_t limit) {
    // The error code overload keeps a failed lookup from throwing a filesystem_error. The status
    // it then returns is not that of a regular file, so the failure is reported as a theme error
    // on the next line.
    std::error_code ignored;
    require(fs::is_regular_file(fs::symlink_status(path, ignored)), invalid,
            "Theme file is missing or not a plain file: " + path_utf8(path.filename()));
    return read_file(path, limit);
}

// Checks the first four bytes and returns only the path; the contents are dropped. A file shorter
// than four bytes yields a shorter signature and matches none of the three.
fs::path font(const json& value, const ThemeResolver& resolver) {
    const auto path = resolver(file_name(value, font_extensions));
    const auto bytes = read_plain(path, max_font_bytes);
    const std::string_view signature = std::string_view(bytes).substr(0, 4);
    // The explicit length of 4 is needed because this signature starts with a zero byte: taken as
    // a C string it would be empty.
    require(signature == std::string_view("\x00\x01\x00\x00", 4) || signature == "OTTO" || signature == "true",
            invalid, "Theme fonts must be TrueType or OpenType files");
    return path;
}

// Reads four bytes, lowest first; the caller makes sure offset + 4 is within the data. The bytes
// 36 00 03 00 give 0x30036, or 196662. Going through unsigned char stops a byte of 0x80 or more
// from being sign-extended over the higher bits.
std::uint32_t le32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

std::uint16_t le16(std::string_view bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                      static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

// Rows of 24-bit pixels are padded to whole 4-byte words.
std::uint64_t bmp_bytes(std::uint64_t width, std::uint64_t height) {
    // Adding 3 before the whole-number division rounds a row up: 3 pixels take 9 bytes and become
    // 12, while 256 pixels take 768 and stay 768. A 256 by 256 image is therefore 54 + 256 * 768 =
    // 196662 bytes.
    return bmp_header_bytes + height * ((3 * width + 3) / 4 * 4);
}

// Only the one BMP shape every decoder reads alike: a 40-byte header, 24 bits,
// no compression, no palette, rows bottom-up, nothing after the pixels.
ThemeImage image(const json& entry, std::uint32_t max_width, std::uint32_t max_height,
                 const ThemeResolver& resolver) {
    object(entry, "images");
    require(entry.contains("file"), invalid, "Theme image needs a file");
    ThemeImage result;
    result.path = resolver(file_name(entry.at("file"), image_extensions));
    if (entry.contains("pixel_art")) {
        const auto& pixel_art = entry.at("pixel_art");
        require(pixel_art.is_boolean(), invalid, "Theme pixel_art is true or false");
        result.pixel_art = pixel_art.get<bool>();
    }

    // The read limit is the exact file size of the largest permitted image, so no valid image is
    // longer.
    const auto bytes = read_plain(result.path, bmp_bytes(max_width, max_height));
    // The length must be settled before the fields are read: the furthest one, at offset 46, ends
    // at byte 50.
    require(bytes.size() >= bmp_header_bytes && bytes.starts_with("BM"), invalid, "Theme images are BMP files");
    // Both are read as unsigned. A BMP with its rows top-down stores a negative height, which
    // shows up here as a huge number and fails the range check below.
    result.width = le32(bytes, 18);
    result.height = le32(bytes, 22);
    require(result.width >= 1 && result.width <= max_width && result.height >= 1 && result.height <= max_height,
            invalid,
            "Theme image is larger than " + std::to_string(max_width) + "\xC3\x97" + std::to_string(max_height) +
                " pixels");
    // In order: file size, pixel offset, header size, planes, bits per pixel, compression and
    // colours used. The final comparison ties the real length to the dimensions, so both truncated
    // pixels and trailing bytes are refused. The range check has already run, which keeps that
    // product small.
    require(le32(bytes, 2) == bytes.size() && le32(bytes, 10) == bmp_header_bytes && le32(bytes, 14) == 40 &&
                le16(bytes, 26) == 1 && le16(bytes, 28) == 24 && le32(bytes, 30) == 0 && le32(bytes, 46) == 0 &&
                bytes.size() == bmp_bytes(result.width, result.height),
            invalid, "Theme images must be uncompressed 24-bit BMP files");
    return result;
}

// The JSON library keeps unsigned and signed integers as separate kinds, so each is compared in
// its own type. A fractional number fails even when its value is whole, as 16.0 does.
bool in_text_size_range(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 10 && value.get<std::uint64_t>() <= 48;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 10 && value.get<std::int64_t>() <= 48;
    return false;
}

// Being noreturn lets parse_theme end in its catch block without returning a Theme.
[[noreturn]] void malformed() { throw Error(invalid, "Theme definition is malformed"); }

// A version that is not a whole number is malformed rather than another
// schema, as is a kind that is not text.
void read_schema(const json& definition) {
    // A missing version stays 0 and a missing kind stays empty, so both end as an unsupported
    // schema rather than a malformed one.
    std::int64_t version = 0;
    if (definition.contains("schema_version")) {
        const auto& value = definition.at("schema_version");
        if (!value.is_number_integer()) malformed();
        version = value.get<std::int64_t>();
    }
    // A kind that is not text makes get throw the JSON library's type error, which parse_theme
    // reports as malformed.
    const auto kind = definition.contains("kind") ? definition.at("kind").get<std::string>() : std::string();
    require(version == 1 && kind == "zarnu-theme", invalid, "Unsupported theme schema");
}

void read_colors(const json& definition, Theme& theme) {
    // Throws the library's exception when "colors" is absent, so that case is reported as
    // malformed, while a single missing colour gets its own message.
    const auto& colors = definition.at("colors");
    object(colors, "colors");
    for (const auto& [name, field] : required_colors) {
        require(colors.contains(name), invalid, std::string("Theme needs the colour ") + name);
        theme.*field = color(colors.at(name));
    }
    // Must follow the loop, because the fallback is the definition's own raised colour and not the
    // built-in one. With the required colours and this line, no colour of the default palette
    // survives into a parsed theme.
    theme.hover = colors.contains("hover") ? color(colors.at("hover")) : theme.raised;
    if (colors.contains("button")) theme.button = color(colors.at("button"));
}

void read_style(const json& definition, Theme& theme) {
    if (definition.contains("corners")) {
        const auto& corners = definition.at("corners");
        // Comparing with text is false for any other JSON type, so a number or a boolean fails
        // here without a separate type check.
        require(corners == "square" || corners == "rounded", invalid, "Theme corners are square or rounded");
        theme.square_corners = corners == "square";
    }
    if (definition.contains("bevel")) {
        const auto& bevel = definition.at("bevel");
        require(bevel.is_boolean(), invalid, "Theme bevel is true or false");
        theme.bevel = bevel.get<bool>();
    }
}

void read_frame(const json& definition, Theme& theme) {
    if (!definition.contains("frame")) return;
    const auto& frame = definition.at("frame");
    object(frame, "frame");
    // A frame is all four colours or none, so presence is settled before any
    // colour's spelling is judged.
    for (const auto& [name, field] : frame_colors)
        require(frame.contains(name), invalid, std::string("Theme frame needs the colour ") + name);
    // Filled on the side and assigned whole, so theme.frame is either empty or has all four
    // colours from the definition.
    ThemeFrame result;
    for (const auto& [name, field] : frame_colors) result.*field = color(frame.at(name));
    theme.frame = result;
}

void read_text_sizes(const json& definition, Theme& theme) {
    if (!definition.contains("text_sizes")) return;
    const auto& sizes = definition.at("text_sizes");
    object(sizes, "text_sizes");
    for (const auto& [name, field] : text_size_names) {
        if (!sizes.contains(name)) continue;
        const auto& size = sizes.at(name);
        require(in_text_size_range(size), invalid, "Theme text sizes are 10 to 48 pixels");
        // The range check above guarantees 10 to 48, so narrowing to 32 bits cannot change the
        // value.
        theme.text_sizes.*field = static_cast<std::int32_t>(size.get<std::int64_t>());
    }
}

// Expects theme_files to have run: it has already refused a "fonts" that is not an object and
// checked the names under every key.
void read_fonts(const json& definition, const ThemeResolver& resolver, Theme& theme) {
    if (!definition.contains("fonts")) return;
    const auto& fonts = definition.at("fonts");
    for (const auto& [role, field] : font_roles)
        if (fonts.contains(role)) theme.fonts.*field = font(fonts.at(role), resolver);
}

// Other members of "images" are only named files: counted and checked by
// name, never opened.
void read_images(const json& definition, const ThemeResolver& resolver, Theme& theme) {
    if (!definition.contains("images")) return;
    const auto& images = definition.at("images");
    // The numbers are the greatest width and height in pixels; smaller pictures of any proportion
    // are accepted.
    if (images.contains("icon")) theme.icon = image(images.at("icon"), 256, 256, resolver);
    if (images.contains("banner")) theme.banner = image(images.at("banner"), 2048, 1024, resolver);
}

// Notices are shown by the front ends; here they only have to be there.
void read_notices(const json& definition, const ThemeResolver& resolver) {
    if (!definition.contains("notices")) return;
    for (const auto& notice : definition.at("notices"))
        read_plain(resolver(file_name(notice, notice_extensions)), max_notice_bytes);
}

// Equality passes, and the first failing pair in table order is the one reported. It runs after
// the files are read, so a bad font or image is reported before a weak palette.
void require_contrast(const Theme& theme) {
    for (const auto& pair : text_pairs)
        require(contrast(theme.*pair.foreground, theme.*pair.background) >= 4.5, invalid,
                std::string("Theme contrast is below 4.5:1 for ") + pair.name);
    // The button colour is optional, so its type does not fit the table's member pointers and it
    // is checked by hand. When absent there is nothing to measure.
    if (theme.button)
        require(contrast(theme.text, *theme.button) >= 4.5, invalid,
                "Theme contrast is below 4.5:1 for text on button");
    require(contrast(theme.focus, theme.background) >= 3.0 && contrast(theme.focus, theme.panel) >= 3.0, invalid,
            "Theme focus colour is below 3:1 against the background or panel");
}

// Undoes the sRGB transfer curve, mapping 0 to 0 and 255 to 1. Channels up to 10 (10 / 255 is
// about 0.039) take the straight part, those from 11 up the power curve.
double linear_channel(std::uint8_t channel) {
    const double s = channel / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

// Relative luminance. The weights add up to 1, so white gives 1 and black gives 0.
double luminance(Rgb color) {
    return 0.2126 * linear_channel(color.r) + 0.7152 * linear_channel(color.g) + 0.0722 * linear_channel(color.b);
}

}  // namespace

// Can be called without parse_theme, and then says nothing about the schema, colours or contents
// of the files. Names are collected in a fixed order, and duplicates are looked for only once all
// are known.
std::vector<std::string> theme_files(const json& definition) {
    object(definition, "definition");
    std::vector<std::string> names;
    if (definition.contains("fonts")) {
        const auto& fonts = definition.at("fonts");
        object(fonts, "fonts");
        for (const auto& [role, name] : fonts.items()) names.push_back(file_name(name, font_extensions));
    }
    if (definition.contains("images")) {
        const auto& images = definition.at("images");
        object(images, "images");
        for (const auto& [role, entry] : images.items()) {
            object(entry, "images");
            require(entry.contains("file"), invalid, "Theme image needs a file");
            names.push_back(file_name(entry.at("file"), image_extensions));
        }
    }
    if (definition.contains("notices")) {
        const auto& notices = definition.at("notices");
        require(notices.is_array(), invalid, "Theme notices are a list of files");
        for (const auto& notice : notices) names.push_back(file_name(notice, notice_extensions));
    }
    // Names compare bytewise: two names that differ only in case are two files
    // here, even where a volume would fold them into one.
    const std::set<std::string> distinct(names.begin(), names.end());
    // A name used twice shrinks the set and is refused, so regular and bold cannot share one font
    // file, nor icon and banner one picture.
    require(distinct.size() == names.size() && names.size() <= max_named_files, invalid,
            "A theme names at most 12 distinct files");
    return names;
}

// Returns a Theme only when each step has passed; a throw leaves the caller with nothing
// half-filled. Lookups and conversions that the readers leave unguarded surface as JSON exceptions
// and become the malformed error here.
Theme parse_theme(const json& definition, const ThemeResolver& resolver) {
    try {
        object(definition, "definition");
        read_schema(definition);
        theme_files(definition);
        Theme theme;
        read_colors(definition, theme);
        read_style(definition, theme);
        read_frame(definition, theme);
        read_text_sizes(definition, theme);
        read_fonts(definition, resolver, theme);
        read_images(definition, resolver, theme);
        read_notices(definition, resolver);
        require_contrast(theme);
        return theme;
    } catch (const json::exception&) {
        malformed();
    }
}

double contrast(Rgb first, Rgb second) {
    const double a = luminance(first);
    const double b = luminance(second);
    // Dividing the lighter by the darker makes the argument order irrelevant. The 0.05 keeps the
    // divisor above zero: white on black gives 1.05 / 0.05 = 21, and equal colours give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

}  // namespace zarnu
