/*
 * Checks how a brand is validated, read from an installation record and applied to the running
 * process. Parsing cases take one valid JSON object, change it and expect an exact code and
 * sentence. Record cases write native/installation.json under a temporary data folder and read it
 * back through installed_brand. Identity cases hand such a folder to use_installed_brand and then
 * look at the product name, icon and theme. Those three are process-wide and outlive a test, so
 * the tests set what they depend on first, or look at the first values in a child process.
 */
#include "app/data_folder/brand.hpp"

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

// Code expected for the refusals here, except an id with upper-case letters, which gives
// invalid_identity.
constexpr const char* invalid_package = "invalid_native_package";
constexpr const char* folder_rule =
    "A brand name is 1 to 64 bytes and also names a folder: no control characters, none of < > : \" / \\ | ? *, "
    "and no leading space or trailing space or dot";
// Matches the part before the first dot in any letter case: "Prn.tar.gz" and "nUl" are refused,
// while "CONSOLE", "COM0" and "COM10" pass.
constexpr const char* device_rule = "A brand name cannot be a Windows device name";

// Gives a fresh valid brand on each call, so a case can change its copy without affecting the next
// one.
json acme_json() {
    return {{"icon", true}, {"id", "acme.games"}, {"name", "Acme"}, {"publisher", "Acme Games Inc."}};
}

// Creates the native folder as well. Cases that need broken or padded bytes therefore call this
// with an empty object first and then overwrite the file.
void write_record(const fs::path& data, const json& record) {
    fs::create_directories(data / "native");
    testing::write_text(data / "native" / "installation.json", record.dump());
}

// Takes the brand unchecked, so a test can store one that parse_brand refuses.
json installation_record(const json& brand) {
    return {{"schema_version", 1}, {"kind", "zarnu-installation"}, {"brand", brand}};
}

// The process-wide identity as a test finds it after another test ran.
void reset_identity() {
    set_product_name("Zarnu");
    // An empty path means no icon; the icon test below expects the same value when none applies.
    set_product_icon({});
    set_theme(Theme{});
}

TEST(BrandName, FolderAndDeviceRules) {
    // The sentence is joined from two literals and an escape such as \" counts as one byte, so the
    // length catches a space lost or doubled at the join.
    EXPECT_EQ(std::string(folder_rule).size(), 150u);
    struct Case {
        std::string name;
        const char* message;  // null: accepted
    };
    // The literal is split after \x89 because a hex escape takes in all hex digits that follow,
    // and the c of "cole" is one.
    const std::string letters = "\xC3\x89" "cole \xE6\x97\xA5\xE6\x9C\xAC";  // "École 日本"
    for (const auto& c : std::vector<Case>{
             {"My Game", nullptr},
             {std::string(64, 'n'), nullptr},
             {letters, nullptr},
             {"COM0", nullptr},
             {"COM10", nullptr},
             {"CONSOLE", nullptr},
             {"LPT", nullptr},
             {"a.b.c", nullptr},
             {"", folder_rule},
             {std::string(65, 'n'), folder_rule},
             {" Leading", folder_rule},
             {"Trailing ", folder_rule},
             {"Trailing.", folder_rule},
             {"a/b", folder_rule},
             {"a\\b", folder_rule},
             {"Why?", folder_rule},
             {"Say \"hi\"", folder_rule},
             {"Tab\there", folder_rule},
             {"Del\x7f", folder_rule},
             {"con", device_rule},
             {"Aux.data", device_rule},
             {"com1", device_rule},
             {"LPT9.x", device_rule},
             {"nUl", device_rule},
             {"Prn.tar.gz", device_rule},
         }) {
        SCOPED_TRACE(c.name);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(validate_brand_name(c.name));
        } else {
            EXPECT_ZARNU_ERROR(validate_brand_name(c.name), invalid_package, c.message);
        }
    }
}

TEST(ParseBrand, FieldsAndTheirSentences) {
    // The aggregate takes name, id, publisher, icon, which is not the key order of the JSON.
    // Swapping two of the texts would still compile.
    EXPECT_EQ(parse_brand(acme_json()), (Brand{"Acme", "acme.games", "Acme Games Inc.", true}));

    struct Case {
        const char* what;
        // Gets the object by reference, so a case can replace it entirely, as the array case does.
        std::function<void(json&)> change;
        std::string code;
        std::string message;
    };
    const std::string unknown = "Brand has unknown or missing fields";
    for (const auto& c : std::vector<Case>{
             {"not an object", [](json& b) { b = json::array(); }, invalid_package, unknown},
             {"a fifth member", [](json& b) { b["colour"] = "red"; }, invalid_package, unknown},
             {"no icon", [](json& b) { b.erase("icon"); }, invalid_package, unknown},
             {"icon as text", [](json& b) { b["icon"] = "true"; }, invalid_package, unknown},
             {"another member in place of the name",
              [](json& b) {
                  // One member goes and another comes, so there are still four. The general
                  // sentence about fields does not apply and the missing name gets its own.
                  b.erase("name");
                  b["title"] = "Acme";
              },
              invalid_package, "Brand needs a name"},
             {"name as a number", [](json& b) { b["name"] = 5; }, invalid_package, "Brand needs a name"},
             {"id as null", [](json& b) { b["id"] = nullptr; }, invalid_package, "Brand needs a id"},
             {"publisher as a list", [](json& b) { b["publisher"] = json::array(); }, invalid_package,
              "Brand needs a publisher"},
             {"empty name", [](json& b) { b["name"] = ""; }, invalid_package,
              "Brand name must be 1 to 64 bytes of plain text"},
             {"name with a tab", [](json& b) { b["name"] = "Ac\tme"; }, invalid_package,
              "Brand name must be 1 to 64 bytes of plain text"},
             {"81-byte id", [](json& b) { b["id"] = std::string(81, 'a'); }, invalid_package,
              "Brand id must be 1 to 80 bytes of plain text"},
             {"129-byte publisher", [](json& b) { b["publisher"] = std::string(129, 'p'); }, invalid_package,
              "Brand publisher must be 1 to 128 bytes of plain text"},
             {"publisher with DEL", [](json& b) { b["publisher"] = "Acme\x7f"; }, invalid_package,
              "Brand publisher must be 1 to 128 bytes of plain text"},
             {"text fields in order",
              [](json& b) {
                  // Both texts are empty but the id is the one reported, so it is checked before
                  // the publisher.
                  b["publisher"] = "";
                  b["id"] = "";
              },
              invalid_package, "Brand id must be 1 to 80 bytes of plain text"},
             {"device name", [](json& b) { b["name"] = "Con.x"; }, invalid_package, device_rule},
             {"name before id",
              [](json& b) {
                  // Both values are refused for different reasons; the expected sentence shows
                  // that the folder rule for the name runs before the letter rule for the id.
                  b["name"] = "a/b";
                  b["id"] = "ACME";
              },
              invalid_package, folder_rule},
             {"upper-case id", [](json& b) { b["id"] = "ACME"; }, "invalid_identity",
              "Game and build IDs use lower-case letters, digits, dots and hyphens"},
         }) {
        SCOPED_TRACE(c.what);
        auto brand = acme_json();
        c.change(brand);
        EXPECT_ZARNU_ERROR(parse_brand(brand), c.code, c.message);
    }

    // The bounds themselves, and UTF-8 in every text field.
    const Brand widest{std::string(62, 'n') + "\xC3\x89", std::string(80, 'i'), std::string(128, 'p'), false};
    // Limits count bytes, not characters: 62 letters and a two-byte É make a name of 63 characters
    // and exactly 64 bytes.
    EXPECT_EQ(parse_brand(brand_json(widest)), widest);
    const Brand utf8{"\xC3\x89" "cole", "ecole", "\xE6\x97\xA5\xE6\x9C\xAC Ltd.", true};
    EXPECT_EQ(parse_brand(brand_json(utf8)), utf8);
}

TEST(ParseBrand, JsonFormIsCompactWithSortedKeys) {
    const Brand acme{"Acme", "acme.games", "Acme Games Inc.", true};
    // nlohmann::json keeps object keys sorted, and dump without an indent adds no spaces, so the
    // text does not depend on the order in which fields were set.
    EXPECT_EQ(brand_json(acme).dump(),
              R"({"icon":true,"id":"acme.games","name":"Acme","publisher":"Acme Games Inc."})");
    EXPECT_EQ(parse_brand(brand_json(acme)), acme);
}

// An unusable record gives an empty optional instead of an error, whether it is absent, cut off,
// too large or holds a refused brand.
TEST(InstalledBrand, OnlyAValidRecordNamesABrand) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool branded;
    };
    // Spaces after a JSON value are legal, so padding changes the size alone. The size must not be
    // below the text's length, or the unsigned subtraction wraps to a huge count.
    const auto padded = [](std::size_t size) {
        auto text = installation_record(acme_json()).dump();
        return text + std::string(size - text.size(), ' ');
    };
    for (const auto& c : std::vector<Case>{
             {"no record", [](const fs::path&) {}, false},
             {"no brand", [](const fs::path& d) { write_record(d, {{"schema_version", 1}}); }, false},
             {"not JSON",
              [](const fs::path& d) {
                  write_record(d, json::object());
                  testing::write_text(d / "native" / "installation.json", "{\"brand\": ");
              },
              false},
             {"not an object", [](const fs::path& d) { write_record(d, json::array({acme_json()})); }, false},
             {"65537 bytes",
              [&](const fs::path& d) {
                  // One byte over the limit: the JSON is valid but the record is ignored. The row
                  // with 65536 bytes is accepted.
                  write_record(d, json::object());
                  testing::write_text(d / "native" / "installation.json", padded(65537));
              },
              false},
             {"a refused brand",
              [](const fs::path& d) {
                  auto brand = acme_json();
                  brand["id"] = "ACME";
                  write_record(d, installation_record(brand));
              },
              false},
             {"65536 bytes",
              [&](const fs::path& d) {
                  write_record(d, json::object());
                  testing::write_text(d / "native" / "installation.json", padded(65536));
              },
              true},
             // Kind and version belong to the record's own reader.
             {"another schema", [](const fs::path& d) { write_record(d, {{"schema_version", 9}, {"brand", acme_json()}}); },
              true},
         }) {
        SCOPED_TRACE(c.what);
        // The row's text is also its folder name, so it must be unique and usable as a file name;
        // two equal texts would share one record.
        const auto data = dir / c.what;
        fs::create_directories(data);
        c.make(data);
        const auto brand = installed_brand(data);
        EXPECT_EQ(brand.has_value(), c.branded);
        if (brand) {
            EXPECT_EQ(*brand, parse_brand(acme_json()));
        }
    }
    // Nothing was written at this path, so it is built without the icon having to exist.
    EXPECT_EQ(brand_icon_path(dir.path()), dir / "native" / "brand.ico");
}

TEST(ProductIdentity, DefaultsBeforeFirstUse) {
    TempDir dir;
    // This record has no brand, so the call in the child has nothing to apply.
    write_record(dir.path(), {{"schema_version", 1}});
    // The identity is made on first use, so only a fresh child process can
    // see what that first use gives.
    const int status = testing::run_in_child([&] {
        // An EXPECT in the child would not be counted in this process, so each check ends it with
        // its own status: 11 means the icon was not empty at first.
        if (product_name() != "Zarnu") _exit(10);
        if (!product_icon().empty()) _exit(11);
        if (branded("Welcome to Zarnu.") != "Welcome to Zarnu.") _exit(12);
        use_installed_brand(dir.path());
        if (product_name() != "Zarnu" || !product_icon().empty() || !(theme() == Theme{})) _exit(13);
    });
    EXPECT_EQ(status, 0);
}

TEST(ProductIdentity, InstalledBrandSetsNameThemeAndIcon) {
    enum class IconFile { none, regular, link, folder };
    struct Case {
        bool icon_flag;
        IconFile file;
        bool icon_set;
    };
    // An icon is set when the flag is true and the path leads to a regular file, directly or
    // through a link. A folder of that name does not count.
    for (const auto& c : std::vector<Case>{{false, IconFile::none, false},
                                           {false, IconFile::regular, false},
                                           {false, IconFile::link, false},
                                           {true, IconFile::none, false},
                                           {true, IconFile::regular, true},
                                           {true, IconFile::link, true},
                                           {true, IconFile::folder, false}}) {
        // The file kind prints as its enum position, so "true/3" is the folder row.
        SCOPED_TRACE(std::to_string(c.icon_flag) + "/" + std::to_string(static_cast<int>(c.file)));
        TempDir dir;
        auto brand = acme_json();
        brand["icon"] = c.icon_flag;
        write_record(dir.path(), installation_record(brand));
        testing::write_full_theme(theme_directory(dir.path()));
        const auto icon = brand_icon_path(dir.path());
        // These bytes are no real icon and the path is still expected to be set, so the content
        // plays no part.
        if (c.file == IconFile::regular) testing::write_text(icon, "ICO bytes");
        if (c.file == IconFile::folder) fs::create_directory(icon);
        // The target lies outside native; the expected product icon is the path of the link, not
        // of its target.
        if (c.file == IconFile::link) {
            testing::write_text(dir / "elsewhere.ico", "ICO bytes");
            fs::create_symlink(dir / "elsewhere.ico", icon);
        }

        // The row before left its name, theme and icon in the process. Without a reset they could
        // pass for results of this call.
        reset_identity();
        use_installed_brand(dir.path());
        EXPECT_EQ(product_name(), "Acme");
        EXPECT_EQ(theme(), *load_theme(theme_directory(dir.path())));
        EXPECT_EQ(product_icon(), c.icon_set ? icon : fs::path());
    }
}

TEST(ProductIdentity, WithoutAValidBrandNothingChanges) {
    TempDir dir;
    auto brand = acme_json();
    // A device name gets the whole brand refused. The theme and icon beside it are usable, yet
    // neither is applied on its own.
    brand["name"] = "CON";
    write_record(dir.path(), installation_record(brand));
    testing::write_full_theme(theme_directory(dir.path()));
    testing::write_text(brand_icon_path(dir.path()), "ICO bytes");

    // Name and icon differ from both the defaults and the brand's values, so a reset or a partial
    // update would show.
    set_product_name("Before");
    set_product_icon("/before.ico");
    set_theme(Theme{});
    use_installed_brand(dir.path());
    EXPECT_EQ(product_name(), "Before");
    EXPECT_EQ(product_icon(), fs::path("/before.ico"));
    EXPECT_EQ(theme(), Theme{});

    // A valid brand whose theme is broken still names the product; the
    // current theme stays.
    write_record(dir.path(), installation_record(acme_json()));
    // One absent file is enough for the whole theme to be left out, while name and icon are still
    // applied.
    fs::remove(theme_directory(dir.path()) / "icon.bmp");
    use_installed_brand(dir.path());
    EXPECT_EQ(product_name(), "Acme");
    EXPECT_EQ(product_icon(), brand_icon_path(dir.path()));
    EXPECT_EQ(theme(), Theme{});
}

TEST(ProductIdentity, BrandedReplacesWholeWordsOnly) {
    struct Case {
        const char* product;
        std::string text;
        std::string expected;
    };
    // A match needs no ASCII letter or digit on either side, so "Zarnu2" stays, while an
    // underscore, a hyphen or a UTF-8 byte is a boundary. The search must go on behind the
    // inserted text: "Zarnu Plus" contains the word itself and would otherwise be replaced again.
    for (const auto& c : std::vector<Case>{
             {"Zarnu", "Welcome to Zarnu.", "Welcome to Zarnu."},
             {"Acme", "Welcome to Zarnu.", "Welcome to Acme."},
             {"Acme", "Zarnu", "Acme"},
             {"Acme", "ZarnuSetup", "ZarnuSetup"},
             {"Acme", "MyZarnu", "MyZarnu"},
             {"Acme", "Zarnu2", "Zarnu2"},
             {"Acme", "ZARNU", "ZARNU"},
             {"Acme", "Zarnu_setup", "Acme_setup"},
             {"Acme", "Zarnu-Launcher", "Acme-Launcher"},
             {"Acme", "ZarnuZarnu Zarnu", "ZarnuZarnu Acme"},
             {"Acme", "\xC3\x89Zarnu\xE2\x84\xA2", "\xC3\x89" "Acme\xE2\x84\xA2"},
             {"Acme", "(Zarnu)\nZarnu\tZarnu", "(Acme)\nAcme\tAcme"},
             {"Zarnu Plus", "Zarnu and Zarnu", "Zarnu Plus and Zarnu Plus"},
             {"Zarnu", "", ""},
             {"Acme", "", ""},
         }) {
        // The std::string in the middle is needed because two character pointers cannot be added.
        SCOPED_TRACE(c.product + std::string(": ") + c.text);
        set_product_name(c.product);
        EXPECT_EQ(branded(c.text), c.expected);
    }
    // The last row leaves "Acme" in the process, where later tests would find it.
    set_product_name("Zarnu");
}

TEST(UninstallEntry, KeyNamesTheBrand) {
    // The key is built from the id, not the name, so brands that share a name but not an id get
    // separate entries.
    EXPECT_EQ(uninstall_entry_key(std::nullopt), "Zarnu");
    EXPECT_EQ(uninstall_entry_key(parse_brand(acme_json())), "Zarnu.acme.games");
}

}  // namespace
}  // namespace zarnu
