/*
 * Holds the installer's common steps: vetting a requested folder, wording file-system errors,
 * reading the installed bootstrap's manifest and making or removing shortcuts. Both shortcut
 * operations go through installed_folder, which vets the path with data_folder and then demands an
 * installation record, so neither touches a folder that lacks one. A new shortcut starts the
 * program that shortcut_bootstrap picks from the stored manifest.
 */
#include "app/data_folder/native_install.hpp"

#include <cerrno>
#include <ctime>

#include "app/data_folder/brand.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "domain/bootstrap_contract.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t requested_folder_bound = 4096;

// The installation record's presence, a link included, marks an installed folder.
DataPaths installed_folder(const fs::path& requested) {
    // The path is vetted before the record is looked for, so an unusable path fails "unsafe_path"
    // and not "not_installed".
    DataPaths paths(data_folder(requested));
    require(entry_exists(paths.installation), "not_installed",
            "Zarnu is not installed in " + path_utf8(paths.root));
    return paths;
}

}  // namespace

Error file_system_failure(const fs::filesystem_error& error) {
    // Passes on only the first path of the error; for an operation on two paths, such as a rename,
    // the second is not named.
    return file_system_failure(error.code(), error.path1());
}

Error file_system_failure(std::error_code error, const fs::path& where) {
    const int number = error.value();
    // A full disk and an exhausted quota get their own code and advice, since changing permissions
    // would not help with either.
    if (number == ENOSPC || number == EDQUOT) {
        return Error("insufficient_space", "Local storage cannot save data; free space and try again");
    }
    // Only these two numbers give "permissions"; others, such as ENOENT, give "file_read" with the
    // same sentence.
    const bool denied = number == EACCES || number == EPERM;
    const std::string place = where.empty() ? std::string("a file of the data folder") : path_utf8(where);
    return Error(denied ? "permissions" : "file_read",
                 "Cannot reach " + place + " (error " + std::to_string(number) + ", " + error.message() +
                     "); make it and the folders above it yours and accessible to you (an installation made with "
                     "administrator rights is repaired or removed with them), then try again");
}

fs::path data_folder(const fs::path& requested) {
    const std::string text = path_utf8(requested);
    // Checked on the text before any file-system call; 4096 bytes still pass.
    require(!text.empty() && text.size() <= requested_folder_bound && text.find('\0') == std::string::npos,
            "unsafe_path", "Choose a data folder");
    const fs::path folder = fs::absolute(requested).lexically_normal();
    require(folder != folder.root_path() && !folder.filename().empty(), "unsafe_path",
            "The data folder cannot be a filesystem root");
    // symlink_status looks at the link itself, where status would follow it. A folder that does
    // not exist yet is no link and passes, which a fresh install needs.
    if (fs::symlink_status(folder).type() == fs::file_type::symlink) {
        std::error_code unreadable;
        // The error_code overload keeps an unreadable link from raising its own exception, so the
        // refusal below is still the one reported.
        const fs::path target = fs::read_symlink(folder, unreadable);
        throw Error("unsafe_path", "The data folder cannot be a symbolic link: " + path_utf8(folder) + " points to " +
                                       (unreadable ? std::string("a place that cannot be read") : path_utf8(target)) +
                                       "; choose the folder it points to instead, then try again");
    }
    return folder;
}

// With base /d/z, the path /d/z/native gives "native" and is within, /d/z itself gives "." and is
// within, and /d/zz gives "../zz" and is not. An empty result, as for an absolute path against a
// relative base, counts as outside.
bool within(const fs::path& path, const fs::path& base) {
    const fs::path relative = path.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

fs::path default_install_folder(const std::optional<Brand>& brand) {
    const fs::path base = user_data_root();
    if (!brand) return base;
    return base.parent_path() / path_from_utf8(brand->name);
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // gmtime_r fills the local parts, where gmtime would use a buffer shared between threads.
    gmtime_r(&now, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

SnapshotManifest current_bootstrap(const DataPaths& paths) {
    // The same limit bounds the read and the parse, so an oversized file is not taken in whole
    // first.
    return SnapshotManifest::parse(
        parse_json(read_file(paths.bootstrap_json, bootstrap_descriptor_limit), bootstrap_descriptor_limit));
}

fs::path shortcut_bootstrap(const DataPaths& paths) {
    const SnapshotManifest manifest = current_bootstrap(paths);
    const bool has_window_entry = manifest.document.is_object() && manifest.document.contains("gui_executable");
    const std::string entry =
        has_window_entry ? manifest.document.at("gui_executable").get<std::string>() : manifest.executable;
    // The entry comes from a stored file, so it is joined through safe_join instead of being
    // appended directly.
    return safe_join(paths.bootstrap, entry, true);
}

fs::path NativeInstaller::create_shortcut(const fs::path& folder, std::string_view game_id,
                                          const fs::path& shortcut_path, std::string_view name) {
    const DataPaths paths = installed_folder(folder);
    // The first non-empty of name, game ID and product name is used; the default menu entry below
    // is derived from the same choice.
    const std::string display_name(!name.empty()      ? name
                                   : !game_id.empty() ? game_id
                                                      : std::string_view(product_name()));
    // A given path is made absolute against the current directory, so the returned path stays
    // valid if that directory changes later.
    const fs::path destination = shortcut_path.empty() ? native_menu_entry(paths.root, game_id, display_name)
                                                       : fs::absolute(shortcut_path).lexically_normal();
    const DesktopShortcut shortcut{shortcut_bootstrap(paths), paths.root, std::string(game_id), display_name};
    create_owned_native_shortcut(shortcut, destination);
    return destination;
}

ShortcutRemoval NativeInstaller::remove_shortcuts(const fs::path& folder) {
    return remove_owned_native_shortcuts(installed_folder(folder).root);
}

}  // namespace zarnu
