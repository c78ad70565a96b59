#pragma once

// The native installer's public face: the installation-completeness guards
// (which live in the platform layer, so that every layer may ask them), the
// folder it proposes for a package and its shortcut operations.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/data_folder/native_install_results.hpp"
#include "domain/crypto.hpp"
#include "platform/desktop/shortcuts.hpp"
#include "platform/storage/install_completeness.hpp"

namespace zarnu {

// Declared only: the brand's document is not needed to name the folder.
struct Brand;

// The folder a package should install into: the per-user data root, or for a
// branded package a folder named after the brand beside it, so that a branded
// product never shares its data with the unbranded one.
std::filesystem::path default_install_folder(const std::optional<Brand>& brand);

// What the installer's front end hears and asks during an install or
// uninstall. Either may be empty: without `progress` nothing is reported,
// without `cancelled` nothing is ever cancelled. Both are called on the
// thread that runs the operation.
struct NativeSetupCallbacks {
    // The phase ("verifying", "installing", "removing") and the bytes done
    // and in all of the file or tree in hand, or both 0.
    std::function<void(std::string_view phase, std::uint64_t done, std::uint64_t total)> progress;
    // True once the user has asked to stop.
    std::function<bool()> cancelled;
    // Told, before the progress of each part, which part the reports that
    // follow are about: each file of the package (by its name in the
    // package) while "verifying", "bootstrap" and "launcher" while
    // "installing". A front end names them, as the counts start over.
    std::function<void(std::string_view phase, std::string_view part)> part;
};

// What one install or repair is asked to do.
struct NativeInstallRequest {
    std::filesystem::path package;    // folder of the initial package
    std::filesystem::path data_root;  // the requested data folder
    bool repair = false;              // repair an installation instead of installing afresh
    bool create_shortcut = false;     // on a fresh install, make the launcher's desktop shortcut
};

// Which data folder to uninstall and how.
struct NativeUninstallRequest {
    std::filesystem::path data_root;        // as the user gave it
    bool remove_data = false;               // also remove userdata/ and settings.json
    std::chrono::milliseconds wait{0};      // how long to wait for running copies
};

class NativeInstaller {
public:
    // Installs from the initial package sealed by `seal` (the SHA-256 of its
    // initial-package.json), or repairs an installation from it, replacing
    // only the parts that fail their checks.
    static NativeInstallResult install(const NativeInstallRequest& request, std::string_view seal,
                                       const NativeSetupCallbacks& callbacks);

    // Puts the launcher of a release descriptor (its exact bytes) and archive
    // into a new store below `store_root`, which need not be an installation.
    static void seed_launcher(const std::filesystem::path& store_root, std::string_view descriptor,
                              const std::filesystem::path& archive, const ProgressCallback& progress);

    // Removes the installation from its data folder once nothing of it runs:
    // the shortcuts it owns (edited ones stay) and every top-level entry but
    // the player's data, unless asked to remove that too; the folder goes
    // when nothing is left in it. Once the setup marker is written it can no
    // longer be cancelled; a failure from then on leaves the marker, so no
    // image of the folder starts and the uninstall can run again.
    static NativeUninstallResult uninstall(const NativeUninstallRequest& request,
                                           const NativeSetupCallbacks& callbacks);

    // What a data folder holds, read without locks and without changing
    // anything: an unfinished folder reports only that it is unfinished.
    static NativeInstallStatus status(const std::filesystem::path& data_folder);

    // Makes one recorded shortcut of an installed folder for its launcher
    // (empty game) or a game and returns its path. An empty path asks for the
    // default Desktop entry, an empty name for the game or product name.
    static std::filesystem::path create_shortcut(const std::filesystem::path& data_folder, std::string_view game_id,
                                                 const std::filesystem::path& shortcut_path, std::string_view name);

    // Deletes the installed folder's recorded shortcuts that nobody edited
    // and forgets all of them.
    static ShortcutRemoval remove_shortcuts(const std::filesystem::path& data_folder);
};

}  // namespace zarnu
