#include "platform/processes/process_notifications.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "domain/error.hpp"
#include "host/thread_start.hpp"
#include "platform/processes/process_identity.hpp"

namespace zarnu {

namespace {

constexpr std::size_t largest_snapshot = 4098;
constexpr std::size_t largest_identity_text = 1024;

// The notifications whose worker is the calling thread, if any: a thread
// cannot join itself.
thread_local const void* running_worker = nullptr;

void wake(int writer) {
    // A full pipe already wakes the worker, so a failed write loses nothing.
    const unsigned char byte = 1;
    [[maybe_unused]] ssize_t written = write(writer, &byte, 1);
}

}  // namespace

struct ProcessNotifications::Impl {
    struct Watch {
        explicit Watch(const nlohmann::json& identity) : observer(identity) {}
        NativeProcessObserver observer;
        bool notified = false;  // reported, or never to be reported again
    };

    std::atomic<bool> stop{false};
    bool started = false;
    std::function<void(const std::string&)> callback;
    std::map<std::string, std::unique_ptr<Watch>> watches;
    std::map<std::string, nlohmann::json> desired;
    std::mutex mutex;
    std::thread thread;
    int wake_reader = -1;
    int wake_writer = -1;

    ~Impl() {
        if (wake_reader >= 0) close(wake_reader);
        if (wake_writer >= 0) close(wake_writer);
    }

    void notify(const std::string& text) {
        if (stop.load()) return;
        try {
            callback(text);
        } catch (...) {
            // The owner's failure must not end the watch over the others.
        }
    }

    void reconcile() {
        std::map<std::string, nlohmann::json> wanted;
        {
            std::lock_guard lock(mutex);
            wanted = desired;
        }
        std::erase_if(watches, [&](const auto& entry) { return wanted.count(entry.first) == 0; });
        for (const auto& [key, identity] : wanted) {
            if (watches.count(key) != 0) continue;
            auto watch = std::make_unique<Watch>(identity);
            NativeProcessState state = watch->observer.wait(std::chrono::milliseconds(0));
            if (state == NativeProcessState::ended) {
                watch->notified = true;
                notify("");
            } else if (state == NativeProcessState::undetermined) {
                watch->notified = true;
                notify("Native process identity could not be watched");
            }
            // Kept even when settled, so the identity is reported only once while it stays wanted.
            watches.emplace(key, std::move(watch));
            if (stop.load()) return;
        }
    }

    void drain_wake_pipe() {
        unsigned char buffer[256];
        while (!stop.load() && read(wake_reader, buffer, sizeof buffer) >= 1) {
        }
    }

    void watch_once() {
        std::vector<pollfd> entries{{wake_reader, POLLIN, 0}};
        std::vector<Watch*> entry_watches;
        for (auto& [key, watch] : watches) {
            if (watch->notified) continue;
            std::optional<std::int64_t> handle = watch->observer.notification_handle();
            require(handle.has_value() && *handle >= 0, "process_watch", "Native wait object is unavailable");
            entries.push_back({static_cast<int>(*handle), POLLIN, 0});
            entry_watches.push_back(watch.get());
        }
        int ready;
        do {
            ready = ::poll(entries.data(), entries.size(), -1);
        } while (ready < 0 && errno == EINTR && !stop.load());
        if (stop.load()) return;
        require(ready > 0, "process_watch", "Cannot wait for native process notifications");
        require((entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0, "process_watch",
                "Native notification interrupt was lost");
        if (entries[0].revents != 0) {
            // The watches' queues stay readable and are seen by the next poll.
            drain_wake_pipe();
            return;
        }
        for (std::size_t index = 1; index < entries.size(); ++index) {
            if (entries[index].revents == 0) continue;
            Watch* watch = entry_watches[index - 1];
            watch->notified = true;
            if (watch->observer.wait(std::chrono::milliseconds(0)) == NativeProcessState::ended)
                notify("");
            else
                notify("Native process exit could not be confirmed");
        }
    }

    void run() {
        running_worker = this;
        try {
            while (!stop.load()) {
                reconcile();
                if (stop.load()) return;
                watch_once();
            }
        } catch (const std::exception& failure) {
            notify(failure.what());
        }
    }
};

ProcessNotifications::ProcessNotifications() : impl_(std::make_shared<Impl>()) {
    int ends[2];
    require(pipe(ends) == 0, "process_watch", "Cannot create native process notification interrupt");
    impl_->wake_reader = ends[0];
    impl_->wake_writer = ends[1];
    for (int descriptor : ends) {
        int status_flags = -1;
        bool protected_end = fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0 &&
                             (status_flags = fcntl(descriptor, F_GETFL)) >= 0 &&
                             fcntl(descriptor, F_SETFL, status_flags | O_NONBLOCK) == 0;
        require(protected_end, "process_watch", "Cannot protect native notification interrupt");
    }
}

ProcessNotifications::~ProcessNotifications() {
    stop();
    // Destroyed from its own callback: the worker keeps the shared state alive
    // until it returns, and nobody is left to join it.
    if (impl_->thread.joinable()) impl_->thread.detach();
}

void ProcessNotifications::start(std::function<void(const std::string&)> callback) {
    require(!impl_->started && !impl_->stop.load() && callback, "process_watch",
            "Process notifications can only start once");
    impl_->callback = std::move(callback);
    // Set before the thread exists: a start that fails to create its worker
    // still counts, so a second start is refused.
    impl_->started = true;
    std::shared_ptr<Impl> impl = impl_;
    impl_->thread = host::start_thread([impl] { impl->run(); });
}

void ProcessNotifications::update(const nlohmann::json& identities) {
    require(impl_->started && !impl_->stop.load(), "process_watch", "Process notifications are not active");
    require(identities.is_array() && identities.size() <= largest_snapshot, "size_limit",
            "Native process watch snapshot exceeds its bound");
    std::map<std::string, nlohmann::json> wanted;
    for (const auto& identity : identities) {
        require(identity.is_object(), "process_watch", "Native process watch identity must be an object");
        std::string key = identity.dump();
        require(key.size() <= largest_identity_text, "size_limit", "Native process watch identity exceeds its bound");
        wanted.emplace(std::move(key), identity);
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (wanted == impl_->desired) return;
        impl_->desired = std::move(wanted);
    }
    wake(impl_->wake_writer);
}

void ProcessNotifications::stop() {
    if (!impl_->stop.exchange(true)) wake(impl_->wake_writer);
    // The callback stopping its own worker: the worker sees the flag once the
    // callback returns, and the watches are still in its hands.
    if (running_worker == impl_.get()) return;
    // A worker that could not be created has nothing to join.
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->watches.clear();
}

}  // namespace zarnu
