#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes/interrupts.hpp"

namespace zarnu {

enum class ChildStreams {
    stderr_only,  // the child's standard output is joined to its standard error
    console,      // the child keeps the parent's standard output and error
};

enum class ChildEnvironment {
    inherited,  // inherited "LD_" and "DYLD_" variables stay
    sanitized,  // inherited "LD_" and "DYLD_" variables are dropped
};

enum class ChildGroup {
    parent,  // the child stays in the caller's process group
    own,     // the child leads a process group of its own
};

enum class ChildControl {
    none,
    interrupt_pipe,    // the child inherits the reader of an InterruptPipe
    ends_with_parent,  // the child is killed when the thread that started it ends, however it ends
};

// What a child is started with. Only the image and its working folder must be
// named; everything else starts from the default written here.
struct ChildOptions {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::filesystem::path directory;
    // Added after the inherited entries in name order; an inherited entry of the same name gives way.
    std::map<std::string, std::string> environment;
    ChildStreams streams = ChildStreams::stderr_only;
    ChildEnvironment environment_mode = ChildEnvironment::inherited;
    // Sees the pid while the child is still held back; a throw keeps its image from running.
    std::function<void(std::uint64_t)> on_started;
    ChildGroup group = ChildGroup::parent;
    ChildControl control = ChildControl::none;
    // Private native handles to inherit: Windows-only, so any is refused here.
    std::vector<std::int64_t> handles;
};

// A started child process. The constructor returns only once the child has
// executed the requested image. Destruction never signals a running child.
class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint64_t pid() const { return pid_; }
    // True when the recorded end was not a normal exit.
    bool signalled() const { return signalled_; }

    // The exit code once the end has been observed (128 + signal for a
    // signal, 1 for a stopped child); empty while the child runs.
    std::optional<std::int64_t> poll();
    // Polls every 5 ms until the child ends; a non-empty `should_interrupt`
    // (only for a child with an interrupt channel) may ask it to stop once.
    std::int64_t wait(const std::function<bool()>& should_interrupt = {});
    bool request_interrupt();
    // SIGTERM, then SIGKILL after `grace` (0 to 2000 ms); true once the end is observed.
    bool terminate(std::chrono::milliseconds grace);
    // The same for the whole process group a child started with
    // `ChildGroup::own` leads, so that what it forked ends with it; also once
    // the child itself has ended. True once the child's end is observed.
    bool terminate_group(std::chrono::milliseconds grace);
    // Always empty for a child: callers poll.
    std::optional<std::int64_t> notification_handle() const;

private:
    std::uint64_t pid_ = 0;
    std::optional<std::int64_t> exit_code_;
    bool signalled_ = false;
    bool own_group_ = false;
    std::unique_ptr<InterruptPipe> interrupt_;
};

}  // namespace zarnu
