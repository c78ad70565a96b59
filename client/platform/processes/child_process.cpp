#include "platform/processes/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "domain/error.hpp"
#include "host/parent_death.hpp"
#include "host/quiet_socket.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr auto poll_step = std::chrono::milliseconds(5);

const std::vector<std::string> failed_exec_steps{"verify GAME", "repair GAME"};

void close_all(std::initializer_list<int> descriptors) {
    for (int descriptor : descriptors)
        if (descriptor >= 0) close(descriptor);
}

// Blocks until a child that is about to end has ended, so no failed start
// leaves a zombie behind.
void reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool present_and_unlinked(const fs::path& path, fs::file_type wanted) {
    std::error_code ignored;
    return path.has_root_directory() && fs::status(path, ignored).type() == wanted &&
           !fs::is_symlink(fs::symlink_status(path, ignored));
}

bool close_on_exec(int descriptor) { return fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0; }

// Between fork and exec only async-signal-safe calls: the parent may run
// other threads, whose locks a forked child would inherit held.
[[noreturn]] void report_and_exit(int start_writer) {
    int error = errno;
    [[maybe_unused]] ssize_t written = write(start_writer, &error, sizeof error);
    _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const fs::path& executable, const std::vector<std::string>& arguments,
                           const fs::path& directory, const std::map<std::string, std::string>& environment,
                           ChildStreams streams, ChildEnvironment environment_mode,
                           const std::function<void(std::uint64_t)>& on_started, ChildGroup group,
                           ChildControl control, const std::vector<std::int64_t>& handles) {
    require(handles.size() <= 8, "launch_handles", "Too many private native child handles");
    require(handles.empty(), "launch_handles", "Native handle inheritance is Windows-only");
    require(present_and_unlinked(executable, fs::file_type::regular), "launch_executable",
            "The installed game executable is missing or linked");
    require(present_and_unlinked(directory, fs::file_type::directory), "launch_directory",
            "Game working directory is missing or linked");
    require(arguments.size() <= 64, "argument_limit", "Too many launch arguments");
    std::uint64_t total = 0;
    for (const auto& argument : arguments) {
        require(argument.find('\0') == std::string::npos && argument.size() <= 4096, "argument_limit",
                "Launch argument is invalid or too long");
        total += argument.size();
    }
    require(total <= 32768, "argument_limit", "Launch arguments exceed the total bound");
    for (const auto& [name, value] : environment)
        require(!name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
                    value.find('\0') == std::string::npos,
                "argument_encoding", "Process environment entry is invalid");
    require(environment.count(launcher_interrupt_reader_environment) == 0, "process_control",
            "Launcher interrupt authority cannot be supplied as an environment override");
    if (control == ChildControl::interrupt_pipe) {
        require(streams == ChildStreams::console && group == ChildGroup::own, "process_control",
                "Only an isolated console launcher child receives interrupt control");
        interrupt_ = std::make_unique<InterruptPipe>();
    }

    // Everything the child touches is built now: nothing may be allocated after the fork.
    std::vector<std::string> environment_texts =
        inherited_environment(environment, environment_mode == ChildEnvironment::sanitized);
    for (const auto& [name, value] : environment) environment_texts.push_back(name + "=" + value);
    if (interrupt_)
        environment_texts.push_back(std::string(launcher_interrupt_reader_environment) + "=" +
                                    interrupt_->child_environment());
    std::vector<std::string> argument_texts{executable.string()};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argument_vector;
    for (auto& text : argument_texts) argument_vector.push_back(text.data());
    argument_vector.push_back(nullptr);
    std::vector<char*> environment_vector;
    for (auto& text : environment_texts) environment_vector.push_back(text.data());
    environment_vector.push_back(nullptr);
    const char* executable_text = argument_texts.front().c_str();
    const char* directory_text = directory.c_str();
    const bool own_group = group == ChildGroup::own;
    const bool tied = control == ChildControl::ends_with_parent;
    const bool join_output = streams == ChildStreams::stderr_only;

    int start[2];
    require(pipe(start) == 0, "process_start", "Cannot allocate process-start channel");
    if (!close_on_exec(start[0]) || !close_on_exec(start[1])) {
        close_all({start[0], start[1]});
        throw Error("process_start", "Cannot protect process-start channel");
    }
    int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_input < 0) {
        close_all({start[0], start[1]});
        throw Error("process_start", "Cannot create game input stream");
    }
    int activation[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, activation) != 0) {
        close_all({null_input, start[0], start[1]});
        throw Error("process_start", "Cannot allocate process activation channel");
    }
    // The parent's end needs no socket option here: its one send is made quiet.
    if (!close_on_exec(activation[0]) || !close_on_exec(activation[1])) {
        close_all({activation[0], activation[1], null_input, start[0], start[1]});
        throw Error("process_start", "Cannot protect process activation channel");
    }
    const int parent_end = activation[0];
    const int child_end = activation[1];

    pid_t pid = fork();
    if (pid == 0) {
        close(start[0]);
        close(parent_end);
        if (interrupt_ && !interrupt_->prepare_child()) report_and_exit(start[1]);
        if (own_group && setpgid(0, 0) != 0) report_and_exit(start[1]);
        // Tied before the activation is read: a parent that died earlier
        // never sends it, and the child ends unexecuted.
        if (tied && !host::end_with_parent()) report_and_exit(start[1]);
        unsigned char go = 0;
        ssize_t got;
        do {
            got = read(child_end, &go, 1);
        } while (got < 0 && errno == EINTR);
        close(child_end);
        // Without the parent's word the image must never run.
        if (got != 1 || go != 1) _exit(127);
        if (chdir(directory_text) != 0) report_and_exit(start[1]);
        if (dup2(null_input, 0) < 0) report_and_exit(start[1]);
        if (join_output && dup2(2, 1) < 0) report_and_exit(start[1]);
        close(null_input);
        execve(executable_text, argument_vector.data(), environment_vector.data());
        report_and_exit(start[1]);
    }

    close_all({null_input, start[1], child_end});
    if (interrupt_) interrupt_->close_reader();
    if (pid < 0) {
        close_all({parent_end, start[0]});
        throw Error("process_start", "Cannot create game process");
    }

    if (on_started) {
        try {
            on_started(static_cast<std::uint64_t>(pid));
        } catch (...) {
            // The child reads end-of-file instead of its activation and ends unexecuted.
            close_all({parent_end, start[0]});
            reap(pid);
            throw;
        }
    }

    const unsigned char go = 1;
    ssize_t sent;
    do {
        sent = host::send_quietly(parent_end, &go, 1);
    } while (sent < 0 && errno == EINTR);
    close(parent_end);
    if (sent != 1) {
        close(start[0]);
        reap(pid);
        throw Error("process_start", "Cannot activate the prepared game");
    }

    // End-of-file means the exec closed the child's copy of the start channel.
    int child_error = 0;
    ssize_t got;
    do {
        got = read(start[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close(start[0]);
    if (got != 0) {
        reap(pid);
        throw Error("process_start", "Cannot execute the installed game", failed_exec_steps);
    }
    pid_ = static_cast<std::uint64_t>(pid);
    own_group_ = own_group;
}

ChildProcess::~ChildProcess() {
    // Reaps a child that has already ended; a running one is left alone.
    if (!exit_code_) {
        int status = 0;
        waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    }
}

std::optional<std::int64_t> ChildProcess::poll() {
    if (exit_code_) return exit_code_;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    require(result >= 0, "process_wait", "Cannot inspect game process");
    if (result == 0) return std::nullopt;
    int low = status & 0x7F;
    if (low == 0)
        exit_code_ = (status >> 8) & 0xFF;
    else if (low == 0x7F)
        exit_code_ = 1;
    else
        exit_code_ = 128 + low;
    signalled_ = low != 0;
    return exit_code_;
}

std::int64_t ChildProcess::wait(const std::function<bool()>& should_interrupt) {
    require(!should_interrupt || interrupt_, "process_control",
            "Interruptible waiting needs this owned child's private channel");
    if (auto code = poll()) return *code;
    bool requested = false;
    for (;;) {
        if (!requested && should_interrupt && should_interrupt())
            requested = interrupt_ && !poll() && interrupt_->request();
        std::this_thread::sleep_for(poll_step);
        if (auto code = poll()) return *code;
    }
}

bool ChildProcess::request_interrupt() {
    if (!interrupt_ || poll()) return false;
    return interrupt_->request();
}

bool ChildProcess::terminate(std::chrono::milliseconds grace) {
    require(static_cast<std::uint64_t>(grace.count()) <= 2000, "process_wait",
            "Child termination grace must be bounded to two seconds");
    const auto pid = static_cast<pid_t>(pid_);
    auto ended_within = [&](std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (poll()) return true;
            std::this_thread::sleep_for(poll_step);
        }
        return poll().has_value();
    };
    if (poll()) return true;
    // The pid alone, never its group: the child's own children are its business.
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH) return false;
    if (ended_within(grace)) return true;
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return false;
    return ended_within(std::chrono::milliseconds(500));
}

bool ChildProcess::terminate_group(std::chrono::milliseconds grace) {
    require(own_group_, "process_control", "Only a child that leads its own process group can be ended with it");
    require(static_cast<std::uint64_t>(grace.count()) <= 2000, "process_wait",
            "Child termination grace must be bounded to two seconds");
    // The group keeps the leader's id while any member lives, so the id
    // cannot name anyone else even after the leader was reaped.
    const pid_t group = -static_cast<pid_t>(pid_);
    // The leader counts until it is reaped, which poll() does.
    auto all_ended = [&] {
        poll();
        return exit_code_.has_value() && kill(group, 0) != 0 && errno == ESRCH;
    };
    auto all_ended_within = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (all_ended()) return true;
            std::this_thread::sleep_for(poll_step);
        }
        return all_ended();
    };
    if (all_ended()) return true;
    if (kill(group, SIGTERM) != 0 && errno != ESRCH) return poll().has_value();
    if (all_ended_within(grace)) return true;
    if (kill(group, SIGKILL) != 0 && errno != ESRCH) return poll().has_value();
    all_ended_within(std::chrono::milliseconds(500));
    return poll().has_value();
}

std::optional<std::int64_t> ChildProcess::notification_handle() const { return std::nullopt; }

}  // namespace zarnu
