#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zarnu {

// Names the inherited read end of a console child's interrupt channel.
inline constexpr char launcher_interrupt_reader_environment[] = "ZARNU_LAUNCHER_INTERRUPT_READER";

// The parent's side of a console child's cancellation channel: a pipe whose
// reader the child inherits and whose writer carries a single request byte.
class InterruptPipe {
public:
    InterruptPipe();
    ~InterruptPipe();
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;

    // "1:" followed by the reader's descriptor number.
    std::string child_environment() const;
    // Runs in the child between fork and exec: async-signal-safe calls only.
    bool prepare_child();
    void close_reader();
    // Writes the request byte at most once; true when it was delivered now or earlier.
    bool request();

private:
    std::int64_t reader_ = -1;
    std::int64_t writer_ = -1;
    bool requested_ = false;
};

// The process-wide cancellation scope of a console program: the only SIGINT
// handler, optionally also listening on an interrupt channel it inherited.
class ConsoleInterrupt {
public:
    explicit ConsoleInterrupt(bool attach_parent_reader);
    ~ConsoleInterrupt();
    ConsoleInterrupt(const ConsoleInterrupt&) = delete;
    ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;

    bool requested() const;
    static bool parent_reader_attached();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace zarnu
