#pragma once

// The maintenance helper's runtime: what a temporary copy of the helper may
// and may not do, and the handle through which a launcher hands the product's
// removal to the helper its version carries ("maintenance" for the console,
// "maintenance-gui" for the uninstall window) and through which that helper
// learns how it was started.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/processes/child_process.hpp"

namespace zarnu {

class LauncherStore;

// Whether a folder's name marks a temporary maintenance copy: its last
// component, as UTF-8, begins with "zarnu-maintenance-" (the suffix may be
// empty). Only the text is looked at.
bool maintenance_copy_folder(const std::filesystem::path& folder);

// Refuses an image inside a temporary maintenance copy ("maintenance_copy"):
// a copy is removed once its helper is done, so nothing it starts may become
// the product. Every folder above the image counts, the root excepted; the
// test is lexical and reads nothing on disk.
void require_maintenance_runtime_image(const std::filesystem::path& image);

// (phase, done, total, path) -> continue; handed to `prepare`, which makes no
// copy and so has nothing to report.
using MaintenanceProgress =
    std::function<bool(std::string_view, std::uint64_t, std::uint64_t, const std::filesystem::path&)>;

class MaintenanceRuntime {
public:
    // Launcher side: the version's helper of `role`, once its bytes match the
    // descriptor ("maintenance_unavailable", "content_mismatch"). The caller
    // holds the store's owner lock and a shared lease on the version. The
    // helper runs in place: no copy is made.
    static std::unique_ptr<MaintenanceRuntime> prepare(LauncherStore& store, const nlohmann::json& reference,
                                                       std::string_view role, const std::filesystem::path& data_folder,
                                                       const MaintenanceProgress& progress = {});

    // Helper side: null when this process was not started as a maintenance
    // helper. A copy folder must be the running image's own folder and carry
    // the copy name ("maintenance_copy"). The two texts are not consulted.
    static std::unique_ptr<MaintenanceRuntime> attach(std::string_view first, std::string_view second);

    // A helper copy removes its folder when it is done; a copy no helper took
    // over is removed by the launcher side.
    ~MaintenanceRuntime();
    MaintenanceRuntime(const MaintenanceRuntime&) = delete;
    MaintenanceRuntime& operator=(const MaintenanceRuntime&) = delete;

    // The seven variables a helper gets: the copy folder and the ready file,
    // and the five launcher startup variables empty, so that a helper started
    // from a pending candidate never inherits its startup authority.
    std::map<std::string, std::string> environment() const;

    // Becomes the helper in its own folder. The store's locks are close-on-exec
    // and go with the old image. Returns only by throwing.
    void replace(const std::vector<std::string>& arguments);

    // Starts the helper on this console, in a group of its own with the
    // launcher's interrupt channel.
    std::unique_ptr<ChildProcess> launch_console(const std::vector<std::string>& arguments);

    // Starts the window helper and waits up to `limit_ms` for its ready file;
    // a helper that ends or never reports is terminated and fails
    // "maintenance_startup". The ready file is gone in every outcome.
    std::unique_ptr<ChildProcess> launch_gui(const std::vector<std::string>& arguments, std::int64_t limit_ms);

    // Helper side: tells the launcher that the window is open.
    void report_ready();

    const std::filesystem::path& copy_folder() const { return copy_folder_; }
    const std::filesystem::path& helper_image() const { return helper_image_; }
    const std::filesystem::path& ready_file() const { return ready_file_; }
    bool attached() const { return attached_; }
    bool kept() const { return kept_; }

private:
    MaintenanceRuntime() = default;

    std::filesystem::path copy_folder_;
    std::filesystem::path helper_image_;
    std::filesystem::path ready_file_;
    bool attached_ = false;
    bool kept_ = false;
};

}  // namespace zarnu
