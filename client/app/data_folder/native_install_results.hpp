#pragma once

// The answers of the installer's public operations. Front ends outside the
// core print their JSON forms, so those keys and value types are a contract
// with them; nothing inside the core reads them back.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarnu {

struct NativeInstallResult {
    std::filesystem::path data_root;
    std::filesystem::path bootstrap;  // the installed bootstrap executable
    bool repaired = false;
    std::vector<std::string> replaced;  // "bootstrap", "launcher", "trust", in that order
    std::vector<std::filesystem::path> shortcuts;
    std::string shortcut_problem;  // the first failure after the commit; empty when none

    nlohmann::json to_json() const;
};

struct NativeUninstallResult {
    std::filesystem::path data_root;
    bool data_removed = false;
    std::vector<std::filesystem::path> kept;
    std::vector<std::filesystem::path> deferred;
    std::vector<std::filesystem::path> changed_shortcuts;

    nlohmann::json to_json() const;
};

// The outcome of the last install or repair, as the setup status record keeps it.
struct NativeSetupRecord {
    std::string action;
    std::string outcome;
    std::string message;
    std::string finished_at;
};

struct NativeInstallStatus {
    std::filesystem::path data_root;
    bool installed = false;
    bool incomplete = false;
    std::string bootstrap_build;
    std::string launcher_build;
    bool bootstrap_update_pending = false;
    std::vector<std::filesystem::path> shortcuts;
    std::optional<NativeSetupRecord> last_operation;

    nlohmann::json to_json() const;
};

}  // namespace zarnu
