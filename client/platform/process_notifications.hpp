#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zarnu {

// Tells its owner, on one worker thread, when a watched process ends: the
// callback receives the empty text for an ended process, or an error text
// after which notifications can no longer be relied on.
class ProcessNotifications {
public:
    ProcessNotifications();
    ~ProcessNotifications();
    ProcessNotifications(const ProcessNotifications&) = delete;
    ProcessNotifications& operator=(const ProcessNotifications&) = delete;

    // Allowed once.
    void start(std::function<void(const std::string&)> callback);
    // Replaces the watched set with a JSON array of process identity records.
    void update(const nlohmann::json& identities);
    // Stops and joins the worker; no callback runs afterwards. Idempotent.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu
