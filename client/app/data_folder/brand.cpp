/*
 * Reads a brand from the installation record, checks it and holds the product name and icon the
 * whole process shows. On the way in, use_installed_brand has installed_brand read the record and
 * parse_brand check it, then passes name and icon to the setters and has the theme applied. Name
 * and icon live in two function-local statics, and branded looks the name up on each call, so text
 * branded before the name is set keeps the default word.
 */
#include "app/data_folder/brand.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include "app/data_folder/data_folder_layout.hpp"
#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "domain/theme.hpp"
#include "platform/files/files.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* refused = "invalid_native_package";
constexpr std::uint64_t max_record_bytes = 65536;
constexpr std::string_view default_product_name = "Zarnu";

// Built on first use, so code that runs during static initialization still finds the default name.
// product_name hands out this same string, so a reference taken earlier shows a later change.
std::string& current_name() {
    static std::string name(default_product_name);
    return name;
}

fs::path& current_icon() {
    static fs::path icon;
    return icon;
}

// Takes an unsigned byte because a plain char may be signed: the bytes of a UTF-8 letter would
// then be negative, fall below 0x20 and be refused.
bool control_byte(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

bool ascii_letter_or_digit(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

// Names that some file systems the product ships for reserve for devices,
// whatever follows the first dot.
bool device_name(std::string_view name) {
    // Only the part before the first dot counts, in upper case: "com1.txt" gives "COM1" and is a
    // device name, while "COM0" and "COM10" are not.
    std::string stem(name.substr(0, name.find('.')));
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](char byte) { return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte; });
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

std::string text_field(const json& value, const std::string& key, std::size_t max) {
    const auto member = value.find(key);
    require(member != value.end() && member->is_string(), refused, "Brand needs a " + key);
    const auto& text = member->get_ref<const std::string&>();
    const bool plain = std::none_of(text.begin(), text.end(),
                                    [](char byte) { return control_byte(static_cast<unsigned char>(byte)); });
    // The limit counts bytes, not characters, so a name in accented letters reaches it sooner.
    require(!text.empty() && text.size() <= max && plain, refused,
            "Brand " + key + " must be 1 to " + std::to_string(max) + " bytes of plain text");
    return text;
}

bool word_boundary(const std::string& text, std::size_t at) {
    return at >= text.size() || !ascii_letter_or_digit(static_cast<unsigned char>(text[at]));
}

}  // namespace

void validate_brand_name(std::string_view name) {
    const bool forbidden = std::any_of(name.begin(), name.end(), [](char byte) {
        return control_byte(static_cast<unsigned char>(byte)) || std::string_view("<>:/\\|?*\"").find(byte) !=
                                                                     std::string_view::npos;
    });
    // The empty check must stay ahead of front() and back(), which are undefined on an empty view.
    require(!name.empty() && name.size() <= 64 && !forbidden && name.front() != ' ' && name.back() != ' ' &&
                name.back() != '.',
            refused,
            "A brand name is 1 to 64 bytes and also names a folder: no control characters, none of < > : \" / \\ | "
            "? *, and no leading space or trailing space or dot");
    require(!device_name(name), refused, "A brand name cannot be a Windows device name");
}

Brand parse_brand(const json& value) {
    // Four members with icon among them, and the three text_field calls below each demand one more
    // by name, so an extra or misspelt key is refused. A new field has to raise the count here and
    // be written by brand_json.
    require(value.is_object() && value.size() == 4 && value.contains("icon") && value.at("icon").is_boolean(),
            refused, "Brand has unknown or missing fields");
    Brand brand;
    brand.name = text_field(value, "name", 64);
    brand.id = text_field(value, "id", 80);
    brand.publisher = text_field(value, "publisher", 128);
    brand.icon = value.at("icon").get<bool>();
    validate_brand_name(brand.name);
    validate_identifier(brand.id);
    return brand;
}

json brand_json(const Brand& brand) {
    return {{"icon", brand.icon}, {"id", brand.id}, {"name", brand.name}, {"publisher", brand.publisher}};
}

std::optional<Brand> installed_brand(const fs::path& data_folder) noexcept {
    try {
        // The path is built inside the try too, so a failure at any step, up to a refusal by
        // parse_brand, ends as no brand.
        const auto record = parse_json(read_file(DataPaths(data_folder).installation, max_record_bytes),
                                       max_record_bytes);
        if (!record.is_object() || !record.contains("brand")) return std::nullopt;
        return parse_brand(record.at("brand"));
    } catch (const std::exception&) {
        // A damaged record leaves the product unbranded rather than unusable.
        return std::nullopt;
    }
}

fs::path brand_icon_path(const fs::path& data_folder) {
    return DataPaths(data_folder).brand_icon();
}

const std::string& product_name() {
    return current_name();
}

void set_product_name(std::string name) {
    current_name() = std::move(name);
}

const fs::path& product_icon() {
    return current_icon();
}

void set_product_icon(fs::path icon) {
    current_icon() = std::move(icon);
}

void use_installed_brand(const fs::path& data_folder) noexcept {
    const auto brand = installed_brand(data_folder);
    if (!brand) return;
    set_product_name(brand->name);
    // Reached only with a valid brand: a theme in an unbranded folder is not applied.
    use_installed_theme(data_folder);
    // The icon is only handed to the front ends by path, so a link to a
    // regular file serves as well as the file itself.
    const auto icon = brand_icon_path(data_folder);
    std::error_code ignored;
    // Both the brand's flag and a file on disk are needed; otherwise the icon set before stays.
    // With the error code, a missing file gives a status that is not regular instead of throwing.
    if (brand->icon && fs::is_regular_file(fs::status(icon, ignored))) set_product_icon(icon);
}

std::string branded(std::string text) {
    const auto& name = product_name();
    if (name == default_product_name) return text;
    std::size_t from = 0;
    while (true) {
        const auto found = text.find(default_product_name, from);
        if (found == std::string::npos) return text;
        const auto end = found + default_product_name.size();
        // Only ASCII letters and digits join a word: "Zarnus" stays, while "Zarnu's" and "Zarnu_x"
        // are rewritten. With the name "Zarnu Plus", "Zarnu, Zarnu" is replaced at 0, the search
        // resumes at 10 and finds the second word at 12.
        if ((found == 0 || word_boundary(text, found - 1)) && word_boundary(text, end)) {
            text.replace(found, default_product_name.size(), name);
            // Resuming after the inserted name keeps a name that contains the
            // word itself from being rewritten again.
            from = found + name.size();
        } else {
            from = end;
        }
    }
}

// The id, not the display name, tells branded installations apart: id "acme" gives "Zarnu.acme".
std::string uninstall_entry_key(const std::optional<Brand>& brand) {
    return brand ? "Zarnu." + brand->id : std::string(default_product_name);
}

void register_uninstall_entry(const UninstallEntry&) {}

void remove_uninstall_entry(const std::string&) {}

}  // namespace zarnu
