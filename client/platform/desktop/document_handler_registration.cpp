#include "platform/desktop/document_handler_registration.hpp"

#include <cstdint>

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

}  // namespace zarnu
