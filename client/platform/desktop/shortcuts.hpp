#pragma once

// Desktop shortcuts and the ledger in which an installation records the
// shortcut files it made ("native/shortcuts.json", kind "zarnu-shortcuts",
// guarded by the waiting lock "native/shortcuts.lock"), so that uninstalling
// deletes exactly those nobody edited since and a repair re-creates those
// that went missing. A native shortcut here is a launch document.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/macos_launch_document.hpp"

namespace zarnu {

// One shortcut recorded in the ledger.
struct OwnedShortcut {
    std::filesystem::path path;  // absolute path of the shortcut file
    std::string game;            // game identifier, empty for the launcher
    std::string name;            // display name
    std::string sha256;          // lower-case hex SHA-256 of the bytes as written

    bool operator==(const OwnedShortcut&) const = default;
};

// What removing the recorded shortcuts did, in ledger order.
struct ShortcutRemoval {
    std::vector<std::filesystem::path> removed;    // unchanged files, deleted
    std::vector<std::filesystem::path> preserved;  // edited files (or other recorded paths), kept
};

// ".zarnu-launch"
std::string_view native_shortcut_extension();

// The user's Desktop folder (HOME joined with "Desktop").
std::filesystem::path native_menu_directory();

// The default shortcut path of a data folder's launcher (empty game) or game,
// named after the data folder's volume-stable key; the display name is not used.
std::filesystem::path native_menu_entry(const std::filesystem::path& data_root, std::string_view game_id,
                                        std::string_view name);

// Creates one shortcut file without recording it; the Desktop folder is
// created when it is the missing parent.
nlohmann::json create_native_shortcut(const DesktopShortcut& shortcut, const std::filesystem::path& destination);

// Creates or confirms a shortcut outside the data folder and records it.
// Returns {"schema_version", "created", "path", "game_id"}.
nlohmann::json create_owned_native_shortcut(const DesktopShortcut& shortcut,
                                            const std::filesystem::path& destination);

// The recorded shortcuts, read without the lock.
std::vector<OwnedShortcut> owned_native_shortcuts(const std::filesystem::path& data_root);

// Deletes recorded launch documents that nobody changed and empties the ledger.
ShortcutRemoval remove_owned_native_shortcuts(const std::filesystem::path& data_root);

// Re-creates recorded shortcuts that have gone missing, pointing at
// `bootstrap`; returns their paths in ledger order.
std::vector<std::filesystem::path> restore_owned_native_shortcuts(const std::filesystem::path& data_root,
                                                                  const std::filesystem::path& bootstrap);

// Linux desktop entries and application menus; this build refuses them
// ("unsupported_platform"), the menu entry after checking its arguments.
std::string linux_desktop_entry(const DesktopShortcut& shortcut);
nlohmann::json create_linux_desktop_entry(const DesktopShortcut& shortcut, const std::filesystem::path& destination);
std::filesystem::path linux_menu_directory(std::string_view home, std::string_view data_home);
std::filesystem::path linux_menu_directory();
std::filesystem::path linux_menu_entry(const std::filesystem::path& data_root, std::string_view game_id);

}  // namespace zarnu
