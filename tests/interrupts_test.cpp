/*
 * Checks both ends of the channel through which a parent asks a launcher to stop, and the handling
 * of SIGINT beside it. InterruptPipe is the parent's side: it creates the pipe, describes the
 * reader as text for an environment variable and sends one byte as the request. ConsoleInterrupt
 * is the receiving side: it takes over that reader if asked to, installs a SIGINT handler and
 * answers through requested. Only one ConsoleInterrupt can exist in a process at a time, so these
 * tests must release theirs before the next one starts.
 */
#include "platform/processes/interrupts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using testing::ScopedVariable;
using testing::TempDir;

// F_GETFD changes nothing and fails for a number that is not open, which makes it a cheap test.
bool is_open(int descriptor) { return fcntl(descriptor, F_GETFD) >= 0; }

// A plain pipe standing in for the parent's channel, closed at the end of the test. A
// ConsoleInterrupt that attaches the reader closes it itself, so the destructor first looks
// whether it is still open. A test that closes the writer early must set it to -1, or it would be
// closed twice.
struct Pipe {
    Pipe() {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
        reader = ends[0];
        writer = ends[1];
    }
    ~Pipe() {
        if (reader >= 0 && is_open(reader)) close(reader);
        if (writer >= 0) close(writer);
    }
    void send(unsigned char byte) const {
        if (write(writer, &byte, 1) != 1) throw std::runtime_error("write failed");
    }
    int reader = -1;
    int writer = -1;
};

// Skips the two characters of the version prefix: "1:7" gives 7.
int descriptor_of(const std::string& value) { return std::stoi(value.substr(2)); }

// With a null new action, sigaction only reports the present handler and leaves it in place.
sighandler_t current_sigint_handler() {
    struct sigaction action {};
    sigaction(SIGINT, nullptr, &action);
    return action.sa_handler;
}

// A test's scope must leave SIGINT and the process-wide scope as it found them.
void expect_scope_released() {
    EXPECT_EQ(current_sigint_handler(), SIG_DFL);
    EXPECT_FALSE(ConsoleInterrupt::parent_reader_attached());
    // Without the variable the probe has no reader to attach. Its constructor throws while another
    // scope is installed, so its success proves that the process-wide place is free again.
    ScopedVariable unset(launcher_interrupt_reader_environment, std::nullopt);
    EXPECT_NO_THROW(ConsoleInterrupt probe(true));
}

TEST(InterruptPipe, KeepsItsEndsAboveTheStandardDescriptors) {
    int status = testing::run_in_child([] {
        // Done in a child, because the test program needs its own standard streams. pipe() returns
        // the lowest free numbers, so with 0 and 1 closed it is bound to hand out exactly those.
        close(0);
        close(1);
        InterruptPipe channel;
        const std::string value = channel.child_environment();
        const int reader = descriptor_of(value);
        // Both low numbers pipe() handed out were given up again.
        if (!value.starts_with("1:") || reader < 3 || is_open(0) || is_open(1)) _exit(10);
        // The reader must not leak into unrelated programs; it becomes inheritable only through
        // prepare_child.
        if (fcntl(reader, F_GETFD) != FD_CLOEXEC) _exit(11);
    });
    EXPECT_EQ(status, 0);
}

TEST(InterruptPipe, RequestWritesOneByteOnce) {
    InterruptPipe channel;
    const int reader = descriptor_of(channel.child_environment());
    // If no byte had been written, a blocking read would hang the test; this way it fails at once.
    ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0);
    EXPECT_TRUE(channel.request());
    EXPECT_TRUE(channel.request());
    unsigned char bytes[4] = {};
    // There is room for four bytes but only one arrives: the second request reports success
    // without writing again.
    EXPECT_EQ(read(reader, bytes, sizeof bytes), 1);
    EXPECT_EQ(bytes[0], 1);
}

TEST(InterruptPipe, RequestToAGoneReaderFailsWithoutSigpipe) {
    InterruptPipe channel;
    channel.close_reader();
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The
    // request must report failure instead.
    EXPECT_FALSE(channel.request());
    EXPECT_FALSE(channel.request());
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    // The signal may have been held back during the write, but it must not stay pending, or it
    // would strike later.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t mask;
    // A null set only reads the mask. SIGPIPE must not remain blocked for the rest of the thread.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST(InterruptPipe, PrepareChildHandsOnlyTheReaderToTheImage) {
    InterruptPipe channel;
    const int reader = descriptor_of(channel.child_environment());
    EXPECT_TRUE(channel.prepare_child());
    // No flags are left, so close-on-exec is off and the reader survives the start of the new
    // program.
    EXPECT_EQ(fcntl(reader, F_GETFD), 0);
    // Without its writer the channel can no longer carry a request.
    EXPECT_FALSE(channel.request());
}

class ConsoleInterruptTest : public ::testing::Test {
protected:
    // Runs after the test body, when its local scopes are already destroyed, and so checks their
    // clean-up after each test.
    void TearDown() override { expect_scope_released(); }
};

TEST_F(ConsoleInterruptTest, ChannelValuesAreReadStrictly) {
    Pipe channel;
    const std::string n = std::to_string(channel.reader);
    struct Case {
        std::string value;
        const char* code;
        const char* message;
    };
    // The number must be plain decimal digits without sign, space, leading zero or trailing text,
    // and 2 is refused as a standard descriptor. 2147483648 is one more than the largest int: it
    // is read as a number, then fails as a descriptor. The long row of nines already fails as a
    // number. The last value has 33 bytes and is refused for its length before its digits matter.
    const std::vector<Case> cases{
        {"1:0" + n, "launcher_control", "Launcher interrupt channel handle is invalid"},
        {"1:+" + n, "launcher_control", "Launcher interrupt channel handle is invalid"},
        {"1: " + n, "launcher_control", "Launcher interrupt channel handle is invalid"},
        {"1:" + n + "x", "launcher_control", "Launcher interrupt channel handle is invalid"},
        {"1:-" + n, "launcher_control", "Launcher interrupt channel handle is invalid"},
        {"1:2", "launcher_control", "Launcher interrupt channel handle is invalid"},
        {"1:99999999999999999999999", "launcher_control", "Launcher interrupt channel handle is invalid"},
        {"1:2147483648", "launcher_control", "Launcher interrupt descriptor is invalid"},
        {"2:" + n, "launcher_control", "Launcher interrupt channel version is invalid"},
        {"1:", "launcher_control", "Launcher interrupt channel version is invalid"},
        {"1", "launcher_control", "Launcher interrupt channel version is invalid"},
        {"1:" + std::string(31, '4'), "environment_limit", "Native process text exceeds its byte bound"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.value);
        ScopedVariable variable(launcher_interrupt_reader_environment, test.value);
        EXPECT_ZARNU_ERROR(ConsoleInterrupt scope(true), test.code, test.message);
        // A refused value must not close a descriptor that the scope never took over.
        EXPECT_TRUE(is_open(channel.reader));
        // Checked in each round as well as in TearDown, so a constructor that throws halfway is
        // caught with the value that caused it.
        expect_scope_released();
    }
}

TEST_F(ConsoleInterruptTest, OnlyAnInheritedReadPipeIsAttached) {
    TempDir folder;
    testing::write_text(folder / "file", "");
    const int file = open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC);
    // A number below 3 would be refused for another reason, and the case would prove nothing about
    // the file.
    ASSERT_GE(file, 3);
    Pipe channel;
    // Duplicating and closing at once gives a number of at least 3 that is known to be unused. The
    // three cases are thus a readable file that is no pipe, the wrong end of a pipe, and no open
    // descriptor at all.
    const int closed = fcntl(channel.reader, F_DUPFD, 3);
    close(closed);
    for (int descriptor : {file, channel.writer, closed}) {
        SCOPED_TRACE(descriptor);
        ScopedVariable variable(launcher_interrupt_reader_environment, "1:" + std::to_string(descriptor));
        EXPECT_ZARNU_ERROR(ConsoleInterrupt scope(true), "launcher_control",
                           "Launcher interrupt reader must be an inherited read pipe");
    }
    close(file);
}

TEST_F(ConsoleInterruptTest, NoVariableAttachesNothing) {
    // An empty value counts the same as an unset variable and is not a malformed channel.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedVariable variable(launcher_interrupt_reader_environment, value);
        ConsoleInterrupt scope(true);
        EXPECT_FALSE(ConsoleInterrupt::parent_reader_attached());
        EXPECT_FALSE(scope.requested());
    }
}

TEST_F(ConsoleInterruptTest, AttachedReaderDeliversOneRequest) {
    Pipe channel;
    ScopedVariable variable(launcher_interrupt_reader_environment, "1:" + std::to_string(channel.reader));
    {
        ConsoleInterrupt scope(true);
        EXPECT_TRUE(ConsoleInterrupt::parent_reader_attached());
        // Kept from further children, and never able to block.
        EXPECT_EQ(fcntl(channel.reader, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(fcntl(channel.reader, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
        EXPECT_FALSE(scope.requested());
        channel.send(1);
        channel.send(1);
        // The first call reads a byte and remembers the request; the second answers from memory.
        EXPECT_TRUE(scope.requested());
        EXPECT_TRUE(scope.requested());
        // The second byte was never read.
        unsigned char byte = 0;
        EXPECT_EQ(read(channel.reader, &byte, 1), 1);
    }
    // By attaching the reader the scope came to own it, so its destructor closes it.
    EXPECT_FALSE(is_open(channel.reader));
}

TEST_F(ConsoleInterruptTest, ParentGoneDetachesTheReaderForGood) {
    Pipe channel;
    ScopedVariable variable(launcher_interrupt_reader_environment, "1:" + std::to_string(channel.reader));
    ConsoleInterrupt scope(true);
    close(channel.writer);
    channel.writer = -1;
    // End of file means that the parent is gone, not that it asked to stop. The scope closes the
    // reader at this point, and later calls must go on answering false without it.
    EXPECT_FALSE(scope.requested());
    EXPECT_FALSE(ConsoleInterrupt::parent_reader_attached());
    EXPECT_FALSE(is_open(channel.reader));
    EXPECT_FALSE(scope.requested());
}

TEST_F(ConsoleInterruptTest, AnyOtherByteIsRefused) {
    Pipe channel;
    ScopedVariable variable(launcher_interrupt_reader_environment, "1:" + std::to_string(channel.reader));
    ConsoleInterrupt scope(true);
    // Only the value 1 is a request; anything else is an error and is not treated as a
    // cancellation.
    channel.send(2);
    EXPECT_ZARNU_ERROR(scope.requested(), "launcher_control", "Launcher interrupt channel request is invalid");
}

TEST_F(ConsoleInterruptTest, SigintOnlyMarksTheRequest) {
    {
        ConsoleInterrupt scope(false);
        EXPECT_NE(current_sigint_handler(), SIG_DFL);
        EXPECT_FALSE(scope.requested());
        // raise returns after the handler has run, so the mark is already set when the next line
        // asks for it.
        ASSERT_EQ(raise(SIGINT), 0);
        EXPECT_TRUE(scope.requested());
    }
    // A new scope starts without the old cancellation.
    ConsoleInterrupt next(false);
    EXPECT_FALSE(next.requested());
}

TEST_F(ConsoleInterruptTest, ASecondScopeFailsAndLeavesTheFirstAlone) {
    Pipe channel;
    ScopedVariable variable(launcher_interrupt_reader_environment, "1:" + std::to_string(channel.reader));
    ConsoleInterrupt first(true);
    const sighandler_t handler = current_sigint_handler();
    // The second scope must fail before it touches shared state. With attach set, the variable
    // names the reader the first scope already owns, so clearing up after the failure must neither
    // close it nor restore the old signal handler.
    for (bool attach : {false, true}) {
        SCOPED_TRACE(attach);
        EXPECT_ZARNU_ERROR(ConsoleInterrupt second(attach), "signal", "Console cancellation handler is already installed");
        EXPECT_EQ(current_sigint_handler(), handler);
        EXPECT_TRUE(ConsoleInterrupt::parent_reader_attached());
        EXPECT_TRUE(is_open(channel.reader));
    }
    // The first scope still has to work after both failed attempts, not merely look unchanged.
    channel.send(1);
    EXPECT_TRUE(first.requested());
}

}  // namespace
}  // namespace zarnu
