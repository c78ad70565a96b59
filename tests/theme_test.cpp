/*
 * Checks the theme parser by taking a valid JSON definition, changing it, and comparing the parsed
 * Theme, or the error code and sentence, with what is expected. A resolver callback turns file
 * names into paths, so a test decides where files are found and can record or refuse the requests.
 * The ThemeFolder tests share one folder made once for the suite and must leave it as it is; the
 * font and image tests craft files in folders of their own. The contrast tests use definitions
 * without files. Where two rules are broken at once, the expected sentence fixes the order of the
 * checks.
 */
#include "domain/theme.hpp"

#include <SDL3/SDL.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "theme_fixtures.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

constexpr const char* invalid = "invalid_theme";
// This prefix and the two after it end in a colon and a space; the cases append the offending name
// exactly as it was written.
constexpr const char* name_rule = "Theme file names are 1 to 100 letters, digits, '.', '_' or '-': ";
constexpr const char* wrong_extension = "Theme file has the wrong kind of extension: ";
constexpr const char* not_plain = "Theme file is missing or not a plain file: ";
constexpr const char* bad_colour = "Theme colours are written #rrggbb";
constexpr const char* bad_size = "Theme text sizes are 10 to 48 pixels";
constexpr const char* too_many = "A theme names at most 12 distinct files";
constexpr const char* not_24_bit = "Theme images must be uncompressed 24-bit BMP files";
// The escapes are the UTF-8 bytes of the multiplication sign. The literal is split because a hex
// escape takes in the hex digits that follow it, so \x97 would otherwise run on into 256.
constexpr const char* icon_too_large = "Theme image is larger than 256\xC3\x97" "256 pixels";
constexpr const char* banner_too_large = "Theme image is larger than 2048\xC3\x97" "1024 pixels";

// Captures the folder by value, so the resolver can outlive its argument. It joins paths without
// looking at the disk; a missing file, a folder or a link is left for the parser to refuse.
ThemeResolver in_folder(const fs::path& folder) {
    return [folder](const std::string& name) { return folder / name; };
}

std::string read_bytes(const fs::path& path) {
    return testing::read_text(path);
}

// Writes the value lowest byte first, the byte order of BMP header fields: 124 becomes 7c 00 00
// 00. The string must already hold offset + 4 bytes, because operator[] neither grows it nor
// checks the index.
void put32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// One full theme folder for the whole suite, with a few extra entries the
// refusal cases point at.
class ThemeFolder : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The link points at a good font, so its
    // refusal can only be about being a link. The two long notices lie on either side of the
    // 262144-byte (256 KiB) read limit, one exactly on it and one a byte over.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempDir>();
        testing::write_full_theme(dir());
        // Needs a file system that tells case apart; elsewhere this would overwrite LICENSE.txt.
        testing::write_text(dir() / "license.txt", "The same notice under a name that differs in case.\n");
        fs::create_directory(dir() / "Folder.ttf");
        fs::create_symlink(dir() / "Sans.ttf", dir() / "Link.ttf");
        testing::write_text(dir() / "huge.txt", std::string(262145, 'n'));
        testing::write_text(dir() / "largest.txt", std::string(262144, 'n'));
    }
    static void TearDownTestSuite() { folder_.reset(); }
    // Dereferences folder_, so it is valid only between the suite's set-up and tear-down.
    static const fs::path& dir() { return folder_->path(); }

    static Theme parse(const json& definition) { return parse_theme(definition, in_folder(dir())); }

    // Static because GoogleTest makes a new fixture object for each test, while the folder has to
    // last for the whole suite.
    static std::unique_ptr<TempDir> folder_;
};
std::unique_ptr<TempDir> ThemeFolder::folder_;

TEST_F(ThemeFolder, ParsesADefinitionThatUsesEveryKindOfFile) {
    auto definition = testing::full_theme_definition();
    // Named only: counted and checked by name, never opened.
    definition["fonts"]["mono"] = "Mono.ttf";
    // "splash" is a key without a role in Theme: the name shows up in theme_files() but is never
    // passed to the resolver, so no such file has to exist.
    definition["images"]["splash"] = {{"file", "splash.bmp"}};
    std::vector<std::string> asked;
    // Records the names in the order the parser asks for them, then resolves them as in_folder()
    // would.
    const Theme theme = parse_theme(definition, [&](const std::string& name) {
        asked.push_back(name);
        return dir() / name;
    });

    Theme expected;
    expected.background = {0x10, 0x14, 0x18};
    expected.panel = {0x18, 0x1c, 0x24};
    expected.raised = {0x22, 0x28, 0x33};
    expected.well = {0x0c, 0x0f, 0x13};
    expected.border = {0x5a, 0x64, 0x75};
    expected.button = Rgb{0x2b, 0x34, 0x42};
    expected.hover = {0x2a, 0x31, 0x40};
    expected.text = {0xf2, 0xf4, 0xf8};
    expected.muted = {0xb4, 0xbc, 0xc8};
    expected.accent = {0x1f, 0x56, 0xb0};
    expected.accent_hover = {0x1a, 0x4a, 0x99};
    expected.accent_text = {0xff, 0xff, 0xff};
    expected.danger = {0xb0, 0x28, 0x3f};
    expected.danger_hover = {0x9a, 0x22, 0x36};
    expected.danger_text = {0xff, 0xff, 0xff};
    expected.warning = {0xf0, 0xb4, 0x29};
    expected.success = {0x3f, 0xb3, 0x7f};
    expected.focus = {0xff, 0xd2, 0x4a};
    expected.disabled = {0x30, 0x37, 0x44};
    expected.disabled_text = {0x7d, 0x87, 0x96};
    expected.paper = {0x0d, 0x11, 0x17};
    expected.ink = {0xf0, 0xf3, 0xf7};
    expected.ink_muted = {0xaa, 0xb5, 0xc4};
    expected.square_corners = true;
    expected.bevel = true;
    expected.frame = ThemeFrame{{0x01, 0x02, 0x03}, {0xa0, 0xb0, 0xc0}, {0, 0, 0}, {0xff, 0xff, 0xff}};
    // The order is title, heading, body, small.
    expected.text_sizes = {32, 22, 15, 12};
    expected.fonts = {dir() / "Sans.ttf", dir() / "Sans-Bold.TTF", dir() / "Serif.ttf"};
    // The widths 255 and 33 are not multiples of four, so the pixel rows carry padding: 255 * 3 =
    // 765 bytes are stored as 768, and 33 * 3 = 99 as 100.
    expected.icon = ThemeImage{dir() / "icon.bmp", 255, 3, true};
    expected.banner = ThemeImage{dir() / "banner.bmp", 33, 17, false};
    EXPECT_EQ(theme, expected);

    // Names reach the resolver as written, case and all, and only the files
    // with a role are opened.
    EXPECT_EQ(asked, (std::vector<std::string>{"Sans.ttf", "Sans-Bold.TTF", "Serif.ttf", "icon.bmp", "banner.bmp",
                                               "LICENSE.txt", "credits.txt"}));
    // The order differs from the resolver's. Here the JSON object's sorted keys decide, bold,
    // mono, regular, title and then banner, icon, splash, with the notices last in list order. The
    // resolver is asked by role instead: regular, bold, title, icon, banner, then the notices.
    EXPECT_EQ(theme_files(definition),
              (std::vector<std::string>{"Sans-Bold.TTF", "Mono.ttf", "Sans.ttf", "Serif.ttf", "banner.bmp",
                                        "icon.bmp", "splash.bmp", "LICENSE.txt", "credits.txt"}));
}

TEST_F(ThemeFolder, MinimalDefinitionKeepsTheDefaultsOfWhatItLeavesOut) {
    auto definition = testing::minimal_theme_definition();
    // The two optional colours behave differently when left out: hover takes the definition's own
    // raised colour, while button stays empty so that a caller can tell it was not given.
    definition["colors"].erase("hover");
    definition["colors"].erase("button");
    definition["colors"]["border"] = "#ABCDEF";
    const Theme theme = parse(definition);
    const Theme defaults;
    EXPECT_EQ(theme.hover, theme.raised);
    EXPECT_FALSE(theme.button.has_value());
    EXPECT_EQ(theme.border, (Rgb{0xab, 0xcd, 0xef}));
    EXPECT_FALSE(theme.square_corners);
    EXPECT_FALSE(theme.bevel);
    EXPECT_FALSE(theme.frame.has_value());
    EXPECT_EQ(theme.text_sizes, defaults.text_sizes);
    EXPECT_EQ(theme.fonts, defaults.fonts);
    EXPECT_FALSE(theme.icon.has_value());
    EXPECT_FALSE(theme.banner.has_value());
    EXPECT_TRUE(theme_files(definition).empty());

    // Spells out values that match the defaults and writes the border in lower case, which must
    // give the same colour as #ABCDEF. Only the heading size is set, so 28, 16 and 14 remain from
    // the defaults.
    definition["colors"]["border"] = "#abcdef";
    definition["corners"] = "rounded";
    definition["bevel"] = false;
    definition["text_sizes"] = {{"heading", 10}};
    EXPECT_EQ(parse(definition).border, theme.border);
    EXPECT_EQ(parse(definition).text_sizes, (ThemeTextSizes{28, 10, 16, 14}));
}

// One way to break a full definition. change edits a fresh copy in place, and message is the whole
// sentence expected, with the file name where there is one.
struct Refusal {
    const char* what;
    std::function<void(json&)> change;
    std::string message;
};

TEST_F(ThemeFolder, RefusesEachBrokenRuleWithItsSentence) {
    // Most entries make one change; those with two show which check comes first. The "101 bytes"
    // name is 97 letters plus the four of ".ttf", one more than the limit allows.
    const std::vector<Refusal> cases{
        {"not an object", [](json& d) { d = json::array(); }, "Theme definition must be an object"},
        {"no version", [](json& d) { d.erase("schema_version"); }, "Unsupported theme schema"},
        {"version 2", [](json& d) { d["schema_version"] = 2; }, "Unsupported theme schema"},
        {"no kind", [](json& d) { d.erase("kind"); }, "Unsupported theme schema"},
        {"kind with a letter more", [](json& d) { d["kind"] = "zarnu-themes"; }, "Unsupported theme schema"},
        {"version as text", [](json& d) { d["schema_version"] = "1"; }, "Theme definition is malformed"},
        {"kind as a number", [](json& d) { d["kind"] = 7; }, "Theme definition is malformed"},
        {"no colours", [](json& d) { d.erase("colors"); }, "Theme definition is malformed"},
        {"colours as a list", [](json& d) { d["colors"] = json::array(); }, "Theme colors must be an object"},
        {"fonts as a list", [](json& d) { d["fonts"] = json::array(); }, "Theme fonts must be an object"},
        {"images as text", [](json& d) { d["images"] = "icon.bmp"; }, "Theme images must be an object"},
        {"image as text", [](json& d) { d["images"]["icon"] = "icon.bmp"; }, "Theme images must be an object"},
        {"image without file", [](json& d) { d["images"]["icon"].erase("file"); }, "Theme image needs a file"},
        {"notices as an object", [](json& d) { d["notices"] = json::object(); }, "Theme notices are a list of files"},
        {"name as a number", [](json& d) { d["fonts"]["regular"] = 12; }, "Theme files are named by text"},
        {"empty name", [](json& d) { d["notices"][0] = ""; }, std::string(name_rule)},
        {"leading dot", [](json& d) { d["fonts"]["regular"] = ".Sans.ttf"; }, name_rule + std::string(".Sans.ttf")},
        {"the definition", [](json& d) { d["notices"][0] = "theme.json"; }, name_rule + std::string("theme.json")},
        {"a space", [](json& d) { d["fonts"]["regular"] = "Sans Serif.ttf"; },
         name_rule + std::string("Sans Serif.ttf")},
        {"a slash", [](json& d) { d["images"]["icon"]["file"] = "x/icon.bmp"; }, name_rule + std::string("x/icon.bmp")},
        {"101 bytes", [](json& d) { d["fonts"]["regular"] = std::string(97, 'a') + ".ttf"; },
         name_rule + std::string(97, 'a') + ".ttf"},
        {"web font", [](json& d) { d["fonts"]["regular"] = "Sans.woff"; }, wrong_extension + std::string("Sans.woff")},
        {"picture as notice", [](json& d) { d["notices"][0] = "icon.bmp"; }, wrong_extension + std::string("icon.bmp")},
        {"extension in the middle", [](json& d) { d["images"]["icon"]["file"] = "icon.bmp.txt"; },
         wrong_extension + std::string("icon.bmp.txt")},
        {"file names before colours",
         [](json& d) {
             // A required colour is gone and a notice name has a space. The name is reported, so
             // file names are checked before colours are read.
             d["colors"].erase("panel");
             d["notices"][1] = "read me.txt";
         },
         name_rule + std::string("read me.txt")},
        {"colours in lookup order",
         [](json& d) {
             // text is erased first, but panel is reported: the parser's lookup order decides, not
             // the order of the edits.
             d["colors"].erase("text");
             d["colors"].erase("panel");
         },
         "Theme needs the colour panel"},
        {"a malformed colour before a missing one",
         [](json& d) {
             // The background has five digits and panel is missing. Each colour is looked up and
             // checked in one step, so the bad spelling of the earlier colour is met before the
             // absence of the later one.
             d["colors"]["background"] = "#10141";
             d["colors"].erase("panel");
         },
         bad_colour},
        {"three digits", [](json& d) { d["colors"]["text"] = "#abc"; }, bad_colour},
        {"no hash", [](json& d) { d["colors"]["text"] = "abcdef0"; }, bad_colour},
        {"not hexadecimal", [](json& d) { d["colors"]["text"] = "#abcdeg"; }, bad_colour},
        {"colour as a number", [](json& d) { d["colors"]["text"] = 0xabcdef; }, bad_colour},
        {"optional hover", [](json& d) { d["colors"]["hover"] = "#12345"; }, bad_colour},
        {"optional button", [](json& d) { d["colors"]["button"] = "red"; }, bad_colour},
        {"corners", [](json& d) { d["corners"] = "round"; }, "Theme corners are square or rounded"},
        {"corners as a boolean", [](json& d) { d["corners"] = true; }, "Theme corners are square or rounded"},
        {"bevel", [](json& d) { d["bevel"] = "true"; }, "Theme bevel is true or false"},
        {"frame as a list", [](json& d) { d["frame"] = json::array(); }, "Theme frame must be an object"},
        {"frame presence before spelling",
         [](json& d) {
             // The frame works the other way round from the main colours: its members must all be
             // present before the spelling of one is judged, so the missing rivet wins over the
             // unreadable trim.
             d["frame"]["trim"] = "#zzzzzz";
             d["frame"].erase("rivet");
         },
         "Theme frame needs the colour rivet"},
        {"frame colour", [](json& d) { d["frame"]["gap"] = "#00000"; }, bad_colour},
        {"frame before text sizes",
         [](json& d) {
             // Size 9 is below the minimum of 10, but the incomplete frame is reported, so the
             // frame is read before the text sizes.
             d["frame"].erase("outline");
             d["text_sizes"]["title"] = 9;
         },
         "Theme frame needs the colour outline"},
        {"sizes as a list", [](json& d) { d["text_sizes"] = json::array(); }, "Theme text_sizes must be an object"},
        {"size 9", [](json& d) { d["text_sizes"]["title"] = 9; }, bad_size},
        {"size 49", [](json& d) { d["text_sizes"]["heading"] = 49; }, bad_size},
        {"size -12", [](json& d) { d["text_sizes"]["body"] = -12; }, bad_size},
        {"size 12.5", [](json& d) { d["text_sizes"]["small"] = 12.5; }, bad_size},
        {"size as text", [](json& d) { d["text_sizes"]["small"] = "14"; }, bad_size},
        {"pixel_art as text", [](json& d) { d["images"]["icon"]["pixel_art"] = "yes"; },
         "Theme pixel_art is true or false"},
        {"missing font", [](json& d) { d["fonts"]["bold"] = "Missing.ttf"; }, not_plain + std::string("Missing.ttf")},
        {"font that is a folder", [](json& d) { d["fonts"]["title"] = "Folder.ttf"; },
         not_plain + std::string("Folder.ttf")},
        {"font that is a link to a good font", [](json& d) { d["fonts"]["regular"] = "Link.ttf"; },
         not_plain + std::string("Link.ttf")},
        {"missing picture", [](json& d) { d["images"]["banner"]["file"] = "gone.bmp"; },
         not_plain + std::string("gone.bmp")},
        {"missing notice", [](json& d) { d["notices"][1] = "gone.txt"; }, not_plain + std::string("gone.txt")},
        {"files before contrast",
         [](json& d) {
             // A text colour of #303030 fails the contrast rule when it is the only change, as a
             // later case shows. Here the missing notice is reported, so files are checked before
             // contrast.
             d["colors"]["text"] = "#303030";
             d["notices"][1] = "gone.txt";
         },
         not_plain + std::string("gone.txt")},
        {"the first pair that fails",
         [](json& d) {
             // Both colours are too dark, and muted is reported although ink_muted was changed
             // first: the pairs are tested in a fixed order and the first failure ends the parse.
             d["colors"]["ink_muted"] = "#101010";
             d["colors"]["muted"] = "#202020";
         },
         "Theme contrast is below 4.5:1 for muted on background"},
        {"text on background", [](json& d) { d["colors"]["text"] = "#303030"; },
         "Theme contrast is below 4.5:1 for text on background"},
        {"text on hover", [](json& d) { d["colors"]["hover"] = "#d0d0d0"; },
         "Theme contrast is below 4.5:1 for text on hover"},
        {"ink_muted on paper", [](json& d) { d["colors"]["ink_muted"] = "#202020"; },
         "Theme contrast is below 4.5:1 for ink_muted on paper"},
        {"text on button", [](json& d) { d["colors"]["button"] = "#d0d0d0"; },
         "Theme contrast is below 4.5:1 for text on button"},
        {"focus", [](json& d) { d["colors"]["focus"] = "#303030"; },
         "Theme focus colour is below 3:1 against the background or panel"},
    };
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        // Built anew for each case, because change edits the definition in place and one case's
        // damage would otherwise show up in the next.
        auto definition = testing::full_theme_definition();
        refusal.change(definition);
        EXPECT_ZARNU_ERROR(parse(definition), invalid, refusal.message);
    }
}

TEST_F(ThemeFolder, ReadFailuresAndResolverFailuresKeepTheirCodes) {
    auto definition = testing::full_theme_definition();
    // huge.txt is 262145 bytes, one over the limit. The error keeps the reader's code "size_limit"
    // and is not turned into "invalid_theme"; largest.txt, at exactly 262144 bytes, passes.
    definition["notices"][1] = "huge.txt";
    EXPECT_ZARNU_ERROR(parse(definition), "size_limit", "File exceeds read limit");
    definition["notices"][1] = "largest.txt";
    EXPECT_NO_THROW(parse(definition));

    // An error thrown by the resolver must reach the caller with its code and text unchanged.
    // Sans.ttf is named because the regular font is the first file asked for.
    EXPECT_ZARNU_ERROR(parse_theme(testing::full_theme_definition(),
                                   [](const std::string& name) -> fs::path {
                                       // The lambda only throws, so its return type has to be
                                       // written out; it would otherwise be deduced as void and
                                       // not fit the resolver's signature.
                                       throw Error("unsafe_path", "No place for " + name);
                                   }),
                       "unsafe_path", "No place for Sans.ttf");
}

TEST_F(ThemeFolder, NamesAtMostTwelveDistinctFiles) {
    // Seven names with roles, plus members of "images" that are only named.
    const auto with_extra = [](int extra) {
        auto definition = testing::full_theme_definition();
        // The keys extra0, extra1 and so on have no role and their files do not exist. They raise
        // the count of names without being opened, so a definition with five of them still parses:
        // 7 + 5 = 12.
        for (int i = 0; i < extra; ++i)
            definition["images"]["extra" + std::to_string(i)] = {{"file", "extra" + std::to_string(i) + ".bmp"}};
        return definition;
    };
    EXPECT_EQ(theme_files(with_extra(5)).size(), 12u);
    EXPECT_NO_THROW(parse(with_extra(5)));
    // 7 + 6 = 13 names, one over. theme_files() and parse_theme() must refuse it with the same
    // sentence.
    EXPECT_ZARNU_ERROR(theme_files(with_extra(6)), invalid, too_many);
    EXPECT_ZARNU_ERROR(parse(with_extra(6)), invalid, too_many);

    // Names that differ only in case are two names: both are counted.
    auto cased = with_extra(4);
    // Seven names and four extras make 11, and license.txt beside LICENSE.txt makes 12, which
    // passes. The extra added next makes 13, which would be 12 again if case were ignored.
    cased["notices"].push_back("license.txt");
    EXPECT_NO_THROW(parse(cased));
    cased["images"]["extra4"] = {{"file", "extra4.bmp"}};
    EXPECT_ZARNU_ERROR(parse(cased), invalid, too_many);

    auto twice = testing::full_theme_definition();
    // Sans.ttf is now both the regular and the bold font. A repeated name is refused rather than
    // counted once, and with the same sentence, although the definition is far below twelve names.
    twice["fonts"]["bold"] = "Sans.ttf";
    EXPECT_ZARNU_ERROR(parse(twice), invalid, too_many);

    // The longest name is 100 bytes; a name under a key without a role is
    // still held to the rules.
    auto longest = testing::full_theme_definition();
    // 96 letters plus the four of ".BMP" make exactly 100 bytes. The upper-case extension is
    // accepted too.
    longest["images"]["wallpaper"] = {{"file", std::string(96, 'w') + ".BMP"}};
    EXPECT_NO_THROW(parse(longest));
    longest["images"]["wallpaper"] = {{"file", "wall paper.bmp"}};
    EXPECT_ZARNU_ERROR(parse(longest), invalid, name_rule + std::string("wall paper.bmp"));
}

TEST_F(ThemeFolder, TextSizesFromTenToFortyEight) {
    auto definition = testing::full_theme_definition();
    // Both integer kinds the JSON reader produces: unsigned from text,
    // signed when built in code.
    definition["text_sizes"] = json::parse(R"({"title": 48, "heading": 10})");
    definition["text_sizes"]["body"] = std::int64_t{10};
    definition["text_sizes"]["small"] = std::int64_t{48};
    EXPECT_EQ(parse(definition).text_sizes, (ThemeTextSizes{48, 10, 10, 48}));
}

TEST(ThemeFonts, AcceptsTheThreeSignaturesWithinFourMebibytes) {
    TempDir dir;
    const std::string real = read_bytes(testing::system_font("DejaVuSans.ttf"));
    testing::write_text(dir / "real.ttf", real);
    // A signature followed by zeros is not a usable font, yet it is expected to pass: the parser
    // goes by the first four bytes and does not read the font's tables.
    testing::write_text(dir / "otto.otf", "OTTO" + std::string(60, '\0'));
    testing::write_text(dir / "apple.ttf", "true" + std::string(60, '\0'));
    // A working font with just its first four bytes replaced, so the refusal comes from the
    // signature and not from the .ttf name.
    testing::write_text(dir / "web.ttf", "wOFF" + real.substr(4));
    // The length is given because the literal starts with a zero byte, at which a plain C string
    // would end. The file has three bytes, one fewer than a signature needs.
    testing::write_text(dir / "short.ttf", std::string("\0\1\0", 3));
    // Pads the real font to exactly 4 * 1024 * 1024 = 4194304 bytes; the file after it is one byte
    // longer. The system font must be smaller than that, or the unsigned subtraction would wrap
    // around.
    testing::write_text(dir / "exact.ttf", real + std::string(4194304 - real.size(), '\0'));
    testing::write_text(dir / "over.ttf", real + std::string(4194305 - real.size(), '\0'));

    struct Case {
        const char* name;
        std::string code;  // empty: accepted
        std::string message;
    };
    for (const auto& c : std::vector<Case>{{"real.ttf", "", ""},
                                           {"otto.otf", "", ""},
                                           {"apple.ttf", "", ""},
                                           {"exact.ttf", "", ""},
                                           {"web.ttf", invalid, "Theme fonts must be TrueType or OpenType files"},
                                           {"short.ttf", invalid, "Theme fonts must be TrueType or OpenType files"},
                                           {"over.ttf", "size_limit", "File exceeds read limit"}}) {
        SCOPED_TRACE(c.name);
        auto definition = testing::minimal_theme_definition();
        definition["fonts"] = {{"title", c.name}};
        if (c.code.empty()) {
            EXPECT_EQ(parse_theme(definition, in_folder(dir.path())).fonts.title, dir / c.name);
        } else {
            EXPECT_ZARNU_ERROR(parse_theme(definition, in_folder(dir.path())), c.code, c.message);
        }
    }
}

// Owns the loaded surface for one scope, so it is freed even when a failed ASSERT returns from the
// test early. A failed load leaves surface null, which SDL_DestroySurface accepts.
struct SdlSurface {
    explicit SdlSurface(const fs::path& path) : surface(SDL_LoadBMP(path.c_str())) {}
    ~SdlSurface() { SDL_DestroySurface(surface); }
    SDL_Surface* surface;
};

// Reads one pixel as 8-bit channels whatever the surface's own format. It uses EXPECT because
// ASSERT needs a function that returns void; after a failed read the failure is on record and the
// colour returned is black.
Rgb sdl_pixel(SDL_Surface* surface, int x, int y) {
    Uint8 r = 0, g = 0, b = 0, a = 0;
    EXPECT_TRUE(SDL_ReadSurfacePixel(surface, x, y, &r, &g, &b, &a)) << SDL_GetError();
    return {r, g, b};
}

// Every picture the theme accepts decodes in SDL to the size the theme
// recorded, with the encoder's colours where it drew them.
TEST(ThemeImages, AcceptedPicturesDecodeToTheRecordedSize) {
    TempDir dir;
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        bool banner;
    };
    // The widths cover different row paddings: 1 pixel is 3 bytes stored as 4, 3 pixels are 9
    // stored as 12, 255 are 765 stored as 768, and 256 are 768 with none. 256x256 and 2048x1024
    // are the largest sizes allowed for an icon and a banner.
    const std::vector<Case> cases{{"one.bmp", 1, 1, false},        {"three.bmp", 3, 7, false},
                                  {"odd.bmp", 255, 2, false},      {"square.bmp", 256, 256, false},
                                  {"strip.bmp", 3, 1, true},       {"wide.bmp", 255, 5, true},
                                  {"largest.bmp", 2048, 1024, true}};
    std::vector<testing::BmpRequest> requests;
    // Gathers the requests so that one encoder call writes the whole set.
    for (const auto& c : cases) requests.push_back({c.name, c.width, c.height});
    testing::encode_bmps(dir.path(), requests);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto definition = testing::minimal_theme_definition();
        definition["images"][c.banner ? "banner" : "icon"] = {{"file", c.name}};
        const Theme theme = parse_theme(definition, in_folder(dir.path()));
        const auto& image = c.banner ? theme.banner : theme.icon;
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(*image, (ThemeImage{dir / c.name, c.width, c.height, false}));

        SdlSurface decoded(image->path);
        ASSERT_NE(decoded.surface, nullptr) << SDL_GetError();
        EXPECT_EQ(static_cast<std::uint32_t>(decoded.surface->w), image->width);
        EXPECT_EQ(static_cast<std::uint32_t>(decoded.surface->h), image->height);
        // BMP files normally store the bottom row first, so finding the corner colour at the top
        // left also shows that the picture is the right way up.
        EXPECT_EQ(sdl_pixel(decoded.surface, 0, 0), testing::bmp_corner);
        // A 1x1 picture has just its corner pixel, so there is no fill colour to look for.
        if (c.width * c.height > 1) {
            EXPECT_EQ(sdl_pixel(decoded.surface, static_cast<int>(c.width) - 1, static_cast<int>(c.height) - 1),
                      testing::bmp_fill);
        }
    }
}

TEST(ThemeImages, RefusesEveryOtherShape) {
    TempDir dir;
    // 257 and 2049 are one pixel over the icon's and the banner's width. At a height of 1 these
    // files are small, so it is the width in the header that gets them refused, not the read
    // limit.
    testing::encode_bmps(dir.path(), {{"base.bmp", 16, 16},
                                      {"rgba.bmp", 16, 16, true},
                                      {"wide257.bmp", 257, 1},
                                      {"wide2049.bmp", 2049, 1},
                                      {"largest.bmp", 2048, 1024}});
    const std::string base = read_bytes(dir / "base.bmp");
    // Copies the base picture, applies one change and writes the result under a new name, so the
    // variants do not build on one another. Offsets in the changes count from the start of the
    // file: 2 is the file size, 10 the start of the pixels, 14 the header size, 22 the height, 30
    // the compression and 46 the number of palette colours.
    const auto variant = [&](const char* name, const std::function<void(std::string&)>& change) {
        std::string bytes = base;
        change(bytes);
        testing::write_text(dir / name, bytes);
    };
    // The same pixels behind the 124-byte header of later BMP versions.
    variant("v5.bmp", [](std::string& bytes) {
        // The usual header ends at 14 + 40 = 54. Inserting 84 bytes there makes it 40 + 84 = 124
        // long and moves the pixels to 138. The fields are rewritten to match, the file size last
        // because it depends on the insertion, so the picture stays consistent and the header's
        // length is what is refused.
        bytes.insert(54, std::string(84, '\0'));
        put32(bytes, 14, 124);
        put32(bytes, 10, 54 + 84);
        put32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    });
    // A negative height asks for rows from the top down.
    variant("topdown.bmp", [](std::string& bytes) { put32(bytes, 22, static_cast<std::uint32_t>(-16)); });
    variant("zero.bmp", [](std::string& bytes) { put32(bytes, 22, 0); });
    // The size field is corrected along with the extra byte, so it agrees with the real length.
    // The refusal must then come from the length not fitting the picture's width and height.
    variant("appended.bmp", [](std::string& bytes) {
        bytes.push_back('\0');
        put32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    });
    variant("compressed.bmp", [](std::string& bytes) { put32(bytes, 30, 1); });
    variant("palette.bmp", [](std::string& bytes) { put32(bytes, 46, 2); });
    variant("size_field.bmp", [](std::string& bytes) { put32(bytes, 2, 0); });
    // 53 bytes is one short of the 54 that the two headers take.
    variant("short.bmp", [](std::string& bytes) { bytes.resize(53); });
    variant("signature.bmp", [](std::string& bytes) { bytes[1] = 'X'; });

    struct Case {
        const char* name;
        bool banner;
        std::string code;
        std::string message;
    };
    // The expected sentences fall into groups: a short file or wrong signature is not a BMP at
    // all, a header that departs from the plain 24-bit layout gets the format sentence, and a
    // sound layout with a bad width or height gets the size sentence for its role.
    for (const auto& c : std::vector<Case>{
             {"rgba.bmp", false, invalid, not_24_bit},
             {"v5.bmp", false, invalid, not_24_bit},
             {"appended.bmp", false, invalid, not_24_bit},
             {"compressed.bmp", false, invalid, not_24_bit},
             {"palette.bmp", false, invalid, not_24_bit},
             {"size_field.bmp", false, invalid, not_24_bit},
             {"topdown.bmp", false, invalid, icon_too_large},
             {"zero.bmp", false, invalid, icon_too_large},
             {"wide257.bmp", false, invalid, icon_too_large},
             {"wide2049.bmp", true, invalid, banner_too_large},
             {"short.bmp", false, invalid, "Theme images are BMP files"},
             {"signature.bmp", false, invalid, "Theme images are BMP files"},
             // Over the icon's largest size, refused before its header is read.
             {"largest.bmp", false, "size_limit", "File exceeds read limit"},
         }) {
        SCOPED_TRACE(c.name);
        auto definition = testing::minimal_theme_definition();
        definition["images"][c.banner ? "banner" : "icon"] = {{"file", c.name}};
        EXPECT_ZARNU_ERROR(parse_theme(definition, in_folder(dir.path())), c.code, c.message);
    }
    // The base picture itself is fine: each refusal comes from its one change.
    auto definition = testing::minimal_theme_definition();
    definition["images"]["icon"] = {{"file", "base.bmp"}};
    EXPECT_NO_THROW(parse_theme(definition, in_folder(dir.path())));
}

// Anchors computed apart from the code with the WCAG 2.x formula.
TEST(ThemeContrast, MatchesIndependentlyComputedRatios) {
    const Rgb white{255, 255, 255};
    const Rgb black{0, 0, 0};
    const Theme defaults;
    // White has luminance 1 and black 0, so the ratio is (1 + 0.05) / (0 + 0.05) = 21. The swapped
    // call after it shows that the order of the arguments does not matter.
    EXPECT_NEAR(contrast(white, black), 21.0, 1e-9);
    EXPECT_NEAR(contrast(black, white), 21.0, 1e-9);
    EXPECT_DOUBLE_EQ(contrast(defaults.accent, defaults.accent), 1.0);
    // This default pair and the next lie below 4.5, which is why the default palette is refused as
    // a definition in the last test.
    EXPECT_NEAR(contrast(defaults.accent_text, defaults.accent_hover), 4.4691, 1e-4);
    EXPECT_NEAR(contrast(defaults.danger_text, defaults.danger_hover), 4.3813, 1e-4);
    // Neighbouring greys on either side of 4.5, and below them two on either side of 3. The
    // threshold test puts the same four colours through the parser.
    EXPECT_NEAR(contrast(white, Rgb{0x76, 0x76, 0x76}), 4.5422, 1e-4);
    EXPECT_NEAR(contrast(white, Rgb{0x77, 0x77, 0x77}), 4.4781, 1e-4);
    EXPECT_NEAR(contrast(Rgb{0x5a, 0x5a, 0x5a}, black), 3.0448, 1e-4);
    EXPECT_NEAR(contrast(Rgb{0x59, 0x59, 0x59}, black), 2.9980, 1e-4);
}

TEST(ThemeContrast, ThresholdsSitBetweenNeighbouringGreys) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string refusal;  // empty: accepted
    };
    // The labels 4.54 and 4.48 are the ratios of these greys with white, so the cases rely on the
    // minimal definition's accent_text being white.
    const auto greys = [](const char* accent) {
        return [accent](json& d) { d["colors"]["accent"] = accent; };
    };
    // Sets background and panel both to black, so one ratio decides the case: #5a5a5a gives 3.0448
    // and passes, #595959 gives 2.9980 and fails.
    const auto focus = [](const char* colour) {
        return [colour](json& d) {
            d["colors"]["background"] = "#000000";
            d["colors"]["panel"] = "#000000";
            d["colors"]["focus"] = colour;
        };
    };
    for (const auto& c : std::vector<Case>{
             {"4.54", greys("#767676"), ""},
             {"4.48", greys("#777777"), "Theme contrast is below 4.5:1 for accent_text on accent"},
             {"3.04", focus("#5a5a5a"), ""},
             {"2.998", focus("#595959"), "Theme focus colour is below 3:1 against the background or panel"},
         }) {
        SCOPED_TRACE(c.what);
        auto definition = testing::minimal_theme_definition();
        c.change(definition);
        if (c.refusal.empty()) {
            // The folder need not exist, because the minimal definition names no files and the
            // resolver has nothing to look up.
            EXPECT_NO_THROW(parse_theme(definition, in_folder("/nonexistent")));
        } else {
            EXPECT_ZARNU_ERROR(parse_theme(definition, in_folder("/nonexistent")), invalid, c.refusal);
        }
    }
}

// The built-in palette is for drawing only; written out as a definition it
// would not pass the rule it was never put through.
TEST(ThemeContrast, DefaultPaletteWouldNotPassAsADefinition) {
    const Theme defaults;
    const auto hex = [](Rgb c) {
        // Exactly room for "#rrggbb": seven characters and the terminating zero.
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
        return std::string(text);
    };
    EXPECT_EQ(hex(defaults.background), "#14181f");
    EXPECT_EQ(defaults.text_sizes, (ThemeTextSizes{28, 20, 16, 14}));
    json colors = json::object();
    // Lists the required colours and hover. button is left out, which the parser allows because it
    // is optional.
    const std::vector<std::pair<const char*, Rgb>> palette{
        {"background", defaults.background},     {"panel", defaults.panel},
        {"raised", defaults.raised},             {"well", defaults.well},
        {"border", defaults.border},             {"hover", defaults.hover},
        {"text", defaults.text},                 {"muted", defaults.muted},
        {"accent", defaults.accent},             {"accent_hover", defaults.accent_hover},
        {"accent_text", defaults.accent_text},   {"danger", defaults.danger},
        {"danger_hover", defaults.danger_hover}, {"danger_text", defaults.danger_text},
        {"warning", defaults.warning},           {"success", defaults.success},
        {"focus", defaults.focus},               {"disabled", defaults.disabled},
        {"disabled_text", defaults.disabled_text}, {"paper", defaults.paper},
        {"ink", defaults.ink},                   {"ink_muted", defaults.ink_muted}};
    for (const auto& [name, colour] : palette) colors[name] = hex(colour);
    const json definition{{"schema_version", 1}, {"kind", "zarnu-theme"}, {"colors", colors}};
    // accent_text on accent_hover has a ratio of 4.4691. The danger_hover pair is lower still at
    // 4.3813, but the accent pair is tested earlier and so is the one reported.
    EXPECT_ZARNU_ERROR(parse_theme(definition, in_folder("/nonexistent")), invalid,
                       "Theme contrast is below 4.5:1 for accent_text on accent_hover");
}

}  // namespace
}  // namespace zarnu
