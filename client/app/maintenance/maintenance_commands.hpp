#pragma once

// The launcher's two maintenance commands as the native bootstrap and a
// managed command-line launcher carry them out: `self uninstall
// [--remove-data]` becomes the console helper's command line, and `self
// shortcut create [--game GAME]` and `self shortcut remove` run at once
// through the installer. "--json" may stand anywhere among the words.
//
// These apply only the few rules they need; the command grammar judges the
// same lines more strictly.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store/maintenance_runtime.hpp"

namespace zarnu {

class LauncherStore;

// `uninstall --data-dir DATA [--remove-data]... [--json]` for `self uninstall`,
// or an empty list for any other command. DATA is made absolute and normal
// against the caller's working folder, since the helper runs in its own.
// Another word after `self uninstall` fails "usage".
std::vector<std::string> maintenance_arguments(const std::vector<std::string>& arguments,
                                               const std::filesystem::path& data_folder);

// Runs a `self shortcut` command and answers {"created", "schema_version"} or
// {"changed", "removed", "schema_version"}; any other command answers null.
// A malformed shortcut command fails "usage", a bad game "invalid_identity".
// `interrupted` is taken for the callers' symmetry and not consulted: the
// shortcut operations are short and leave nothing half done.
nlohmann::json native_maintenance_control(const std::filesystem::path& data_folder,
                                          const std::vector<std::string>& arguments,
                                          const std::function<bool()>& interrupted);

// The version's console helper ("maintenance"), after a last look at the
// interrupt query ("cancelled"). The caller holds the store's owner lock and a
// shared lease on the version, and replaces itself with the helper at once.
// `json` is not consulted: the helper's command line already carries "--json".
std::unique_ptr<MaintenanceRuntime> prepare_console_maintenance(LauncherStore& store, const nlohmann::json& reference,
                                                                const std::filesystem::path& data_folder,
                                                                const std::function<bool()>& interrupted, bool json);

}  // namespace zarnu
