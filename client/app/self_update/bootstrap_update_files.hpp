#pragma once
// What staging and applying a bootstrap update share: where the update's
// files lie below the data folder, the reading of an update's descriptor and
// the clean-up of what an apply leaves.
// Internal to the self-update.

#include <filesystem>
#include <optional>
#include <string>

#include "app/data_folder/data_folder_layout.hpp"
#include "domain/snapshot_manifest.hpp"

namespace zarnu::bootstrap_self_update {

// The installed bootstrap's entry program in its bin folder.
inline constexpr const char* bootstrap_entry = "zarnu-bootstrap";

struct BootstrapPaths {
    std::filesystem::path root;
    std::filesystem::path installed;
    std::filesystem::path descriptor;
    std::filesystem::path update;
    std::filesystem::path partial;
    std::filesystem::path pending;
    std::filesystem::path downloads;
    std::filesystem::path rejected;
    std::filesystem::path lock;
    std::filesystem::path old_files;
    std::filesystem::path check;

    explicit BootstrapPaths(const std::filesystem::path& data_root) : BootstrapPaths(DataPaths(data_root)) {}

    explicit BootstrapPaths(const DataPaths& layout)
        : root(layout.root),
          installed(layout.bootstrap),
          descriptor(layout.bootstrap_json),
          update(layout.native / data_entries::bootstrap_update),
          partial(layout.native / data_entries::bootstrap_update_partial),
          pending(layout.native / data_entries::bootstrap_update_pending),
          downloads(layout.native / data_entries::bootstrap_downloads),
          rejected(layout.native / data_entries::bootstrap_update_rejected),
          lock(layout.native / data_entries::bootstrap_update_lock),
          old_files(layout.native / data_entries::bootstrap_old_files),
          check(layout.native / data_entries::bootstrap_update_check) {}
};

// The descriptor of a staged or pending update, checked as an update this
// installation can take.
SnapshotManifest parse_update(const std::string& text);

// The new entry is start-checked beside the installed one under its name
// plus "." and a random identifier plus this suffix.
inline constexpr const char* check_copy_suffix = ".check";

// Clears what an apply leaves behind: the ".old" asides, the entry's check
// copies that an interrupted check left, and, once no update is pending, the
// staged tree. The marker stays until all of it is gone, so
// that each start retries.
void remove_old_files(const BootstrapPaths& paths);

}  // namespace zarnu::bootstrap_self_update
