/*
 * Joins the entry names of the header onto one data folder and groups the results into the lists
 * that callers walk. It only computes paths, so an entry left out of a list is not seen by whoever
 * walks that list.
 */
#include "app/data_folder/data_folder_layout.hpp"

#include "domain/theme.hpp"

namespace zarnu {

namespace fs = std::filesystem;

// Members are initialized in the order the struct declares them, so native must stay declared
// ahead of installation, setup_status, bootstrap, bootstrap_json and staging, which are built from
// it. The root is taken as given, not made absolute here.
DataPaths::DataPaths(const fs::path& root)
    : root(root),
      native(root / data_entries::native),
      setup_incomplete(root / data_entries::setup_incomplete),
      setup_lock(root / data_entries::setup_lock),
      native_bootstrap_lock(root / data_entries::native_bootstrap_lock),
      installation(native / data_entries::installation),
      setup_status(native / data_entries::setup_status),
      bootstrap(native / data_entries::bootstrap),
      bootstrap_json(native / data_entries::bootstrap_json),
      staging(native / data_entries::staging),
      launcher(root / data_entries::launcher),
      trust(root / data_entries::trust),
      repository(root / data_entries::repository),
      repository_ca(root / data_entries::repository_ca) {}

std::vector<fs::path> DataPaths::records() const {
    return {setup_incomplete, installation, setup_status, bootstrap_json,    repository,
            repository_ca,    brand_icon(), shortcut_ledger()};
}

std::vector<fs::path> DataPaths::parts() const { return {bootstrap, launcher, trust, theme(), staging}; }

// The ledger's own lock is not among these.
std::vector<fs::path> DataPaths::locks() const { return {setup_lock, native_bootstrap_lock}; }

fs::path DataPaths::shortcut_ledger() const { return native / data_entries::shortcut_ledger; }

fs::path DataPaths::shortcut_ledger_lock() const { return native / data_entries::shortcut_ledger_lock; }

fs::path DataPaths::brand_icon() const { return native / data_entries::brand_icon; }

fs::path DataPaths::theme() const { return theme_directory(root); }

}  // namespace zarnu
