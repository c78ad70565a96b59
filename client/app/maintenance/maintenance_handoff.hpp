#pragma once

// Lets a graphical launcher start maintenance work without blocking its
// window: one operation at a time runs on a worker thread of its own, and its
// progress is published as a small JSON document that the window reads with
// `view` whenever it is woken.
//
// The wake-up runs on the publishing thread, outside the lock: on the
// caller's thread for "starting", on the worker for the final state. It must
// not throw and, from the worker, must not call `join`, an operation or the
// destructor, which all wait for that very thread. The operations other than
// `view`, `cancel` and `set_wakeup` come from one controlling thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/processes/child_process.hpp"

namespace zarnu {

class MaintenanceHandoff {
public:
    // Before the first operation `view` answers null.
    MaintenanceHandoff() = default;
    // Waits for a running operation, unseen by the wake-up, and leaves the
    // uninstall window running: it outlives the launcher.
    ~MaintenanceHandoff();
    MaintenanceHandoff(const MaintenanceHandoff&) = delete;
    MaintenanceHandoff& operator=(const MaintenanceHandoff&) = delete;

    // An empty callback switches the wake-up off.
    void set_wakeup(std::function<void()> callback);
    // Recorded only: no operation here can stop half way, and their states
    // say so ("cancellable" false).
    void cancel();
    void join();
    // {"cancellable", "completed_bytes", "owned_path", "phase", "problem",
    // "result", "total_bytes"}; "phase" is "starting", then "ready",
    // "succeeded" or "failed".
    nlohmann::json view() const;

    // Prepares the running build's window helper and starts it; ends once its
    // window reports open (5 s at most).
    void start(const std::filesystem::path& data_folder, std::string build_id);
    // Makes a shortcut through the installer: `game` empty for the launcher,
    // an empty path for the default place. `second` is not consulted.
    void create_shortcut(const std::filesystem::path& data_folder, std::string second,
                         const std::filesystem::path& shortcut_path, std::string game);
    void remove_shortcuts(const std::filesystem::path& data_folder);

private:
    void begin(std::function<nlohmann::json()> operation);
    void run(const std::function<nlohmann::json()>& operation);
    void publish(nlohmann::json document);

    mutable std::mutex mutex_;
    std::thread worker_;
    std::atomic<bool> cancelled_{false};
    nlohmann::json state_;
    std::function<void()> wakeup_;
    std::unique_ptr<ChildProcess> helper_process_;
};

}  // namespace zarnu
