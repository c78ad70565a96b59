#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zarnu {

// Tells its owner, on one worker thread, when a watched process ends: the
// callback receives the empty text for an ended process, or an error text
// after which notifications can no longer be relied on. The callback may stop
// the notifications, or destroy them, itself.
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
    // Stops the worker; no callback runs afterwards. Idempotent. From the
    // owner's threads it also joins the worker; from the callback, the worker
    // ends once the callback returns and a later stop or the destructor joins it.
    void stop();

    struct Impl;

private:
    // Shared with the worker, which may outlive this object when the callback
    // destroys it.
    std::shared_ptr<Impl> impl_;
};

}  // namespace zarnu
