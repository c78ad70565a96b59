#pragma once

// A launcher's or native helper's attachment to the launcher version it runs
// from. Attaching pins the version with a shared lease, so nothing removes or
// replaces it while the process runs; a candidate launcher also takes part in
// its startup attempt. Both keep their leases until the process exits.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/files/file_lock.hpp"

namespace zarnu {

class LauncherRuntime {
public:
    // The runtime of the running launcher; none when its image lies outside a
    // managed version and no candidate start is pending. A candidate
    // acknowledges its leases and clears its startup variables here.
    static std::unique_ptr<LauncherRuntime> attach(std::string_view build_id, std::string_view interface,
                                                   const std::filesystem::path& data_root);

    // Takes the leases and checks the running image; `attach` is the caller.
    LauncherRuntime(std::filesystem::path root, nlohmann::json reference, nlohmann::json attempt,
                    std::string interface);
    // Keeps both leases held until the process exits or replaces its image.
    ~LauncherRuntime();
    LauncherRuntime(const LauncherRuntime&) = delete;
    LauncherRuntime& operator=(const LauncherRuntime&) = delete;

    // Writes the candidate's health record, once; nothing for an ordinary start.
    void report_health();

    const std::filesystem::path& root() const { return root_; }
    const nlohmann::json& reference() const { return reference_; }
    // The startup attempt; null for an ordinary start.
    const nlohmann::json& attempt() const { return attempt_; }
    const std::string& interface() const { return interface_; }
    bool health_reported() const { return health_reported_; }

private:
    std::filesystem::path root_;
    nlohmann::json reference_;
    nlohmann::json attempt_;
    std::string interface_;
    bool health_reported_ = false;
    std::unique_ptr<FileLock> startup_lease_;
    std::unique_ptr<FileLock> version_lease_;
};

// Reports health through a runtime that may be absent.
void report_launcher_health(LauncherRuntime* runtime);

class LauncherHelperRuntime {
public:
    // The runtime of a native helper of the given role; none when its image
    // lies outside a managed version.
    static std::unique_ptr<LauncherHelperRuntime> attach(std::string_view build_id, std::string_view role);

    explicit LauncherHelperRuntime(std::unique_ptr<FileLock> version_lease);
    // Keeps the version lease held until the process exits.
    ~LauncherHelperRuntime();
    LauncherHelperRuntime(const LauncherHelperRuntime&) = delete;
    LauncherHelperRuntime& operator=(const LauncherHelperRuntime&) = delete;

private:
    std::unique_ptr<FileLock> version_lease_;
};

}  // namespace zarnu
