#pragma once

// A brand presents one installation under another product name, publisher
// and icon. The installer records it in native/installation.json; a program
// applies it with `use_installed_brand`, after which the process-wide product
// name, icon and theme are the brand's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

struct Brand {
    std::string name;       // also the folder name of the brand's own default data folder
    std::string id;         // an identifier under `validate_identifier`
    std::string publisher;
    bool icon = false;      // the brand came with an icon file

    friend bool operator==(const Brand&, const Brand&) = default;
};

// A brand's name must also work as a folder name on every platform the
// product ships for; throws "invalid_native_package".
void validate_brand_name(std::string_view name);

// Throws "invalid_native_package", or "invalid_identity" for the id.
Brand parse_brand(const nlohmann::json& value);
nlohmann::json brand_json(const Brand& brand);

// The brand the installation record names, or none when the record is
// missing, unreadable or has no valid brand.
std::optional<Brand> installed_brand(const std::filesystem::path& data_folder) noexcept;

// DATA/native/brand.ico; touches nothing on disk.
std::filesystem::path brand_icon_path(const std::filesystem::path& data_folder);

// The process-wide identity: "Zarnu" and no icon until set. Readers and
// setters take no lock: set the identity before other threads read it.
const std::string& product_name();
void set_product_name(std::string name);
const std::filesystem::path& product_icon();
void set_product_icon(std::filesystem::path icon);

// Applies the installed brand, its theme and its icon; without a valid brand
// nothing changes. Best effort: nothing gets out.
void use_installed_brand(const std::filesystem::path& data_folder) noexcept;

// The text with every whole word "Zarnu" replaced by the product name.
std::string branded(std::string text);

// An installation as a system list of installed programs would show it.
struct UninstallEntry {
    std::string key;
    std::string display_name;
    std::string publisher;
    std::string version;  // left empty by the installer
    std::string data_folder;
    std::string executable;
    std::string icon;
};

std::string uninstall_entry_key(const std::optional<Brand>& brand);

// macOS keeps no system list of installed programs, so both do nothing; the
// installer and uninstaller call them so that a platform with one can fill it.
void register_uninstall_entry(const UninstallEntry& entry);
void remove_uninstall_entry(const std::string& key);

}  // namespace zarnu
