#include "platform/processes/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "domain/error.hpp"
#include "host/parent_death.hpp"
#include "host/quiet_socket.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using posix_files::DescriptorHolder;

namespace {

constexpr auto poll_step = std::chrono::milliseconds(5);

const std::vector<std::string> failed_exec_steps{"verify GAME", "repair GAME"};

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

void check_arguments(const std::vector<std::string>& arguments) {
    require(arguments.size() <= 64, "argument_limit", "Too many launch arguments");
    std::uint64_t total = 0;
    for (const auto& argument : arguments) {
        require(argument.find('\0') == std::string::npos && argument.size() <= 4096, "argument_limit",
                "Launch argument is invalid or too long");
        total += argument.size();
    }
    require(total <= 32768, "argument_limit", "Launch arguments exceed the total bound");
}

void check_environment(const std::map<std::string, std::string>& environment) {
    for (const auto& [name, value] : environment)
        require(!name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
                    value.find('\0') == std::string::npos,
                "argument_encoding", "Process environment entry is invalid");
    require(environment.count(launcher_interrupt_reader_environment) == 0, "process_control",
            "Launcher interrupt authority cannot be supplied as an environment override");
}

// Refuses a bad request before anything is created for it.
void check_request(const ChildOptions& options) {
    require(options.handles.size() <= 8, "launch_handles", "Too many private native child handles");
    require(options.handles.empty(), "launch_handles", "Native handle inheritance is Windows-only");
    require(present_and_unlinked(options.executable, fs::file_type::regular), "launch_executable",
            "The installed game executable is missing or linked");
    require(present_and_unlinked(options.directory, fs::file_type::directory), "launch_directory",
            "Game working directory is missing or linked");
    check_arguments(options.arguments);
    check_environment(options.environment);
    if (options.control == ChildControl::interrupt_pipe)
        require(options.streams == ChildStreams::console && options.group == ChildGroup::own, "process_control",
                "Only an isolated console launcher child receives interrupt control");
}

std::vector<char*> pointer_array(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Everything the child touches between fork and exec, built before the fork:
// nothing may be allocated after it.
class PreparedExec {
public:
    PreparedExec(const ChildOptions& options, const InterruptPipe* interrupt)
        : directory(options.directory.c_str()),
          own_group(options.group == ChildGroup::own),
          tied(options.control == ChildControl::ends_with_parent),
          join_output(options.streams == ChildStreams::stderr_only) {
        environment_texts_ =
            inherited_environment(options.environment, options.environment_mode == ChildEnvironment::sanitized);
        for (const auto& [name, value] : options.environment) environment_texts_.push_back(name + "=" + value);
        if (interrupt)
            environment_texts_.push_back(std::string(launcher_interrupt_reader_environment) + "=" +
                                         interrupt->child_environment());
        argument_texts_.push_back(options.executable.string());
        argument_texts_.insert(argument_texts_.end(), options.arguments.begin(), options.arguments.end());
        argument_vector_ = pointer_array(argument_texts_);
        environment_vector_ = pointer_array(environment_texts_);
    }
    // The vectors point into the texts: never copied or moved.
    PreparedExec(const PreparedExec&) = delete;
    PreparedExec& operator=(const PreparedExec&) = delete;

    const char* executable() const { return argument_texts_.front().c_str(); }
    char* const* arguments() const { return argument_vector_.data(); }
    char* const* environment() const { return environment_vector_.data(); }

    const char* const directory;
    const bool own_group;
    const bool tied;
    const bool join_output;

private:
    std::vector<std::string> environment_texts_;
    std::vector<std::string> argument_texts_;
    std::vector<char*> argument_vector_;
    std::vector<char*> environment_vector_;
};

// The descriptors one start needs, each owned, so that a start that fails at
// any step leaves none behind. The child reports a failed step on the start
// channel, whose end-of-file tells the parent the exec happened; the
// activation channel carries the parent's go-ahead.
struct StartChannel {
    DescriptorHolder start_reader;
    DescriptorHolder start_writer;
    DescriptorHolder null_input;
    DescriptorHolder activation_parent;
    DescriptorHolder activation_child;

    // Once the child holds its own copies: only then does the exec close the
    // start channel for good, and a go-ahead to a child that has gone fail.
    void close_child_ends() {
        null_input.reset();
        start_writer.reset();
        activation_child.reset();
    }
};

StartChannel prepare_channel() {
    StartChannel channel;
    int start[2];
    require(pipe(start) == 0, "process_start", "Cannot allocate process-start channel");
    channel.start_reader.reset(start[0]);
    channel.start_writer.reset(start[1]);
    require(close_on_exec(start[0]) && close_on_exec(start[1]), "process_start",
            "Cannot protect process-start channel");
    channel.null_input.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    require(channel.null_input.valid(), "process_start", "Cannot create game input stream");
    int activation[2];
    require(socketpair(AF_UNIX, SOCK_STREAM, 0, activation) == 0, "process_start",
            "Cannot allocate process activation channel");
    channel.activation_parent.reset(activation[0]);
    channel.activation_child.reset(activation[1]);
    // The parent's end needs no socket option here: its one send is made quiet.
    require(close_on_exec(activation[0]) && close_on_exec(activation[1]), "process_start",
            "Cannot protect process activation channel");
    return channel;
}

// Between fork and exec only async-signal-safe calls: the parent may run
// other threads, whose locks a forked child would inherit held.
[[noreturn]] void report_and_exit(int start_writer) {
    int error = errno;
    [[maybe_unused]] ssize_t written = write(start_writer, &error, sizeof error);
    _exit(127);
}

// True once the parent's go-ahead has arrived; end-of-file means it gave up.
bool receive_go_ahead(DescriptorHolder& activation_child) {
    unsigned char go = 0;
    ssize_t got;
    do {
        got = read(activation_child.get(), &go, 1);
    } while (got < 0 && errno == EINTR);
    activation_child.reset();
    return got == 1 && go == 1;
}

// The child's side, from the fork to its image; async-signal-safe throughout.
[[noreturn]] void run_child(StartChannel& channel, const PreparedExec& exec, InterruptPipe* interrupt) {
    const int report = channel.start_writer.get();
    channel.start_reader.reset();
    channel.activation_parent.reset();
    if (interrupt && !interrupt->prepare_child()) report_and_exit(report);
    if (exec.own_group && setpgid(0, 0) != 0) report_and_exit(report);
    // Tied before the activation is read: a parent that died earlier
    // never sends it, and the child ends unexecuted.
    if (exec.tied && !host::end_with_parent()) report_and_exit(report);
    // Without the parent's word the image must never run.
    if (!receive_go_ahead(channel.activation_child)) _exit(127);
    if (chdir(exec.directory) != 0) report_and_exit(report);
    if (dup2(channel.null_input.get(), 0) < 0) report_and_exit(report);
    if (exec.join_output && dup2(2, 1) < 0) report_and_exit(report);
    channel.null_input.reset();
    execve(exec.executable(), exec.arguments(), exec.environment());
    report_and_exit(report);
}

// A forked child held back before its exec. A start given up on any path
// closes the parent's ends first, so that a child still waiting reads
// end-of-file instead of its activation and ends unexecuted, then reaps it.
class HeldChild {
public:
    HeldChild(pid_t pid, StartChannel& channel)
        : pid_(pid),
          activation_(std::move(channel.activation_parent)),
          start_reader_(std::move(channel.start_reader)) {}
    ~HeldChild() {
        if (pid_ < 0) return;
        activation_.reset();
        start_reader_.reset();
        reap(pid_);
    }
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;

    void send_go_ahead() {
        const unsigned char go = 1;
        ssize_t sent;
        do {
            sent = host::send_quietly(activation_.get(), &go, 1);
        } while (sent < 0 && errno == EINTR);
        activation_.reset();
        require(sent == 1, "process_start", "Cannot activate the prepared game");
    }

    // End-of-file means the exec closed the child's copy of the start channel.
    void wait_for_exec() {
        int child_error = 0;
        ssize_t got;
        do {
            got = read(start_reader_.get(), &child_error, sizeof child_error);
        } while (got < 0 && errno == EINTR);
        start_reader_.reset();
        require(got == 0, "process_start", "Cannot execute the installed game", failed_exec_steps);
    }

    // The child runs its image now: no longer this start's to reap.
    pid_t release() { return std::exchange(pid_, -1); }

private:
    pid_t pid_;
    DescriptorHolder activation_;
    DescriptorHolder start_reader_;
};

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
    check_request(options);
    if (options.control == ChildControl::interrupt_pipe) interrupt_ = std::make_unique<InterruptPipe>();
    const PreparedExec exec(options, interrupt_.get());
    StartChannel channel = prepare_channel();

    const pid_t pid = fork();
    if (pid == 0) run_child(channel, exec, interrupt_.get());
    channel.close_child_ends();
    if (interrupt_) interrupt_->close_reader();
    require(pid > 0, "process_start", "Cannot create game process");

    // The caller sees the pid while the child still waits for its go-ahead.
    HeldChild held(pid, channel);
    if (options.on_started) options.on_started(static_cast<std::uint64_t>(pid));
    held.send_go_ahead();
    held.wait_for_exec();
    pid_ = static_cast<std::uint64_t>(held.release());
    own_group_ = options.group == ChildGroup::own;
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
