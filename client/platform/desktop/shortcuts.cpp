/*
 * Creates launch documents and keeps a JSON ledger of them in each data folder, with the SHA-256
 * of every recorded file. Creating an owned shortcut, removing and restoring take an exclusive
 * lock, read the ledger, act on the files and write the ledger back, so that such runs do not
 * overwrite each other's records. The digest tells whether a file is still the recorded one: a
 * matching file is confirmed or removed, a changed one is kept. The documents themselves come from
 * create_macos_launch_document, while the Linux entry functions end in an error.
 */
#include "platform/desktop/shortcuts.hpp"

#include <algorithm>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "platform/desktop/shortcut_text.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/files.hpp"
#include "platform/files/macos_paths.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"
#include "platform/storage/install_completeness.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t environment_bound = 8192;
constexpr std::uint64_t ledger_bound = 262144;
constexpr std::uint64_t shortcut_file_bound = 65536;
constexpr std::size_t ledger_entries_bound = 128;
constexpr const char* ledger_kind = "zarnu-shortcuts";

// Unlike a launch document's paths, the root itself passes here.
const fs::path& absolute_path(const fs::path& path) {
    require_shortcut_path_text(path);
    require(path.has_root_directory() && path == path.lexically_normal(), "shortcut_path",
            "Shortcut paths must be absolute and normalized");
    // The result refers to the argument, so a caller that passes a temporary must copy the result
    // in the same expression, as native_menu_entry does for its root.
    return path;
}

fs::path ledger_path(const fs::path& data_root) { return data_root / "native" / "shortcuts.json"; }

// The lock has a file of its own because the ledger may be absent and is removed when it becomes
// empty. It is held as long as the returned object lives.
FileLock ledger_lock(const fs::path& data_root) {
    return FileLock(data_root / "native" / "shortcuts.lock", true, LockMode::exclusive);
}

// The type is tested before get_ref, which would otherwise throw json's own exception. The
// reference points into the entry and must not outlive it.
const std::string& ledger_string(const json& entry, const char* key, const std::string& malformed) {
    require(entry.is_object() && entry.contains(key) && entry.at(key).is_string(), "shortcut_ledger", malformed);
    return entry.at(key).get_ref<const std::string&>();
}

// No file means an empty list. A single bad entry refuses the whole ledger, so no caller goes on
// with a partial list and then writes that back, losing the rest.
std::vector<OwnedShortcut> read_ledger(const fs::path& data_root) {
    const fs::path path = ledger_path(data_root);
    if (!entry_exists(path)) return {};
    const std::string text = read_file(path, ledger_bound);
    const std::string malformed = "Shortcut list is malformed: " + path_utf8(path);
    const std::string unsupported = "Unsupported shortcut list " + path_utf8(path);
    json ledger;
    try {
        ledger = parse_json(text, ledger_bound);
    } catch (const Error&) {
        throw Error("shortcut_ledger", malformed);
    } catch (const json::exception&) {
        throw Error("shortcut_ledger", malformed);
    }
    require(ledger.is_object(), "shortcut_ledger", malformed);
    // A missing member is reported as malformed and one with an unexpected value as unsupported;
    // both carry the same error code.
    require(ledger.contains("schema_version"), "shortcut_ledger", malformed);
    const json& version = ledger.at("schema_version");
    require(version.is_number_unsigned() && version.get<std::uint64_t>() == 1, "shortcut_ledger", unsupported);
    require(ledger.contains("kind"), "shortcut_ledger", malformed);
    require(ledger.at("kind") == ledger_kind, "shortcut_ledger", unsupported);
    require(ledger.contains("entries"), "shortcut_ledger", malformed);
    const json& entries = ledger.at("entries");
    require(entries.is_array() && entries.size() <= ledger_entries_bound, "shortcut_ledger", unsupported);

    std::vector<OwnedShortcut> result;
    for (const json& entry : entries) {
        OwnedShortcut owned;
        owned.path = path_from_utf8(ledger_string(entry, "path", malformed));
        owned.game = ledger_string(entry, "game", malformed);
        owned.name = ledger_string(entry, "name", malformed);
        owned.sha256 = ledger_string(entry, "sha256", malformed);
        // A relative or unnormalized path is refused too, but under the code "shortcut_path".
        absolute_path(owned.path);
        result.push_back(std::move(owned));
    }
    return result;
}

void write_ledger(const fs::path& data_root, const std::vector<OwnedShortcut>& entries) {
    const fs::path path = ledger_path(data_root);
    // An empty ledger is no file at all.
    if (entries.empty()) {
        remove_entry(path);
        return;
    }
    json list = json::array();
    for (const OwnedShortcut& entry : entries)
        list.push_back({{"path", path_utf8(entry.path)}, {"game", entry.game}, {"name", entry.name}, {"sha256", entry.sha256}});
    const json ledger = {{"schema_version", 1}, {"kind", ledger_kind}, {"entries", std::move(list)}};
    atomic_write(path, ledger.dump(-1, ' ', false, json::error_handler_t::strict));
}

// The type test comes first and does not follow a link, so only a regular file is read and hashed.
// A missing file gives false.
bool unchanged(const OwnedShortcut& entry) {
    return fs::symlink_status(entry.path).type() == fs::file_type::regular &&
           digest(read_file(entry.path, shortcut_file_bound), "sha256") == entry.sha256;
}

OwnedShortcut create_recorded(const DesktopShortcut& shortcut, const fs::path& destination) {
    create_native_shortcut(shortcut, destination);
    // The digest is taken from the file as read back from disk, just as the later comparison in
    // unchanged does it.
    return OwnedShortcut{destination, shortcut.game_id, shortcut.name,
                         digest(read_file(destination, shortcut_file_bound), "sha256")};
}

// The "-game-" part keeps the two kinds apart: the empty id gives "-launcher", while a game with
// the id "launcher" gives "-game-launcher".
std::string menu_suffix(std::string_view game_id) {
    return game_id.empty() ? std::string("-launcher") : "-game-" + std::string(game_id);
}

[[noreturn]] void refuse_desktop_entry() {
    throw Error("unsupported_platform", "Linux desktop entries require a Linux native build");
}

}  // namespace

std::string_view native_shortcut_extension() { return ".zarnu-launch"; }

// The folder need not exist yet, since create_native_shortcut has it made when it is missing.
fs::path native_menu_directory() {
    const std::string home = process_environment("HOME", environment_bound);
    require(!home.empty(), "user_path", "Cannot locate the user's Desktop");
    return absolute_path(path_from_utf8(home) / "Desktop");
}

// The file name depends only on the data folder's key and the game id, so repeated calls lead to
// the same entry. The third argument is ignored, which means another display name does not move
// the shortcut.
fs::path native_menu_entry(const fs::path& data_root, std::string_view game_id, std::string_view) {
    if (!game_id.empty()) validate_identifier(game_id);
    // A relative data root is resolved against the current folder and normalized first, so "data"
    // and "data/../data" give the same root.
    const fs::path root = absolute_path(fs::absolute(data_root).lexically_normal());
    const std::string key = macos_paths::directory_key(root);
    const std::string name =
        "zarnu-" + digest(key, "sha256") + menu_suffix(game_id) + std::string(native_shortcut_extension());
    return absolute_path(native_menu_directory() / name);
}

json create_native_shortcut(const DesktopShortcut& shortcut, const fs::path& destination) {
    absolute_path(destination);
    const fs::path parent = destination.parent_path();
    if (!entry_exists(parent)) {
        // Desktop is the one parent that may be created here; a missing parent elsewhere is
        // refused.
        require(parent == native_menu_directory(), "shortcut_path",
                "Custom shortcut destinations require an existing parent directory");
        private_directory(parent);
    } else {
        // symlink_status resolves links in all but the last component, so every prefix is looked
        // at by itself. For "/home/u/Desktop" these are "/home", "/home/u" and "/home/u/Desktop",
        // and a link at any of them is refused.
        fs::path prefix = parent.root_path();
        for (const fs::path& component : parent.relative_path()) {
            prefix /= component;
            const fs::file_type type = fs::symlink_status(prefix).type();
            // A component that has vanished meanwhile ends the walk; create_macos_launch_document
            // checks the parent again.
            if (type == fs::file_type::not_found) break;
            require(type != fs::file_type::symlink, "unsafe_path", "Shortcut path contains a symbolic link");
            require(type == fs::file_type::directory, "shortcut_path",
                    "Shortcut paths need existing plain files and directories");
        }
    }
    return create_macos_launch_document(shortcut, destination);
}

json create_owned_native_shortcut(const DesktopShortcut& shortcut, const fs::path& destination) {
    const fs::path& root = absolute_path(shortcut.data_root);
    require_complete_native_install(root);
    absolute_path(destination);
    const std::string destination_key = macos_paths::path_key(destination);
    const std::string root_key = macos_paths::directory_key(root);
    require(!macos_paths::key_at_or_below(destination_key, root_key), "shortcut_path",
            "Shortcuts must be outside the data folder");

    FileLock lock = ledger_lock(root);
    std::vector<OwnedShortcut> entries = read_ledger(root);
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const OwnedShortcut& entry) { return entry.path == destination; });
    const json result = {{"schema_version", 1}, {"path", path_utf8(destination)}, {"game_id", shortcut.game_id}};
    // A recorded file whose digest still matches is left as it is, so the call can be repeated and
    // then answers with "created" false.
    if (found != entries.end() && unchanged(*found)) {
        // A run killed between the document's link and the removal of its
        // temporary left the temporary beside a finished document.
        remove_write_temporaries(destination);
        json confirmed = result;
        confirmed["created"] = false;
        return confirmed;
    }
    // Only a new entry counts against the bound: with 128 recorded, a known destination can still
    // be created again, but a 129th is refused. The test comes before the file is made, because
    // read_ledger would refuse the longer list.
    require(found != entries.end() || entries.size() < ledger_entries_bound, "size_limit",
            "Too many recorded shortcuts");
    // A recorded file that is gone is made anew and its entry replaced. One that was changed still
    // stands there, so creation throws "already_exists" and the ledger stays as it was.
    OwnedShortcut recorded = create_recorded(shortcut, destination);
    if (found != entries.end()) *found = std::move(recorded);
    else entries.push_back(std::move(recorded));
    write_ledger(root, entries);
    json created = result;
    created["created"] = true;
    return created;
}

std::vector<OwnedShortcut> owned_native_shortcuts(const fs::path& data_root) { return read_ledger(data_root); }

ShortcutRemoval remove_owned_native_shortcuts(const fs::path& data_root) {
    ShortcutRemoval removal;
    // Without this folder there is no ledger and no place for the lock file, so both result lists
    // stay empty.
    if (!fs::is_directory(fs::status(data_root / "native"))) return removal;
    FileLock lock = ledger_lock(data_root);
    for (const OwnedShortcut& entry : read_ledger(data_root)) {
        // A file that is already gone appears in neither list.
        if (!entry_exists(entry.path)) continue;
        // The ledger lies in a data folder that may come from elsewhere, so
        // it may name any file: only launch documents are ever deleted.
        if (entry.path.extension().native() == native_shortcut_extension() && unchanged(entry)) {
            remove_entry(entry.path);
            removal.removed.push_back(entry.path);
        } else {
            removal.preserved.push_back(entry.path);
        }
    }
    // The ledger is dropped even when files were preserved, so those are no longer tracked. It
    // goes last: a removal that throws leaves the entries recorded, and a repeated call skips the
    // files already gone.
    write_ledger(data_root, {});
    return removal;
}

std::vector<fs::path> restore_owned_native_shortcuts(const fs::path& data_root, const fs::path& bootstrap) {
    FileLock lock = ledger_lock(data_root);
    std::vector<OwnedShortcut> entries = read_ledger(data_root);
    std::vector<fs::path> restored;
    for (OwnedShortcut& entry : entries) {
        // Only a launch document's own temporaries: a ledger from elsewhere
        // may name any file.
        if (entry.path.extension().native() == native_shortcut_extension()) remove_write_temporaries(entry.path);
        // Whatever stands at the path stays, even with other bytes. The entry keeps its old
        // digest, so a later removal preserves a changed file.
        if (entry_exists(entry.path)) continue;
        const DesktopShortcut shortcut{bootstrap, data_root, entry.game, entry.name};
        // The entry needs the new digest: another bootstrap or data folder changes the document's
        // bytes, and the old digest would make the restored file look changed.
        entry = create_recorded(shortcut, entry.path);
        restored.push_back(entry.path);
    }
    write_ledger(data_root, entries);
    return restored;
}

std::string linux_desktop_entry(const DesktopShortcut&) { refuse_desktop_entry(); }

json create_linux_desktop_entry(const DesktopShortcut&, const fs::path&) { refuse_desktop_entry(); }

fs::path linux_menu_directory(std::string_view, std::string_view) {
    throw Error("unsupported_platform", "Application menu creation requires Linux");
}

// Both variables are read first, so a failure to read them surfaces before the platform error.
fs::path linux_menu_directory() {
    const std::string home = process_environment("HOME", environment_bound);
    const std::string data_home = process_environment("XDG_DATA_HOME", environment_bound);
    return linux_menu_directory(home, data_home);
}

// The arguments are checked before the platform is refused, so an invalid game id or an empty data
// root is reported as such. The normalized path is only tested, not used further.
fs::path linux_menu_entry(const fs::path& data_root, std::string_view game_id) {
    if (!game_id.empty()) validate_identifier(game_id);
    require(!data_root.empty(), "shortcut_path", "Application menu entry needs its selected profile");
    absolute_path(fs::absolute(data_root).lexically_normal());
    return linux_menu_directory();
}

}  // namespace zarnu
