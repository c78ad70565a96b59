#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/self_update/bootstrap_update.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/desktop/shortcuts.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t installation_record_limit = 65536;

// The build a launch would pick first: the active version, else the candidate
// still waiting for its first start. A store that cannot be read has none.
std::string launcher_build(const fs::path& root) {
    try {
        const LauncherStoreRecord state = LauncherStore::existing(root)->status();
        const auto& chosen = state.installed() ? state.active : state.candidate;
        return chosen ? chosen->build_id : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void check_installation(const DataPaths& paths) {
    const json record = parse_json(read_file(paths.installation, installation_record_limit), installation_record_limit);
    const std::string where = path_utf8(paths.installation);
    try {
        require(record.at("schema_version") == 1 && record.at("kind") == "zarnu-installation", "unsupported_schema",
                "Unsupported installation record " + where);
    } catch (const json::exception&) {
        throw Error("unsupported_schema", "Installation record is malformed: " + where);
    }
}

// Reads without locks, so while a commit or an uninstall works on the folder
// its marker makes the folder report itself unfinished and nothing more.
namespace {

NativeInstallStatus folder_status(const fs::path& folder) {
    const DataPaths paths(data_folder(folder));
    NativeInstallStatus status;
    status.data_root = paths.root;
    status.incomplete = entry_exists(paths.setup_incomplete);
    status.installed = !status.incomplete && entry_exists(paths.installation);
    if (!status.installed) return status;
    check_installation(paths);
    status.bootstrap_build = current_bootstrap(paths).build_id;
    status.launcher_build = launcher_build(paths.root);
    status.bootstrap_update_pending = bootstrap_update_pending(paths.root);
    for (const OwnedShortcut& shortcut : owned_native_shortcuts(paths.root)) status.shortcuts.push_back(shortcut.path);
    status.last_operation = read_setup_status(paths);
    return status;
}

}  // namespace

NativeInstallStatus NativeInstaller::status(const fs::path& folder) {
    return with_file_sentences([&] { return folder_status(folder); });
}

}  // namespace zarnu
