// The installed theme and the process-wide current theme (declared in theme.hpp).

#include <exception>
#include <system_error>

#include "domain/json.hpp"
#include "domain/theme.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_definition_bytes = 65536;

Theme& current_theme() {
    static Theme current;
    return current;
}

}  // namespace

fs::path theme_directory(const fs::path& data_folder) {
    return data_folder / "native" / "theme";
}

std::optional<Theme> load_theme(const fs::path& folder) noexcept {
    try {
        const auto definition = folder / "theme.json";
        std::error_code ignored;
        if (!fs::is_regular_file(fs::symlink_status(definition, ignored))) return std::nullopt;
        const auto text = read_file(definition, max_definition_bytes);
        // The file-name rule keeps every name a single plain component, so
        // each resolved path lies directly in this folder.
        return parse_theme(parse_json(text, max_definition_bytes),
                           [&folder](const std::string& name) { return folder / path_from_utf8(name); });
    } catch (const std::exception&) {
        // A broken installed theme must never stop a front end from opening:
        // it draws with the theme it had.
        return std::nullopt;
    }
}

void use_installed_theme(const fs::path& data_folder) noexcept {
    auto loaded = load_theme(theme_directory(data_folder));
    if (loaded) current_theme() = std::move(*loaded);
}

const Theme& theme() {
    return current_theme();
}

void set_theme(Theme value) {
    current_theme() = std::move(value);
}

}  // namespace zarnu
