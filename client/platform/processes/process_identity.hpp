#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

namespace zarnu {

enum class NativeProcessState {
    running = 0,       // same boot, live process with the recorded start time
    ended = 1,         // rebooted since, gone, pid reused, or a zombie
    undetermined = 2,  // malformed record, another platform, or no usable answer
};

// The identity record {"birth", "boot", "pid", "platform": "macos",
// "schema_version": 1} of a running process.
nlohmann::json native_process_identity(std::uint64_t pid);
nlohmann::json current_process_identity();

// Never throws: any failure is `undetermined`.
NativeProcessState native_process_state(const nlohmann::json& record) noexcept;

// Kills the process a record names, and the process group it leads, when the
// record's process still runs: the identity tells it from a later process
// that took its pid. True when it ran and was sent the kill.
bool end_recorded_process_group(const nlohmann::json& record) noexcept;

// Watches the process a record names until it exits. Construction never
// throws for a bad record or a system failure; it settles the state instead.
class NativeProcessObserver {
public:
    explicit NativeProcessObserver(const nlohmann::json& record);
    ~NativeProcessObserver();
    NativeProcessObserver(const NativeProcessObserver&) = delete;
    NativeProcessObserver& operator=(const NativeProcessObserver&) = delete;

    // Waits at most `timeout` (0 to 1000 ms) for a running process to exit.
    NativeProcessState wait(std::chrono::milliseconds timeout);
    // Never known on this platform.
    std::optional<std::int64_t> exit_code() const;
    // Readable once the process exits; present only while the state is `running`.
    std::optional<std::int64_t> notification_handle() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace zarnu
