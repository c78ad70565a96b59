#pragma once

// The fixed layout of a data folder: the name of every entry kept at its top
// and in native/, and the paths of one folder's entries. Whoever reaches one of
// these entries names it from here, so that the installer's checks, clean-ups
// and sweeps cover exactly what the other parts write. What lies inside the
// launcher store is named in launcher_store_entries.hpp, what lies inside the
// trust cache and the theme by their owners.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/install_completeness.hpp"
#include "platform/files/native_lock.hpp"

namespace zarnu {

namespace data_entries {

// At the top of the data folder. The setup marker and the two lock files are
// named in the platform layer, whose guards look for them before any of this runs.
inline constexpr const char* setup_incomplete = setup_incomplete_marker;
inline constexpr const char* setup_lock = setup_lock_name;
inline constexpr const char* native_bootstrap_lock = native_bootstrap_lock_name;
inline constexpr const char* native = "native";
inline constexpr const char* launcher = "launcher";
inline constexpr const char* trust = "trust";
inline constexpr const char* repository = "repository.json";
inline constexpr const char* repository_ca = "repository-ca.pem";
// The player's own data, written by the platform's other executables.
inline constexpr const char* userdata = "userdata";
inline constexpr const char* settings = "settings.json";
// Read by a direct game start, written by the platform's other executables.
inline constexpr const char* games = "games";
inline constexpr const char* verified_manifests = "verified-manifests";

// In native/: the installer's records and parts. The theme's folder is named
// where the installed theme is read (`theme_directory`).
inline constexpr const char* installation = "installation.json";
inline constexpr const char* setup_status = "setup-status.json";
inline constexpr const char* bootstrap = "bootstrap";
inline constexpr const char* bootstrap_json = "bootstrap.json";
inline constexpr const char* staging = "staging";
inline constexpr const char* brand_icon = "brand.ico";
inline constexpr const char* shortcut_ledger = "shortcuts.json";
inline constexpr const char* shortcut_ledger_lock = "shortcuts.lock";

// In native/: the bootstrap self-update's state.
inline constexpr const char* bootstrap_update = "bootstrap-update";
inline constexpr const char* bootstrap_update_partial = "bootstrap-update.partial";
inline constexpr const char* bootstrap_update_pending = "bootstrap-update.json";
inline constexpr const char* bootstrap_downloads = "bootstrap-downloads";
inline constexpr const char* bootstrap_update_rejected = "bootstrap-update.rejected";
inline constexpr const char* bootstrap_update_lock = "bootstrap-update.lock";
inline constexpr const char* bootstrap_old_files = "bootstrap-old-files";
inline constexpr const char* bootstrap_update_check = "bootstrap-update-check.json";

// In one run's folder below native/staging/: the parts that run prepares,
// and the installed parts it replaces, each moved aside under `aside` of its
// name ("old-bootstrap").
inline constexpr const char* staged_bootstrap = "bootstrap";
inline constexpr const char* staged_launcher_root = "launcher-root";
inline constexpr const char* staged_trust = "trust";
inline constexpr const char* staged_theme = "theme";
inline constexpr const char* aside_prefix = "old-";
inline std::string aside(std::string_view part) { return aside_prefix + std::string(part); }

}  // namespace data_entries

// The fixed entries of one data folder. Nothing is resolved or created when
// the object is built; an operation reaches its folder only through these.
struct DataPaths {
    explicit DataPaths(const std::filesystem::path& root);

    std::filesystem::path root;                   // absolute and lexically normal
    std::filesystem::path native;                 // the installer's own folder
    std::filesystem::path setup_incomplete;       // marker of an unfinished setup
    std::filesystem::path setup_lock;             // held by install, repair and uninstall
    std::filesystem::path native_bootstrap_lock;  // held shared by every running bootstrap image
    std::filesystem::path installation;           // its presence marks an installed folder
    std::filesystem::path setup_status;
    std::filesystem::path bootstrap;              // the installed bootstrap tree
    std::filesystem::path bootstrap_json;         // its manifest, the package's exact bytes
    std::filesystem::path staging;
    std::filesystem::path launcher;
    std::filesystem::path trust;
    std::filesystem::path repository;
    std::filesystem::path repository_ca;

    // The records an install or repair writes whole at fixed paths: the marker,
    // the installation, setup status and repository records, the CA bundle,
    // the bootstrap's manifest, the brand icon and the shortcut ledger. Each
    // write replaces whatever stands there.
    std::vector<std::filesystem::path> records() const;

    // The folders an install or repair replaces whole, or empties: the
    // bootstrap, the launcher store, the trust cache, the theme and staging.
    std::vector<std::filesystem::path> parts() const;

    // The lock files that install, repair and uninstall take.
    std::vector<std::filesystem::path> locks() const;

    // The shortcut ledger, written under its own lock beside the records.
    std::filesystem::path shortcut_ledger() const;
    std::filesystem::path shortcut_ledger_lock() const;

    std::filesystem::path brand_icon() const;
    std::filesystem::path theme() const;
};

// Top-level entries that hold the player's own data, kept by an uninstall
// unless data removal is asked for.
inline const std::set<std::string> player_data{data_entries::userdata, data_entries::settings};

// Top-level entries that mark an earlier data folder a fresh install may take over.
inline const std::set<std::string> zarnu_entries{data_entries::native, data_entries::launcher,
                                                 data_entries::userdata, data_entries::settings};

}  // namespace zarnu
