/*
 * Builds theme definitions as JSON and lays out a complete theme folder that matches the fullest
 * of them. The minimal definition wraps the color table, and the full one extends the minimal one,
 * so a change to the colors reaches both. `write_full_theme` then supplies the files that the full
 * definition names: fonts copied from the system, pictures drawn by a Python child process, and
 * short notices. The file names in those two functions must therefore stay in step.
 */
#include "theme_fixtures.hpp"

#include <gtest/gtest.h>

#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The arguments after the script are the folder, the fill color, the corner color, then one
// request per picture. A request such as "a.bmp:RGBA:33:17" is split at colons, so a file name
// must not contain one. The top left pixel gets the corner color, which lets a reader of the
// picture tell which way up it is; RGBA pictures are fully opaque.
constexpr const char* pillow_script = R"(
import sys
from PIL import Image

folder, fill, corner = sys.argv[1], sys.argv[2], sys.argv[3]
def channels(text, alpha):
    values = tuple(int(part) for part in text.split(','))
    return values + ((255,) if alpha else ())
for request in sys.argv[4:]:
    name, mode, width, height = request.split(':')
    image = Image.new(mode, (int(width), int(height)), channels(fill, mode == 'RGBA'))
    image.putpixel((0, 0), channels(corner, mode == 'RGBA'))
    image.save(folder + '/' + name, 'BMP')
)";

// Matches the script's split at commas: channels 16, 32 and 48 become "16,32,48".
std::string channel_text(Rgb color) {
    return std::to_string(color.r) + "," + std::to_string(color.g) + "," + std::to_string(color.b);
}

}  // namespace

// Each call returns a fresh object, so a test can drop or spoil one color without touching another
// test's copy.
json valid_theme_colors() {
    return {{"background", "#101418"}, {"panel", "#181c24"},        {"raised", "#222833"},
            {"well", "#0c0f13"},       {"border", "#5a6475"},       {"hover", "#2a3140"},
            {"button", "#2b3442"},     {"text", "#f2f4f8"},         {"muted", "#b4bcc8"},
            {"accent", "#1f56b0"},     {"accent_hover", "#1a4a99"}, {"accent_text", "#ffffff"},
            {"danger", "#b0283f"},     {"danger_hover", "#9a2236"}, {"danger_text", "#ffffff"},
            {"warning", "#f0b429"},    {"success", "#3fb37f"},      {"focus", "#ffd24a"},
            {"disabled", "#303744"},   {"disabled_text", "#7d8796"}, {"paper", "#0d1117"},
            {"ink", "#f0f3f7"},        {"ink_muted", "#aab5c4"}};
}

json minimal_theme_definition() {
    return {{"schema_version", 1}, {"kind", "zarnu-theme"}, {"colors", valid_theme_colors()}};
}

fs::path system_font(const std::string& name) {
    const fs::path path = fs::path("/usr/share/fonts/truetype/dejavu") / name;
    // Checked here so that a missing font package gives a message saying what to install, not a
    // bare copy error later.
    if (!fs::is_regular_file(path))
        throw std::runtime_error(path.string() + " is missing: install fonts-dejavu-core (scripts/install-deps.sh)");
    return path;
}

void encode_bmps(const fs::path& folder, const std::vector<BmpRequest>& requests) {
    // All requests go to a single Python process, so many pictures cost one interpreter start. The
    // folder must exist, since the script only saves into it.
    std::vector<std::string> arguments{"-c", pillow_script, folder.string(), channel_text(bmp_fill),
                                       channel_text(bmp_corner)};
    for (const auto& request : requests)
        arguments.push_back(request.name + (request.alpha ? ":RGBA:" : ":RGB:") + std::to_string(request.width) +
                            ":" + std::to_string(request.height));
    // Declared before the run that uses its path, so it is destroyed after it.
    TempDir output;
    ProgramRun encoder(ZARNU_PYTHON, arguments, {}, output.path());
    const int status = encoder.wait();
    // Standard error is added to the exception because the exit status alone would not tell which
    // request or import failed.
    if (status != 0) throw std::runtime_error("Pillow could not write the test pictures: " + encoder.standard_error());
}

json full_theme_definition() {
    auto definition = minimal_theme_definition();
    definition["corners"] = "square";
    definition["bevel"] = true;
    // The values vary on purpose in form: upper and lower case hex digits here, and both `.ttf`
    // and `.TTF` among the font names below.
    definition["frame"] = {{"outline", "#010203"}, {"trim", "#A0B0C0"}, {"gap", "#000000"}, {"rivet", "#ffffff"}};
    definition["text_sizes"] = {{"title", 32}, {"heading", 22}, {"body", 15}, {"small", 12}};
    definition["fonts"] = {{"regular", "Sans.ttf"}, {"bold", "Sans-Bold.TTF"}, {"title", "Serif.ttf"}};
    // Only the icon sets `pixel_art`; the banner leaves the key out, so one definition covers both
    // forms.
    definition["images"] = {{"icon", {{"file", "icon.bmp"}, {"pixel_art", true}}}, {"banner", {{"file", "banner.bmp"}}}};
    definition["notices"] = {"LICENSE.txt", "credits.txt"};
    return definition;
}

void write_full_theme(const fs::path& folder) {
    fs::create_directories(folder);
    // `copy_file` without options refuses an existing target, so a second call on the same folder
    // throws here.
    fs::copy_file(system_font("DejaVuSans.ttf"), folder / "Sans.ttf");
    fs::copy_file(system_font("DejaVuSans-Bold.ttf"), folder / "Sans-Bold.TTF");
    fs::copy_file(system_font("DejaVuSerif.ttf"), folder / "Serif.ttf");
    encode_bmps(folder, {{"icon.bmp", 255, 3}, {"banner.bmp", 33, 17}});
    write_text(folder / "LICENSE.txt", "Fonts: DejaVu, free license.\n");
    write_text(folder / "credits.txt", "Made by the test.\n");
    // The definition is written last, when the files it names are already in place.
    write_text(folder / "theme.json", full_theme_definition().dump());
}

}  // namespace zarnu::testing
