#include "platform/desktop/document_handler_registration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/desktop/shortcut_text.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t environment_bound = 8192;

// A path that goes into a desktop entry or a shell script must be UTF-8
// without control bytes, so that quoting alone keeps it one argument.
bool is_usable_path(const fs::path& path) {
    return path.has_root_directory() && path == path.lexically_normal() && is_plain_shortcut_text(path_utf8(path));
}

// Larger than anything registration writes.
constexpr std::uint64_t registration_file_bound = 65536;

// The file's text, or nothing when no ordinary file stands there.
std::optional<std::string> file_text(const fs::path& path) {
    try {
        return read_file(path, registration_file_bound);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The helper that an opener written by registration starts; nothing for a
// file that is not exactly such an opener (one the user edited stays theirs).
std::optional<fs::path> opener_helper(const std::string& script) {
    constexpr std::string_view key = "\nhelper='";
    const std::size_t start = script.find(key);
    if (start == std::string::npos) return std::nullopt;
    std::string helper;
    for (std::size_t at = start + key.size(); at < script.size(); ++at) {
        if (script.compare(at, 4, "'\\''") == 0) {
            helper += '\'';
            at += 3;
        } else if (script[at] == '\'') {
            if (host::document_opener_script(helper) != script) return std::nullopt;
            return path_from_utf8(helper);
        } else {
            helper += script[at];
        }
    }
    return std::nullopt;
}

bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// Whether the helper lies inside the folder, by the paths as given or as
// the system resolves them.
bool helper_within(const fs::path& helper, const fs::path& folder) {
    if (inside(helper.lexically_normal(), folder.lexically_normal())) return true;
    std::error_code error;
    const fs::path resolved_helper = fs::weakly_canonical(helper, error);
    if (error) return false;
    const fs::path resolved_folder = fs::weakly_canonical(folder, error);
    return !error && inside(resolved_helper, resolved_folder);
}

bool remove_if_holding(const fs::path& file, const std::string& text) {
    return file_text(file) == text && remove_durably(file);
}

}  // namespace

std::optional<host::DocumentHandlerFiles> document_handler_files() {
    const fs::path data_home = path_from_utf8(process_environment("XDG_DATA_HOME", environment_bound));
    // HOME is read only when it is the fallback, so that a HOME nobody needs
    // here cannot refuse the registration.
    const fs::path home =
        data_home.has_root_directory() ? fs::path() : path_from_utf8(process_environment("HOME", environment_bound));
    return host::locate_document_handler_files(data_home, home);
}

bool register_document_handler(const fs::path& helper) {
    std::optional<host::DocumentHandlerFiles> files = document_handler_files();
    if (!files || !is_usable_path(helper) || !is_usable_path(files->opener) ||
        !is_usable_path(files->desktop_entry) || !is_usable_path(files->mime_package))
        return false;
    // These files lie outside every folder of ours, so each write takes up
    // what its own interrupted forerunners left beside it.
    for (const fs::path* file : {&files->opener, &files->mime_package, &files->desktop_entry})
        remove_write_temporaries(*file);
    // The entry is written last, so it never names an opener that is not there.
    atomic_write(files->opener, host::document_opener_script(path_utf8(helper)));
    atomic_write(files->mime_package, host::document_mime_package());
    host::refresh_mime_database(*files);
    atomic_write(files->desktop_entry, host::document_desktop_entry(path_utf8(files->opener)));
    return true;
}

bool unregister_document_handler(const fs::path& folder) {
    const std::optional<host::DocumentHandlerFiles> files = document_handler_files();
    if (!files) return false;
    const std::optional<std::string> script = file_text(files->opener);
    const std::optional<fs::path> helper = script ? opener_helper(*script) : std::nullopt;
    if (!helper || !helper_within(*helper, folder)) return false;
    // The entry goes first, so the desktop never offers an opener that is gone.
    bool removed = remove_if_holding(files->desktop_entry, host::document_desktop_entry(path_utf8(files->opener)));
    removed = remove_durably(files->opener) || removed;
    if (remove_if_holding(files->mime_package, host::document_mime_package())) {
        host::refresh_mime_database(*files);
        removed = true;
    }
    return removed;
}

}  // namespace zarnu
