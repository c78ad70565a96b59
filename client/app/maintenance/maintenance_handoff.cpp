/*
 * Runs one maintenance operation at a time on a worker thread and keeps its progress as a JSON
 * state that can be polled or announced by a wake-up. The public operations wrap their work in a
 * lambda for `begin`, which publishes "starting" and launches the worker; `run` turns the answer
 * or exception into the final state. The mutex guards the state, the wake-up and the helper
 * process. The worker handle is used without it, so calls that start, join or destroy must not
 * overlap.
 */
#include "app/maintenance/maintenance_handoff.hpp"

#include <exception>
#include <utility>

#include "app/data_folder/native_install.hpp"
#include "app/maintenance/maintenance_preparation.hpp"
#include "domain/error.hpp"
#include "host/thread_start.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::int64_t window_limit_ms = 5000;

// Nothing here reports progress or can be cancelled; the fixed members say so.
json state_document(const std::string& phase, json problem, json result) {
    return {{"cancellable", false},
            {"completed_bytes", 0},
            {"owned_path", ""},
            {"phase", phase},
            {"problem", std::move(problem)},
            {"result", std::move(result)},
            {"total_bytes", 0}};
}

}  // namespace

MaintenanceHandoff::~MaintenanceHandoff() {
    {
        // Cleared first, so a worker that finishes during the join finds no callback. A publish
        // that had already copied it may still call it until the join returns.
        const std::lock_guard lock(mutex_);
        wakeup_ = nullptr;
    }
    cancelled_.store(true);
    // The lock is released by now: the worker takes it to publish, so joining while holding it
    // would deadlock.
    if (worker_.joinable()) worker_.join();
}

void MaintenanceHandoff::set_wakeup(std::function<void()> callback) {
    const std::lock_guard lock(mutex_);
    wakeup_ = std::move(callback);
}

void MaintenanceHandoff::cancel() { cancelled_.store(true); }

void MaintenanceHandoff::join() {
    if (worker_.joinable()) worker_.join();
}

json MaintenanceHandoff::view() const {
    // Returns a copy made under the lock, which stays usable while the worker publishes a newer
    // state.
    const std::lock_guard lock(mutex_);
    return state_;
}

void MaintenanceHandoff::publish(json document) {
    // Copied under the lock but called after its release, so a wake-up can call `view` or
    // `set_wakeup` without waiting on a lock its own thread holds.
    std::function<void()> wakeup;
    {
        const std::lock_guard lock(mutex_);
        state_ = std::move(document);
        wakeup = wakeup_;
    }
    if (wakeup) wakeup();
}

void MaintenanceHandoff::begin(std::function<json()> operation) {
    // Blocks the caller until the previous operation ends, so two never run at once and the handle
    // is free to be replaced.
    if (worker_.joinable()) worker_.join();
    cancelled_.store(false);
    // Published before the worker exists, otherwise "starting" could overwrite the final state of
    // a fast operation. The wake-up for it runs on the caller's thread.
    publish(state_document("starting", nullptr, nullptr));
    worker_ = host::start_thread([this, operation = std::move(operation)] { run(operation); });
}

void MaintenanceHandoff::run(const std::function<json()>& operation) {
    json final_state;
    try {
        json answer = operation();
        // An operation may name its own phase: {"phase": "ready"} ends as "ready", while
        // {"created": ...} has none and ends as "succeeded". The phase is read before the answer
        // is moved away.
        const std::string phase = answer.contains("phase") ? answer.at("phase").get<std::string>() : "succeeded";
        final_state = state_document(phase, nullptr, std::move(answer));
    } catch (const Error& error) {
        // Caught ahead of `std::exception` so that the error keeps its own code; other exceptions
        // share "maintenance_failed".
        final_state = state_document("failed", {{"code", error.code}, {"message", error.what()}}, nullptr);
    } catch (const std::exception& error) {
        final_state = state_document("failed", {{"code", "maintenance_failed"}, {"message", error.what()}}, nullptr);
    }
    try {
        publish(std::move(final_state));
    } catch (...) {
        // A wake-up that throws on the worker would end the whole launcher;
        // the state is published already, so the window still sees it.
    }
}

void MaintenanceHandoff::start(const fs::path& data_folder, std::string build_id) {
    // The folder and build id are captured by value because the worker can outlive the caller's
    // arguments. Capturing `this` relies on the destructor joining the worker.
    begin([this, data_folder, build_id = std::move(build_id)] {
        auto runtime = prepare_gui_maintenance(data_folder, build_id);
        // The helper runs in its own folder: a relative data folder would
        // name a place inside the launcher version.
        const std::string folder = path_utf8(fs::absolute(data_folder).lexically_normal());
        auto child = runtime->launch_gui({"--data-dir", folder}, window_limit_ms);
        json answer;
        {
            const std::lock_guard lock(mutex_);
            // A window started before is let go, never stopped.
            helper_process_ = std::move(child);
            answer = {{"phase", "ready"}};
        }
        return answer;
    });
}

void MaintenanceHandoff::create_shortcut(const fs::path& data_folder, std::string, const fs::path& shortcut_path,
                                         std::string game) {
    begin([data_folder, shortcut_path, game = std::move(game)] {
        const fs::path created = NativeInstaller::create_shortcut(data_folder, game, shortcut_path, "");
        return json{{"created", path_utf8(created)}};
    });
}

void MaintenanceHandoff::remove_shortcuts(const fs::path& data_folder) {
    begin([data_folder] {
        const ShortcutRemoval removal = NativeInstaller::remove_shortcuts(data_folder);
        // Gives counts where the console command lists paths: three shortcuts removed and one
        // preserved answer {"changed": 1, "removed": 3}.
        return json{{"changed", removal.preserved.size()}, {"removed", removal.removed.size()}};
    });
}

}  // namespace zarnu
