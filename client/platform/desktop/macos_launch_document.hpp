#pragma once

// Launch documents: the small JSON files (".zarnu-launch") that stand for a
// desktop shortcut. The desktop opens them with the launch-document helper
// beside the installation's stable bootstrap; the helper reads them with
// `parse_macos_launch_document` and never starts the program a document names.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

// What a shortcut starts.
struct DesktopShortcut {
    std::filesystem::path bootstrap;  // absolute path of ".../bin/zarnu-bootstrap"
    std::filesystem::path data_root;  // absolute path of the data folder it opens
    std::string game_id;              // empty for a shortcut that opens the launcher
    std::string name;                 // display name

    bool operator==(const DesktopShortcut&) const = default;
};

// The document text: six members, keys in byte order, compact, raw UTF-8, no
// trailing line break, at most 32768 bytes.
std::string macos_launch_document(const DesktopShortcut& shortcut);

// Parses and checks a document of at most 32768 bytes.
DesktopShortcut parse_macos_launch_document(std::string_view text);

// Checks the helper bundle beside the stable bootstrap and makes the desktop
// open launch documents with it ("shortcut_api" when it cannot).
void register_macos_shortcut_handler(const std::filesystem::path& bootstrap);

// Checks the shortcut and the destination (outside the data folder and the
// launcher's payload folders, nothing there yet), registers the helper and
// creates the document durably and exclusively. Returns {"schema_version",
// "created", "path", "game_id", "bootstrap", "data_root", "shortcut_abi"}.
nlohmann::json create_macos_launch_document(const DesktopShortcut& shortcut,
                                            const std::filesystem::path& destination);

}  // namespace zarnu
