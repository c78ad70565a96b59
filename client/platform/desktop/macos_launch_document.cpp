/*
 * Turns a shortcut into compact JSON text and back, and stores such a text as a new file. Writing
 * and parsing share one field check, which judges the values alone and looks at nothing on disk.
 * Creation adds the disk checks: it builds the text, checks the paths and the place, registers the
 * helper and only then creates the file, so a failed check leaves no document behind.
 */
#include "platform/desktop/macos_launch_document.hpp"

#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "platform/desktop/document_handler_registration.hpp"
#include "platform/desktop/shortcut_text.hpp"
#include "platform/desktop/shortcuts.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/macos_paths.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t document_bound = 32768;
constexpr std::size_t name_bound = 512;
constexpr const char* document_kind = "zarnu-launch-document";

// Refuses relative paths, the root itself and unnormalized paths such as "/a/../b", whose normal
// form is "/b".
void absolute_path(const fs::path& path) {
    require_shortcut_path_text(path);
    require(path.has_root_directory() && path == path.lexically_normal() && path != path.root_path(),
            "shortcut_path", "Shortcut paths must be absolute and normalized below a filesystem root");
}

// Proves the path is on a volume that has keys, then that it is what it must be.
void ordinary(const fs::path& path, bool directory) {
    // The keys are computed only for the errors they raise; their values are dropped.
    if (directory) (void)macos_paths::directory_key(path);
    else (void)macos_paths::path_key(path);
    // symlink_status does not follow a link in the last component, so a link to a fitting file or
    // folder is refused. A missing entry has the type not_found and fails as well.
    const fs::file_type type = fs::symlink_status(path).type();
    require(type == (directory ? fs::file_type::directory : fs::file_type::regular), "shortcut_path",
            "Shortcut inputs need existing ordinary files and directories");
}

void check_shortcut(const DesktopShortcut& shortcut) {
    absolute_path(shortcut.bootstrap);
    absolute_path(shortcut.data_root);
    require_shortcut_text(shortcut.name, name_bound);
    if (!shortcut.game_id.empty()) validate_identifier(shortcut.game_id);
}

}  // namespace

std::string macos_launch_document(const DesktopShortcut& shortcut) {
    check_shortcut(shortcut);
    // The order of the members here does not matter: json keeps object keys sorted, so equal
    // shortcuts give equal bytes.
    const json document = {{"bootstrap", path_utf8(shortcut.bootstrap)}, {"data_root", path_utf8(shortcut.data_root)},
                           {"game_id", shortcut.game_id},                {"kind", document_kind},
                           {"name", shortcut.name},                      {"schema_version", 1}};
    // Strict handling throws on invalid UTF-8 instead of replacing it, and the false leaves
    // non-ASCII characters unescaped.
    std::string text = document.dump(-1, ' ', false, json::error_handler_t::strict);
    require(text.size() <= document_bound, "size_limit", "Launch document exceeds its byte bound");
    return text;
}

DesktopShortcut parse_macos_launch_document(std::string_view text) {
    const json document = parse_json(text, document_bound);
    // The count and the loop below work together: five known keys plus a foreign one pass the
    // count but fail the loop, and six known keys plus a foreign one fail the count.
    require(document.is_object() && document.size() == 6, "shortcut_document", "Unknown launch document fields");
    for (const char* key : {"schema_version", "kind", "bootstrap", "data_root", "game_id", "name"})
        require(document.contains(key), "shortcut_document", "Incomplete launch document");
    const json& version = document.at("schema_version");
    const json& kind = document.at("kind");
    // The type tests come first because get and get_ref may throw json's own exceptions on other
    // types. A version of -1, 1.0 or "1" is refused here.
    require(version.is_number_unsigned() && version.get<std::uint64_t>() == 1 && kind.is_string() &&
                kind.get_ref<const std::string&>() == document_kind,
            "unsupported_schema", "Unknown launch document schema was preserved");
    for (const char* key : {"bootstrap", "data_root", "game_id", "name"})
        require(document.at(key).is_string(), "shortcut_document", "Launch document choices must be strings");
    DesktopShortcut shortcut{path_from_utf8(document.at("bootstrap").get_ref<const std::string&>()),
                             path_from_utf8(document.at("data_root").get_ref<const std::string&>()),
                             document.at("game_id").get<std::string>(), document.at("name").get<std::string>()};
    check_shortcut(shortcut);
    return shortcut;
}

// Derives the helper from the bootstrap's place: ".../bin/zarnu-bootstrap" leads to
// ".../bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut". The bundle folder, its Info.plist and
// the helper must all exist before anything is registered.
void register_macos_shortcut_handler(const fs::path& bootstrap) {
    absolute_path(bootstrap);
    ordinary(bootstrap, false);
    require(bootstrap.filename() == "zarnu-bootstrap" && bootstrap.parent_path().filename() == "bin",
            "shortcut_bootstrap", "macOS shortcuts require the stable native bootstrap");
    const fs::path bundle = bootstrap.parent_path() / "ZarnuShortcut.app";
    ordinary(bundle, true);
    ordinary(bundle / "Contents" / "Info.plist", false);
    const fs::path helper = bundle / "Contents" / "MacOS" / "zarnu-shortcut";
    ordinary(helper, false);
    require(register_document_handler(helper), "shortcut_api",
            "Cannot register the installed Zarnu launch-document handler");
}

json create_macos_launch_document(const DesktopShortcut& shortcut, const fs::path& destination) {
    const std::string text = macos_launch_document(shortcut);
    absolute_path(destination);
    require(destination.extension().native() == native_shortcut_extension(), "shortcut_path",
            "macOS launch documents must end in .zarnu-launch");
    ordinary(shortcut.bootstrap, false);
    ordinary(shortcut.data_root, true);
    ordinary(destination.parent_path(), true);
    const std::string destination_key = macos_paths::path_key(destination);
    const std::string data_key = macos_paths::directory_key(shortcut.data_root);
    require(!macos_paths::key_at_or_below(destination_key, data_key), "shortcut_path",
            "Launch documents must be outside application data");
    // Lexical on purpose: a payload folder is refused wherever it lies, inside
    // a data folder or not.
    for (fs::path folder = destination.parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
        // Both names must match: "/x/launcher/versions/1/a.zarnu-launch" is refused when the walk
        // reaches "versions", while a "versions" folder under another parent passes.
        const bool payload = (folder.filename() == "versions" || folder.filename() == "staging") &&
                             folder.parent_path().filename() == "launcher";
        require(!payload, "shortcut_path", "Launch documents must be outside managed launcher payloads");
    }
    // Nothing else ever looks in the user's folder for what an interrupted
    // creation of this document left there.
    remove_write_temporaries(destination);
    // Tested before registration, so an occupied destination leaves the current handler in place.
    require(!entry_exists(destination), "already_exists",
            "Launch-document destination already exists; it was preserved");
    // Registration precedes creation, so its failure leaves no new document that lacks a handler.
    register_macos_shortcut_handler(shortcut.bootstrap);
    atomic_create(destination, text);
    return json{{"schema_version", 1},
                {"created", true},
                {"path", path_utf8(destination)},
                {"game_id", shortcut.game_id},
                {"bootstrap", path_utf8(shortcut.bootstrap)},
                {"data_root", path_utf8(shortcut.data_root)},
                {"shortcut_abi", 1}};
}

}  // namespace zarnu
