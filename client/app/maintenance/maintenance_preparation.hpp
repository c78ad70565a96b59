#pragma once

// Before a maintenance helper runs, the process that hands over to it settles
// which launcher version it belongs to and holds that version under the
// store's owner lock and a shared lease while the helper is verified. The
// native bootstrap uses the store's active version; a running launcher uses
// its own, found from its image's path, so the store locked is the one whose
// version is checked and started, whatever data folder the command names.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store/maintenance_runtime.hpp"

namespace zarnu {

// The native bootstrap's `self uninstall`: becomes the console helper of the
// active version, else of the newest intact one, with `maintenance` (from
// `maintenance_arguments`) as its command line. Returns only by throwing.
void bootstrap_maintenance_handoff(const std::filesystem::path& data_root, const std::vector<std::string>& maintenance,
                                   const std::function<bool()>& interrupted, bool json);

struct CliMaintenanceResult {
    nlohmann::json result;
    std::int32_t status = 0;
};

// A managed command-line launcher's maintenance commands: a `self shortcut`
// command is answered with its result and status 0; `self uninstall` becomes
// this version's console helper and returns only by throwing.
CliMaintenanceResult run_cli_maintenance(const std::filesystem::path& data_root,
                                         const std::vector<std::string>& arguments, std::string_view build_id,
                                         const std::function<bool()>& interrupted);

// The running GUI launcher's window helper, verified under its version's
// locks, which are free again when this returns.
std::unique_ptr<MaintenanceRuntime> prepare_gui_maintenance(const std::filesystem::path& data_root,
                                                            std::string_view build_id,
                                                            MaintenanceProgress progress = {});

}  // namespace zarnu
