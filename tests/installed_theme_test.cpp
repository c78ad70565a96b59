/*
 * Checks how an installed theme is found, loaded and made the current one. The current theme is
 * state of the whole process: set_theme writes it, theme reads it, and use_installed_theme
 * replaces it only when load_theme accepts the folder. Tests that need a known starting point
 * therefore set a marker theme first, and a refused theme must leave that marker untouched.
 */
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/theme.hpp"
#include "test_support.hpp"
#include "theme_fixtures.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// A theme that differs from the defaults and from both installed themes
// below in every group of fields.
Theme marker_theme() {
    // The paths name files that these tests do not create. The values serve only for comparison,
    // so a theme that was partly replaced or reset to defaults no longer equals this one.
    Theme marker;
    marker.background = {1, 2, 3};
    marker.bevel = true;
    marker.text_sizes.body = 44;
    marker.fonts.regular = "/marker/regular.ttf";
    marker.icon = ThemeImage{"/marker/icon.bmp", 9, 9, true};
    return marker;
}

TEST(InstalledTheme, DefaultsBeforeFirstUse) {
    TempDir dir;
    // The current theme is made on first use, so only a fresh child process
    // can see what that first use gives.
    const int status = testing::run_in_child([&] {
        const Theme& current = theme();
        // A gtest failure inside the child would not reach the parent's result, so the checks
        // report through the exit status, with a different number for each. _exit also skips the
        // exit handlers inherited from the test program.
        if (!(current == Theme{})) _exit(10);
        if (!(current.background == Rgb{0x14, 0x18, 0x1f})) _exit(11);
        if (!(current.text_sizes == ThemeTextSizes{28, 20, 16, 14})) _exit(12);
        // The folder is empty, so there is nothing to install and the defaults must stay.
        use_installed_theme(dir.path());
        if (!(theme() == Theme{})) _exit(13);
    });
    EXPECT_EQ(status, 0);
}

TEST(InstalledTheme, PathsAreTheThemeFolderJoinedWithTheNamesAsWritten) {
    TempDir dir;
    EXPECT_EQ(theme_directory(dir.path()), dir / "native" / "theme");
    const auto folder = theme_directory(dir.path());
    testing::write_full_theme(folder);

    const auto loaded = load_theme(folder);
    ASSERT_TRUE(loaded.has_value());
    // The resolver passed here only joins folder and name, which makes it the reference for
    // load_theme. Upper case in a name such as Sans-Bold.TTF has to survive.
    EXPECT_EQ(*loaded, parse_theme(testing::full_theme_definition(),
                                   [&](const std::string& name) { return folder / name; }));
    EXPECT_EQ(loaded->fonts.regular, folder / "Sans.ttf");
    EXPECT_EQ(loaded->fonts.bold, folder / "Sans-Bold.TTF");
    EXPECT_EQ(loaded->fonts.title, folder / "Serif.ttf");
    // Must stop the test on failure, since the next lines dereference both optionals.
    ASSERT_TRUE(loaded->icon && loaded->banner);
    EXPECT_EQ(loaded->icon->path, folder / "icon.bmp");
    EXPECT_EQ(loaded->banner->path, folder / "banner.bmp");
}

TEST(InstalledTheme, EachValidThemeReplacesTheWholeCurrentOne) {
    TempDir first;
    TempDir second;
    TempDir broken;
    testing::write_full_theme(theme_directory(first.path()));
    const auto minimal = theme_directory(second.path());
    fs::create_directories(minimal);
    testing::write_text(minimal / "theme.json", testing::minimal_theme_definition().dump());
    testing::write_full_theme(theme_directory(broken.path()));
    // One missing font is enough to make an otherwise complete theme unusable.
    fs::remove(theme_directory(broken.path()) / "Serif.ttf");

    // The order of the three installs matters: full, then minimal, then broken. The minimal one
    // shows that fields it leaves out return to their defaults and are not merged with the full
    // one; the broken one must then leave the minimal theme in place.
    set_theme(marker_theme());
    use_installed_theme(first.path());
    const auto first_theme = load_theme(theme_directory(first.path()));
    ASSERT_TRUE(first_theme.has_value());
    EXPECT_EQ(theme(), *first_theme);

    // Nothing of the first theme survives: no fonts, pictures, frame or sizes.
    use_installed_theme(second.path());
    const auto second_theme = load_theme(minimal);
    ASSERT_TRUE(second_theme.has_value());
    EXPECT_EQ(theme(), *second_theme);
    EXPECT_EQ(theme().fonts, ThemeFonts{});
    EXPECT_FALSE(theme().icon.has_value());
    EXPECT_FALSE(theme().frame.has_value());
    EXPECT_EQ(theme().text_sizes, ThemeTextSizes{});

    use_installed_theme(broken.path());
    EXPECT_EQ(theme(), *second_theme);
}

// One way to spoil a theme. The function receives a folder that already holds a complete, valid
// theme and changes one thing in it, so that the refusal has one cause.
struct BrokenInstall {
    const char* what;
    std::function<void(const fs::path& folder)> make;
};

TEST(InstalledTheme, ThemesThatDoNotLoadKeepTheCurrentOne) {
    // JSON allows spaces after the document, so padding changes the size and nothing else. The
    // requested size must not be below the length of the definition, because the unsigned
    // subtraction would wrap around.
    const auto padded = [](std::size_t size) {
        auto text = testing::full_theme_definition().dump();
        return text + std::string(size - text.size(), ' ');
    };
    const std::vector<BrokenInstall> cases{
        {"no folder", [](const fs::path& folder) { fs::remove_all(folder); }},
        {"no definition", [](const fs::path& folder) { fs::remove(folder / "theme.json"); }},
        {"linked definition",
         [](const fs::path& folder) {
             // The link leads to the unchanged, valid definition, so it is refused for being a
             // link and not for its content.
             fs::rename(folder / "theme.json", folder / "real.json");
             fs::create_symlink(folder / "real.json", folder / "theme.json");
         }},
        {"definition is a folder",
         [](const fs::path& folder) {
             fs::remove(folder / "theme.json");
             fs::create_directory(folder / "theme.json");
         }},
        {"65537 bytes", [&](const fs::path& folder) { testing::write_text(folder / "theme.json", padded(65537)); }},
        {"a floating-point number",
         [](const fs::path& folder) {
             auto text = testing::full_theme_definition().dump();
             // The edit is made in the text, where dump writes no spaces: "body":15 is 9
             // characters long. If the fixture no longer contained it, find would return npos and
             // replace would throw, so the case cannot pass unnoticed.
             text.replace(text.find("\"body\":15"), 9, "\"body\":15.0");
             testing::write_text(folder / "theme.json", text);
         }},
        {"a repeated key",
         [](const fs::path& folder) {
             // A json object keeps one value for each key, so a repeated key can only be made in
             // the text. The 12 characters replaced are "bevel":true.
             auto text = testing::full_theme_definition().dump();
             text.replace(text.find("\"bevel\":true"), 12, "\"bevel\":true,\"bevel\":false");
             testing::write_text(folder / "theme.json", text);
         }},
        {"a missing font", [](const fs::path& folder) { fs::remove(folder / "Sans-Bold.TTF"); }},
        {"a refused definition",
         [](const fs::path& folder) {
             auto definition = testing::full_theme_definition();
             // The definition still parses as JSON and the file is small enough; it is refused for
             // this colour.
             definition["colors"]["text"] = "#303030";
             testing::write_text(folder / "theme.json", definition.dump());
         }},
    };
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.what);
        TempDir data;
        const auto folder = theme_directory(data.path());
        testing::write_full_theme(folder);
        broken.make(folder);
        // Set again in each round, so that one case cannot hide behind the result of the one
        // before.
        set_theme(marker_theme());
        EXPECT_FALSE(load_theme(folder).has_value());
        use_installed_theme(data.path());
        EXPECT_EQ(theme(), marker_theme());
    }

    // The bound itself: a definition of exactly 65536 bytes loads.
    TempDir data;
    const auto folder = theme_directory(data.path());
    testing::write_full_theme(folder);
    testing::write_text(folder / "theme.json", padded(65536));
    set_theme(marker_theme());
    use_installed_theme(data.path());
    // The marker had 44 here, so 15 shows that the padded definition was really taken over.
    EXPECT_EQ(theme().text_sizes.body, 15);
    EXPECT_TRUE(theme().bevel);
    EXPECT_EQ(theme().fonts.bold, folder / "Sans-Bold.TTF");
}

}  // namespace
}  // namespace zarnu
