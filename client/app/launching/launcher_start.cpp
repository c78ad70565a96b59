#include "app/launching/launcher_start.hpp"

#include <chrono>
#include <system_error>

#include "app/data_folder/data_folder_layout.hpp"
#include "app/data_folder/launcher_store_entries.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/store/store_candidate_start.hpp"
#include "domain/error.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

std::vector<std::string> launcher_arguments(const fs::path& data_root, std::vector<std::string> arguments) {
    // The launcher runs in its payload folder, so a relative data folder
    // would name another place there.
    const std::string folder = path_utf8(fs::absolute(data_root).lexically_normal());
    arguments.insert(arguments.begin(), {"--data-dir", folder});
    return arguments;
}

fs::path present_entry(const LauncherStore& store, const nlohmann::json& reference, const LauncherManifest& manifest,
                       std::string_view interface) {
    const std::string& entry = interface == "cli" ? manifest.executable : manifest.gui_executable;
    const fs::path program = safe_join(store.payload(reference), entry, true);

    // Size only: a whole-tree check is the caller's choice, made when a
    // version already failed to start once.
    std::error_code unreadable;
    const auto size = fs::file_size(program, unreadable);
    const auto listed = manifest.files.find(entry);
    require(!unreadable && listed != manifest.files.end() && listed->second.length == size, "launcher_damaged",
            "Zarnu's files are damaged. Reinstall Zarnu to repair them.");
    return program;
}

fs::path start_marker(const fs::path& data_root) {
    return data_root / data_entries::launcher / store_entries::start_marker;
}

void mark_start(const fs::path& data_root, std::string_view manifest_sha256, std::int32_t attempts) noexcept {
    try {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        const nlohmann::json marker = {{"attempts", attempts},
                                       {"manifest_sha256", std::string(manifest_sha256)},
                                       {"started_at", now.count()}};
        // Without flushes: the marker is written on every GUI start, and a
        // crash that loses it only makes the next start count as a first one.
        replace_private_file(start_marker(data_root), marker.dump());
    } catch (const std::exception&) {
    }
}

void confirm_launcher_start(const fs::path& data_root) noexcept {
    try {
        remove_entry(start_marker(data_root));
    } catch (const std::exception&) {
        // A marker that stays only makes the next start count one attempt more.
    }
}

std::map<std::string, std::string> cleared_startup_environment() {
    return {{startup_build_variable, ""},
            {startup_data_root_variable, ""},
            {startup_nonce_variable, ""},
            {startup_interface_variable, ""},
            {startup_manifest_variable, ""}};
}

void add_candidate(std::vector<nlohmann::json>& candidates, const nlohmann::json& reference) {
    if (!reference.is_object()) return;
    // Building the list never fails: a reference without a usable identity is
    // refused later, when its descriptor is read.
    const std::string identity = LauncherVersionReference::named_digest(reference);
    for (const auto& listed : candidates)
        if (LauncherVersionReference::named_digest(listed) == identity) return;
    candidates.push_back(reference);
}

}  // namespace zarnu
