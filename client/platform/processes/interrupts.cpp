/*
 * Brings a cancellation request to a console program over two routes, Ctrl+C and a byte in an
 * inherited pipe. The parent makes the pipe, passes the reader's number to the child as text, and
 * writes the byte when it wants the child to stop. The child parses that text, checks that the
 * descriptor really is a read pipe, and then polls it without blocking. Both routes end in one
 * process-wide flag that stays set until another scope is installed, so a request seen once keeps
 * being reported.
 */
#include "platform/processes/interrupts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "domain/error.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace {

// Claimed in install() and released in reset(), so two scopes never hold the SIGINT handler at
// once.
std::atomic<bool> scope_owned{false};
// Set by the signal handler or by a byte from the pipe; reset() leaves it alone and the next
// install() clears it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
bool reader_attached = false;

void interrupt(int) { interrupted.store(true); }

// Storing -1 makes a second call harmless: a number the system has since reused is not closed by
// mistake.
void close_quietly(std::int64_t& descriptor) {
    if (descriptor >= 0) close(static_cast<int>(descriptor));
    descriptor = -1;
}

// Moves a pipe end off the standard descriptors, so that a child's dup2
// onto 0 to 2 can never clobber it, and keeps it from leaking into children.
void protect_pipe_end(std::int64_t& descriptor) {
    // If the process began with standard input closed, pipe() may return 0; F_DUPFD then picks the
    // lowest free number from 3 up. The old end is closed only after the copy exists, so on
    // failure the caller still holds a descriptor to close.
    if (descriptor <= 2) {
        int moved = fcntl(static_cast<int>(descriptor), F_DUPFD, 3);
        require(moved > 2, "process_control", "Cannot relocate launcher interrupt pipe");
        close(static_cast<int>(descriptor));
        descriptor = moved;
    }
    // Must follow the move, because a descriptor made by F_DUPFD starts without the close-on-exec
    // flag.
    require(fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC) == 0, "process_control",
            "Cannot protect launcher interrupt pipe");
}

}  // namespace

InterruptPipe::InterruptPipe() {
    int ends[2];
    require(pipe(ends) == 0, "process_control", "Cannot create launcher interrupt pipe");
    reader_ = ends[0];
    writer_ = ends[1];
    // A constructor that throws gets no destructor call, so both ends are closed here.
    try {
        protect_pipe_end(reader_);
        protect_pipe_end(writer_);
    } catch (...) {
        close_quietly(reader_);
        close_quietly(writer_);
        throw;
    }
}

InterruptPipe::~InterruptPipe() {
    close_quietly(reader_);
    close_quietly(writer_);
}

std::string InterruptPipe::child_environment() const { return "1:" + std::to_string(reader_); }

// The child's writer copy goes first: while it stayed open, the reader would never report end of
// file when the parent ends. Clearing close-on-exec then lets the reader survive exec under the
// number already announced.
bool InterruptPipe::prepare_child() {
    close_quietly(writer_);
    int flags = fcntl(static_cast<int>(reader_), F_GETFD);
    if (flags < 0) return false;
    return fcntl(static_cast<int>(reader_), F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

void InterruptPipe::close_reader() { close_quietly(reader_); }

bool InterruptPipe::request() {
    if (requested_) return true;
    if (writer_ < 0) return false;

    // A child that closed its reader turns the write into SIGPIPE; keep that
    // signal blocked on this thread and take back one that this write raised.
    sigset_t sigpipe_only, previous;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous) != 0) return false;
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    // A SIGPIPE that was already waiting belongs to someone else and must stay pending.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const unsigned char byte = 1;
    ssize_t written;
    do {
        written = write(static_cast<int>(writer_), &byte, 1);
    } while (written < 0 && errno == EINTR);

    // The signal has to be consumed before the old mask returns, or unblocking would deliver it.
    // Since it is known to be pending, sigwait does not block.
    if (written < 0 && errno == EPIPE && !was_pending && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        sigwait(&sigpipe_only, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // A failed write leaves this false, so a later call tries again.
    requested_ = written == 1;
    return requested_;
}

struct ConsoleInterrupt::State {
    bool owns_scope = false;
    bool handler_installed = false;
    std::int64_t reader = -1;
    struct sigaction previous {};

    ~State() { reset(); }

    void attach_reader() {
        std::string value = process_environment(launcher_interrupt_reader_environment, 32);
        if (value.empty()) return;
        require(value.size() > 2 && value.starts_with("1:"), "launcher_control",
                "Launcher interrupt channel version is invalid");
        // "1:7" yields 7. "1:07" also parses to 7 but is refused, as 7 prints as "7"; "1:2" is
        // refused because it names a standard descriptor.
        std::string_view digits = std::string_view(value).substr(2);
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        require(error == std::errc() && end == digits.data() + digits.size() &&
                    std::to_string(number) == digits && number > 2,
                "launcher_control", "Launcher interrupt channel handle is invalid");
        require(number < (std::uint64_t{1} << 31), "launcher_control", "Launcher interrupt descriptor is invalid");

        int descriptor = static_cast<int>(number);
        int status_flags = fcntl(descriptor, F_GETFL);
        int descriptor_flags = fcntl(descriptor, F_GETFD);
        struct stat status {};
        require(status_flags >= 0 && (status_flags & O_ACCMODE) == O_RDONLY && descriptor_flags >= 0 &&
                    fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode),
                "launcher_control", "Launcher interrupt reader must be an inherited read pipe");
        // Ownership starts only after the checks: had they failed, reset() would leave the
        // unrelated descriptor open.
        reader = descriptor;
        // Never passed on to a further child, and never able to block a poll.
        require(fcntl(descriptor, F_SETFD, descriptor_flags | FD_CLOEXEC) == 0 &&
                    fcntl(descriptor, F_SETFL, status_flags | O_NONBLOCK) == 0,
                "launcher_control", "Cannot protect launcher interrupt reader");
    }

    void install() {
        bool expected = false;
        require(scope_owned.compare_exchange_strong(expected, true), "signal",
                "Console cancellation handler is already installed");
        owns_scope = true;
        // Cleared before the handler goes in, so a Ctrl+C arriving right afterwards is not lost.
        interrupted.store(false);
        struct sigaction action {};
        action.sa_handler = interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        require(sigaction(SIGINT, &action, &previous) == 0, "signal", "Cannot enable safe cancellation from Ctrl+C");
        handler_installed = true;
        reader_attached = reader >= 0;
    }

    bool requested() {
        if (interrupted.load()) return true;
        if (reader < 0) return false;
        unsigned char byte = 0;
        ssize_t got;
        do {
            got = read(static_cast<int>(reader), &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            // The parent closed its writer or ended: from now on only SIGINT cancels.
            close_quietly(reader);
            reader_attached = false;
            return false;
        }
        // No byte yet, but a writer is still open.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        require(got == 1, "launcher_control", "Cannot read launcher interrupt channel");
        require(byte == 1, "launcher_control", "Launcher interrupt channel request is invalid");
        interrupted.store(true);
        return true;
    }

    void reset() {
        // The old handler returns before the scope is released; otherwise a new scope could save
        // this one's handler as its previous action.
        if (handler_installed) sigaction(SIGINT, &previous, nullptr);
        handler_installed = false;
        close_quietly(reader);
        if (owns_scope) {
            reader_attached = false;
            scope_owned.store(false);
        }
        owns_scope = false;
    }
};

ConsoleInterrupt::ConsoleInterrupt(bool attach_parent_reader) : state_(std::make_unique<State>()) {
    // On failure the state's destructor undoes whatever was already done.
    if (attach_parent_reader) state_->attach_reader();
    // The reader is attached before this, since install() derives reader_attached from it.
    try {
        state_->install();
    } catch (...) {
        // Another scope holds the process: the reader is the one that scope
        // listens on, and closing it would cut that scope off.
        if (!state_->owns_scope) state_->reader = -1;
        throw;
    }
}

ConsoleInterrupt::~ConsoleInterrupt() = default;

bool ConsoleInterrupt::requested() const { return state_->requested(); }

bool ConsoleInterrupt::parent_reader_attached() { return reader_attached; }

}  // namespace zarnu
