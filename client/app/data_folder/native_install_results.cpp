/*
 * Turns the outcomes of install, uninstall and status into the JSON objects that front ends print.
 * The three conversions share paths_json for path lists and path_utf8 for single paths, and stamp
 * the same schema_version of 1. They only read their fields, so a result must be filled in before
 * it is converted.
 */
#include "app/data_folder/native_install_results.hpp"

#include "app/data_folder/native_install_internal.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

using nlohmann::json;

json paths_json(const std::vector<std::filesystem::path>& paths) {
    // Starting from an explicit array makes an empty path list come out as [] and not as null,
    // which a default json value would print.
    json list = json::array();
    for (const std::filesystem::path& path : paths) list.push_back(path_utf8(path));
    return list;
}

json NativeInstallResult::to_json() const {
    return {
        {"bootstrap", path_utf8(bootstrap)},
        {"data_root", path_utf8(data_root)},
        // A repair leaves an installed folder just as a fresh install does.
        {"installed", true},
        {"repaired", repaired},
        {"replaced", replaced},
        {"schema_version", 1},
        {"shortcut_problem", shortcut_problem.empty() ? json(nullptr) : json(shortcut_problem)},
        {"shortcuts", paths_json(shortcuts)},
    };
}

json NativeUninstallResult::to_json() const {
    return {
        {"changed_shortcuts", paths_json(changed_shortcuts)},
        {"data_removed", data_removed},
        {"data_root", path_utf8(data_root)},
        {"deferred", paths_json(deferred)},
        {"kept", paths_json(kept)},
        {"schema_version", 1},
        {"uninstalled", true},
    };
}

json NativeInstallStatus::to_json() const {
    // The "last_operation" key is present either way: it stays null when there is no record and
    // becomes an object of four strings otherwise.
    json last = nullptr;
    if (last_operation) {
        last = {
            {"action", last_operation->action},
            {"finished_at", last_operation->finished_at},
            {"message", last_operation->message},
            {"outcome", last_operation->outcome},
        };
    }
    return {
        {"bootstrap_build", bootstrap_build},
        {"bootstrap_update_pending", bootstrap_update_pending},
        {"data_root", path_utf8(data_root)},
        {"incomplete", incomplete},
        {"installed", installed},
        {"last_operation", last},
        {"launcher_build", launcher_build},
        {"schema_version", 1},
        {"shortcuts", paths_json(shortcuts)},
    };
}

}  // namespace zarnu
