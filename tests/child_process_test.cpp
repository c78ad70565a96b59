/*
 * Starts small helper programs through ChildProcess and checks what the caller and the system can
 * see afterwards: error codes and texts, exit codes, open descriptors and leftover children. A
 * start is followed through its stages: the refusal of bad requests, the opening of channels, the
 * fork, the on_started callback, the activation and the exec. The later tests cover polling,
 * waiting, termination, interrupts and destruction. Helpers that write a report file are read back
 * only after wait() has returned, because until then the report may be absent or partial. Work
 * that changes process-wide state, such as the descriptor limit or the standard streams, runs in a
 * separate child of the test.
 */
#include "platform/processes/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "file_layer.hpp"
#include "platform/processes/process_identity.hpp"
#include "processes.hpp"
#include "test_support.hpp"

// Declared at global scope so that it names the C library's own variable; inside namespace zarnu
// it would be a different one.
extern char** environ;

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::helper_program;
using testing::open_descriptor_count;
using testing::read_report;
using testing::ScopedVariable;
using testing::TempDir;
using testing::wait_until_ended;

using Environment = std::map<std::string, std::string>;

// True when this process has no child at all, reaped or not.
bool no_children_left() {
    // WNOWAIT leaves an ended child unreaped, so asking does not change the answer. With WNOHANG
    // the call returns 0 while children are still running, so both a running child and an unreaped
    // one give false; only ECHILD means that there is none.
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// Cuts at the first '=', so "A=b=c" gives "A". An entry without '=' comes back whole, since substr
// accepts npos as a length.
std::string environment_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Lowers this process's descriptor limit so that exactly `free` descriptors
// are left, until it goes. Restored before a caught error is looked at: the
// sanitizers' type checks need a descriptor of their own.
class DescriptorShortage {
public:
    // The limit is one above the highest descriptor number allowed, so it is set to the number of
    // the closed descriptor that comes after the `free` wanted ones. With 0 to 2 open and free =
    // 2, descriptors 3 and 4 are counted and the limit becomes 5. Gaps between open descriptors
    // count as free too.
    explicit DescriptorShortage(int free) {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("cannot read the descriptor limit");
        // The hard limit stays as it was read. A process without privileges may raise its soft
        // limit only up to the hard one, so lowering both would make the restore in the destructor
        // fail.
        rlimit lowered = saved_;
        lowered.rlim_cur = 0;
        // The loop ends only after the closed descriptor number free + 1 has been found, so the 0
        // set above is replaced before the limit is applied.
        for (int descriptor = 0, seen = 0; seen <= free; ++descriptor)
            if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF && seen++ == free) lowered.rlim_cur = descriptor;
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("cannot lower the descriptor limit");
    }
    ~DescriptorShortage() { setrlimit(RLIMIT_NOFILE, &saved_); }
    // A copy would restore the limit when it is destroyed, while the first object still relies on
    // the lowered one.
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

private:
    rlimit saved_{};
};

// googletest builds a new fixture object for every test, so the folder, and with it the report
// path, is not shared between tests.
class ChildProcessTest : public ::testing::Test {
protected:
    // The path is the same for each start within a test, so a report has to be read before the
    // next start_report().
    fs::path report_file() const { return folder / "report.txt"; }

    // Starts the report helper with the fixture's folder as working directory. The defaults match
    // a plain start: inherited environment, stdout joined to stderr, the caller's process group
    // and no interrupt channel.
    std::unique_ptr<ChildProcess> start_report(const std::vector<std::string>& extra_arguments,
                                               const Environment& environment = {},
                                               ChildEnvironment mode = ChildEnvironment::inherited,
                                               ChildStreams streams = ChildStreams::stderr_only,
                                               ChildGroup group = ChildGroup::parent,
                                               ChildControl control = ChildControl::none) {
        // The helper takes the report path as its first argument, so that path uses up one of the
        // allowed arguments and counts towards the total bytes.
        std::vector<std::string> arguments{report_file().string()};
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        return std::make_unique<ChildProcess>(ChildOptions{.executable = helper_program("report_process"),
                                                           .arguments = arguments,
                                                           .directory = folder.path(),
                                                           .environment = environment,
                                                           .streams = streams,
                                                           .environment_mode = mode,
                                                           .group = group,
                                                           .control = control});
    }

    TempDir folder;
};

// Each row spoils a request that would otherwise be accepted, and expects the code and sentence of
// that one check. The rows also pin an order: nine handles break the Windows-only rule as well,
// yet the complaint about their number has to come first.
TEST_F(ChildProcessTest, RefusesBadRequestsBeforeCreatingAnything) {
    const fs::path links = testing::user_link_folder(folder.path());
    // Both links lead to targets that are accepted when named directly, so the refusal can only be
    // caused by the link.
    fs::create_symlink(helper_program("exit_with"), links / "program");
    fs::create_directory_symlink(folder.path(), links / "folder");
    const std::string program = helper_program("exit_with");
    const fs::path here = folder.path();
    // Eight arguments of 4096 bytes make 32768, and the one-byte "b" takes the sum to 32769. Nine
    // arguments of at most 4096 bytes stay within the count and the single-argument bounds, so
    // only the total can be at fault.
    std::vector<std::string> over_total(8, std::string(4096, 'a'));
    over_total.push_back("b");

    struct Case {
        const char* name;
        fs::path executable;
        std::vector<std::string> arguments;
        fs::path directory;
        Environment environment;
        ChildStreams streams;
        ChildGroup group;
        ChildControl control;
        std::vector<std::int64_t> handles;
        const char* code;
        const char* message;
    };
    const auto console = ChildStreams::console;
    const auto joined = ChildStreams::stderr_only;
    const auto own = ChildGroup::own;
    const auto shared = ChildGroup::parent;
    const auto plain = ChildControl::none;
    const auto piped = ChildControl::interrupt_pipe;
    const std::vector<Case> cases{
        {"nine handles", program, {}, here, {}, joined, shared, plain, std::vector<std::int64_t>(9, 5),
         "launch_handles", "Too many private native child handles"},
        {"one handle", program, {}, here, {}, joined, shared, plain, {5}, "launch_handles",
         "Native handle inheritance is Windows-only"},
        {"relative executable", "exit_with", {}, here, {}, joined, shared, plain, {}, "launch_executable",
         "The installed game executable is missing or linked"},
        {"folder as executable", here, {}, here, {}, joined, shared, plain, {}, "launch_executable",
         "The installed game executable is missing or linked"},
        {"linked executable", links / "program", {}, here, {}, joined, shared, plain, {},
         "launch_executable", "The installed game executable is missing or linked"},
        {"missing executable", folder / "absent", {}, here, {}, joined, shared, plain, {}, "launch_executable",
         "The installed game executable is missing or linked"},
        {"linked folder", program, {}, links / "folder", {}, joined, shared, plain, {},
         "launch_directory", "Game working directory is missing or linked"},
        {"file as folder", program, {}, program, {}, joined, shared, plain, {}, "launch_directory",
         "Game working directory is missing or linked"},
        {"65 arguments", program, std::vector<std::string>(65, "0"), here, {}, joined, shared, plain, {},
         "argument_limit", "Too many launch arguments"},
        {"argument of 4097 bytes", program, {std::string(4097, 'a')}, here, {}, joined, shared, plain, {},
         "argument_limit", "Launch argument is invalid or too long"},
        {"argument with NUL", program, {std::string("a\0b", 3)}, here, {}, joined, shared, plain, {},
         "argument_limit", "Launch argument is invalid or too long"},
        {"32769 bytes in all", program, over_total, here, {}, joined, shared, plain, {}, "argument_limit",
         "Launch arguments exceed the total bound"},
        {"empty override name", program, {}, here, {{"", "x"}}, joined, shared, plain, {}, "argument_encoding",
         "Process environment entry is invalid"},
        {"override name with =", program, {}, here, {{"A=B", "x"}}, joined, shared, plain, {},
         "argument_encoding", "Process environment entry is invalid"},
        {"override value with NUL", program, {}, here, {{"A", std::string("x\0y", 3)}}, joined, shared, plain, {},
         "argument_encoding", "Process environment entry is invalid"},
        {"interrupt override", program, {}, here, {{"ZARNU_LAUNCHER_INTERRUPT_READER", "1:3"}}, console, own,
         plain, {}, "process_control", "Launcher interrupt authority cannot be supplied as an environment override"},
        {"interrupt without console", program, {}, here, {}, joined, own, piped, {}, "process_control",
         "Only an isolated console launcher child receives interrupt control"},
        {"interrupt without own group", program, {}, here, {}, console, shared, piped, {}, "process_control",
         "Only an isolated console launcher child receives interrupt control"},
    };
    // Counted after the links and the table are built, so a difference inside the loop comes from
    // the attempted start.
    const int descriptors = open_descriptor_count();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Reset for each row, so that a call made in one row cannot be blamed on another.
        bool called = false;
        EXPECT_ZARNU_ERROR(ChildProcess({.executable = test.executable,
                                         .arguments = test.arguments,
                                         .directory = test.directory,
                                         .environment = test.environment,
                                         .streams = test.streams,
                                         .on_started = [&](std::uint64_t) { called = true; },
                                         .group = test.group,
                                         .control = test.control,
                                         .handles = test.handles}),
                           test.code, test.message);
        // on_started runs once a child exists, so an untouched flag shows that the request was
        // refused before that point.
        EXPECT_FALSE(called);
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
    // One check after the loop is enough: nothing in this test reaps, so a child left behind by an
    // earlier row would still be found here.
    EXPECT_TRUE(no_children_left());
}

// Each step before the fork that runs out of descriptors fails with its own
// sentence, and what the earlier steps opened is closed again.
TEST_F(ChildProcessTest, RunningOutOfDescriptorsBeforeTheForkLeavesNoneOpen) {
    struct Case {
        int free;
        const char* message;
    };
    // The rows show what each step uses up. The process-start channel fails with 0 or 1 free and
    // so takes two descriptors. The input stream takes one more and fails when only those two were
    // free. The activation channel takes another two and fails with 3 or 4. A start therefore
    // needs at least five free descriptors, and a change in the order or number of descriptors
    // opened has to be matched here.
    const std::vector<Case> cases{
        {0, "Cannot allocate process-start channel"},       {1, "Cannot allocate process-start channel"},
        {2, "Cannot create game input stream"},             {3, "Cannot allocate process activation channel"},
        {4, "Cannot allocate process activation channel"},
    };
    const std::string program = helper_program("exit_with");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.free);
        // The lowered limit stays in a child of the test.
        const int status = testing::run_in_child([&] {
            // Taken before the limit is lowered and compared after it is restored, so that both
            // counts are made under the same conditions.
            const int descriptors = open_descriptor_count();
            // Keeps this value if the constructor does not throw, which then ends in exit status
            // 11.
            std::string outcome = "started";
            try {
                // Local to the try block, so stack unwinding destroys it before the handler's body
                // runs and reads the error.
                const DescriptorShortage shortage(test.free);
                ChildProcess child({.executable = program, .arguments = {"0"}, .directory = folder.path()});
            } catch (const Error& error) {
                outcome = error.code + ": " + error.what();
            }
            // A failed EXPECT in a forked child would be recorded only in that child's memory, so
            // the result travels back as an exit status.
            if (outcome != std::string("process_start: ") + test.message) _exit(11);
            if (open_descriptor_count() != descriptors) _exit(12);
        });
        // 1: the limit could not be set; 11: another outcome than the step's
        // sentence; 12: a descriptor left open.
        EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(no_children_left());
}

TEST_F(ChildProcessTest, ArgumentsAtTheirBoundsArriveInOrder) {
    std::vector<std::string> many;
    // 63 numbers plus the report path make exactly 64 arguments, the highest count accepted; 65
    // are refused above.
    for (int index = 0; index < 63; ++index) many.push_back(std::to_string(index));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    // The report file's path is the first argument, so the cases fill up the
    // rest; the executable's own path never counts.
    const std::string report = report_file().string();
    // Seven arguments give 28672 bytes. The last one is shortened by the length of the report
    // path, so the two together give 4096 and the sum is exactly 32768. This needs a report path
    // of at most 4096 bytes, or the unsigned subtraction would wrap.
    std::vector<std::string> exact_total(7, std::string(4096, 'q'));
    exact_total.push_back(std::string(4096 - report.size(), 'z'));
    const std::vector<Case> cases{
        {"64 arguments", many},
        {"32768 bytes in all", exact_total},
        {"empty argument", {"", "after-empty"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto child = start_report(test.arguments);
        EXPECT_EQ(child->wait(), 0);
        auto received = read_report(report_file());
        // The report leaves out its own path, so the list is compared with the extra arguments
        // only. An empty argument has to keep its place and not be dropped or merged with the
        // next.
        EXPECT_EQ(received.arguments, test.arguments);
        EXPECT_EQ(received.value("argv0"), helper_program("report_process"));
        EXPECT_EQ(received.value("cwd"), folder.path().string());
        // The child's standard input is at end-of-file from the start, so a program that reads it
        // does not wait for a terminal.
        EXPECT_EQ(received.value("stdin"), "eof");
    }
}

TEST_F(ChildProcessTest, EnvironmentKeepsOrderAndDropsLoaderVariablesWhenSanitized) {
    // The variables have to be set before the starts below, because both the child's environment
    // and the expected list are taken from this process's environment.
    ScopedVariable loader("LD_ZARNU_PROBE", "inherited-ld");
    ScopedVariable dyld("DYLD_ZARNU_PROBE", "inherited-dyld");
    // A channel entry inherited from an outer launcher has to disappear in both modes, since this
    // child has no channel of its own.
    ScopedVariable channel("ZARNU_LAUNCHER_INTERRUPT_READER", "1:99");
    ScopedVariable replaced("ZARNU_PROBE_REPLACED", "old");
    // std::map sorts by name, so the order written here is not the order of arrival.
    // LD_ZARNU_OVERRIDE shows that sanitizing filters inherited entries only; an override with the
    // same prefix still gets through.
    const Environment overrides{
        {"ZARNU_PROBE_B", "2"}, {"ZARNU_PROBE_A", "1"}, {"LD_ZARNU_OVERRIDE", "mine"}, {"ZARNU_PROBE_REPLACED", "new"}};
    // Written in the map's key order: "LD_" sorts before "ZARNU_", and PROBE_A before PROBE_B.
    const std::vector<std::string> override_entries{"LD_ZARNU_OVERRIDE=mine", "ZARNU_PROBE_A=1", "ZARNU_PROBE_B=2",
                                                    "ZARNU_PROBE_REPLACED=new"};

    for (auto mode : {ChildEnvironment::inherited, ChildEnvironment::sanitized}) {
        SCOPED_TRACE(mode == ChildEnvironment::inherited ? "inherited" : "sanitized");
        std::vector<std::string> expected;
        // Rebuilds the expected list by the rule under test: inherited entries keep the order of
        // environ, filtered ones are left out and overrides are appended.
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            std::string name = environment_name(text);
            // An overridden variable is not replaced in place. Its old entry is skipped here and
            // the new value appears among the overrides at the end.
            if (name == "ZARNU_LAUNCHER_INTERRUPT_READER" || name == "ZARNU_PROBE_REPLACED") continue;
            if (mode == ChildEnvironment::sanitized && (name.starts_with("LD_") || name.starts_with("DYLD_")))
                continue;
            expected.push_back(text);
        }
        expected.insert(expected.end(), override_entries.begin(), override_entries.end());

        auto child = start_report({}, overrides, mode);
        ASSERT_EQ(child->wait(), 0);
        auto received = read_report(report_file()).environment;
        EXPECT_EQ(received, expected);
        // The expected list comes from the same environ, so it would match even if the two probes
        // had never been set. Looking for their literal values closes that gap. If only one of
        // them leaked through when sanitized, this would still be false, and the list comparison
        // above is what catches it.
        bool inherited_loader = std::count(received.begin(), received.end(), "LD_ZARNU_PROBE=inherited-ld") == 1 &&
                                std::count(received.begin(), received.end(), "DYLD_ZARNU_PROBE=inherited-dyld") == 1;
        EXPECT_EQ(inherited_loader, mode == ChildEnvironment::inherited);
    }
}

TEST_F(ChildProcessTest, InterruptChildSeesOnlyItsOwnChannel) {
    // A stale value from an outer launcher, which must not reach the child beside or instead of
    // the new one.
    ScopedVariable channel("ZARNU_LAUNCHER_INTERRUPT_READER", "1:99");
    // The override's name sorts after ZARNU_LAUNCHER_INTERRUPT_READER. If the channel entry were
    // merged into the sorted overrides it would come before this one, so the checks below can tell
    // that it is appended.
    auto child = start_report({}, {{"ZZZ_LAST_OVERRIDE", "z"}}, ChildEnvironment::inherited, ChildStreams::console,
                              ChildGroup::own, ChildControl::interrupt_pipe);
    ASSERT_EQ(child->wait(), 0);
    auto received = read_report(report_file()).environment;
    // Stops the test on a short list; otherwise size() - 2 would wrap and index far outside the
    // vector.
    ASSERT_GE(received.size(), 2u);
    // The channel entry comes last, after the overrides.
    EXPECT_EQ(received[received.size() - 2], "ZZZ_LAST_OVERRIDE=z");
    const std::string& last = received.back();
    EXPECT_TRUE(last.starts_with("ZARNU_LAUNCHER_INTERRUPT_READER=1:")) << last;
    EXPECT_NE(last, "ZARNU_LAUNCHER_INTERRUPT_READER=1:99");
    // Exactly one entry may carry the name. With a duplicate, a lookup could stop at the stale
    // value first.
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const std::string& entry) {
                                return environment_name(entry) == "ZARNU_LAUNCHER_INTERRUPT_READER";
                            }),
              1);
}

TEST_F(ChildProcessTest, FailedExecIsReportedReapedAndLeavesNoDescriptor) {
    const fs::path unexecutable = folder / "not-executable";
    testing::write_text(unexecutable, "#!/bin/sh\nexit 0\n");
    // The script would run if it were executable, so only the permission is missing. Linux refuses
    // to execute a file without an execute bit even for root, so the case also holds in a
    // privileged test run.
    fs::permissions(unexecutable, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path doomed = folder / "doomed";

    struct Case {
        const char* name;
        fs::path executable;
        fs::path directory;
        std::function<void(std::uint64_t)> on_started;
    };
    const std::vector<Case> cases{
        {"no execute permission", unexecutable, folder.path(), nullptr},
        // Removed after the checks, before the child changes into it.
        {"working folder removed", helper_program("exit_with"), doomed,
         [&](std::uint64_t) { fs::remove(doomed); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Does nothing if the folder already exists, as in the second round, where the first case
        // has left it in place. It must be there when the constructor checks it, or the second
        // case would be refused earlier with a launch_directory error.
        fs::create_directory(doomed);
        const int descriptors = open_descriptor_count();
        // Caught by hand because next_steps is checked along with the code and the text.
        try {
            ChildProcess child({.executable = test.executable,
                                .arguments = {"0"},
                                .directory = test.directory,
                                .on_started = test.on_started});
            ADD_FAILURE() << "the start succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "process_start");
            EXPECT_STREQ(error.what(), "Cannot execute the installed game");
            EXPECT_EQ(error.next_steps, (std::vector<std::string>{"verify GAME", "repair GAME"}));
        }
        EXPECT_EQ(open_descriptor_count(), descriptors);
        // After a throwing constructor the caller has no object to wait on, so the start itself
        // has to reap the child it forked.
        EXPECT_TRUE(no_children_left());
    }
}

TEST_F(ChildProcessTest, OnStartedSeesTheChildBeforeItsImageRuns) {
    int calls = 0;
    std::uint64_t seen = 0;
    std::string image_at_call;
    nlohmann::json identity;
    auto child = std::make_unique<ChildProcess>(ChildOptions{
        .executable = helper_program("report_process"),
        .arguments = {report_file().string()},
        .directory = folder.path(),
        .on_started =
            [&](std::uint64_t pid) {
                ++calls;
                seen = pid;
                // Between the fork and the exec the child is still a copy of this process, so its
                // /proc entry names the test binary. After the exec it would name report_process.
                image_at_call = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
                identity = native_process_identity(pid);
                // The child is held until the callback returns, so the helper cannot have written
                // anything yet.
                EXPECT_FALSE(fs::exists(report_file()));
            },
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, child->pid());
    // Equal links show that the callback came before the exec and not merely early in the helper's
    // run.
    EXPECT_EQ(image_at_call, fs::read_symlink("/proc/self/exe").string());
    // The identity recorded before the exec still names the started program.
    EXPECT_EQ(native_process_state(identity), NativeProcessState::running);
    EXPECT_EQ(child->wait(), 0);
    // pid() still answers after the child has been reaped.
    EXPECT_EQ(std::to_string(child->pid()), read_report(report_file()).value("pid"));
    EXPECT_EQ(native_process_state(identity), NativeProcessState::ended);
}

TEST_F(ChildProcessTest, ThrowingOnStartedKeepsTheImageFromRunning) {
    // Not derived from std::exception, so it shows that an arbitrary type passes through the
    // constructor unchanged; the token shows that it is the same exception.
    struct Refusal {
        int token;
    };
    const int descriptors = open_descriptor_count();
    std::uint64_t pid = 0;
    try {
        ChildProcess child({.executable = helper_program("report_process"),
                            .arguments = {report_file().string()},
                            .directory = folder.path(),
                            .on_started = [&](std::uint64_t started) {
                                pid = started;
                                throw Refusal{42};
                            }});
        ADD_FAILURE() << "the start succeeded";
    } catch (const Refusal& refusal) {
        EXPECT_EQ(refusal.token, 42);
    }
    // A pid other than 0 shows that a child did exist when the callback threw, so the checks below
    // are about cleaning up after a real fork.
    EXPECT_NE(pid, 0u);
    // Together with the check that no child is left, this also rules out a report written later.
    EXPECT_FALSE(fs::exists(report_file()));
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_TRUE(no_children_left());
}

TEST_F(ChildProcessTest, ChildThatEndsBeforeActivationFailsTheStartWithoutSigpipe) {
    const int descriptors = open_descriptor_count();
    EXPECT_ZARNU_ERROR(ChildProcess({.executable = helper_program("exit_with"),
                                     .arguments = {"0"},
                                     .directory = folder.path(),
                                     .on_started =
                                         [](std::uint64_t pid) {
                                             // The child dies while it is held, so the activation
                                             // that follows finds nobody reading. Such a write
                                             // raises SIGPIPE, whose default action would end the
                                             // whole test program instead of producing the
                                             // expected error.
                                             kill(static_cast<pid_t>(pid), SIGKILL);
                                             // kill() returns before the child has necessarily
                                             // ended. Without this wait the activation could still
                                             // reach it and the outcome would depend on timing.
                                             wait_until_ended(pid);
                                         }}),
                       "process_start", "Cannot activate the prepared game");
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_TRUE(no_children_left());
}

TEST_F(ChildProcessTest, PollRecordsANormalExitOnce) {
    // The first poll expects a running child, which the helper can be only while it waits for this
    // file, so the gate must not be written before that poll.
    const fs::path gate = folder / "gate";
    ChildProcess child(
        {.executable = helper_program("exit_with"), .arguments = {"3", gate.string()}, .directory = folder.path()});
    EXPECT_FALSE(child.poll().has_value());
    testing::write_text(gate, "");
    EXPECT_EQ(child.wait(), 3);
    EXPECT_FALSE(child.signalled());
    // The child is reaped: asking the system again would fail, so an answer
    // proves the recorded value was used.
    EXPECT_EQ(child.poll(), std::optional<std::int64_t>(3));
    EXPECT_EQ(child.poll(), std::optional<std::int64_t>(3));
    EXPECT_FALSE(child.notification_handle().has_value());
}

TEST_F(ChildProcessTest, EndsBySignalAreDecoded) {
    // An end by signal is reported as 128 plus the signal number: 9 gives 137, 15 gives 143 and 2
    // gives 130.
    for (auto [signal_number, code] : {std::pair{SIGKILL, 137}, std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
        SCOPED_TRACE(signal_number);
        ChildProcess child({.executable = helper_program("sleeper"), .directory = folder.path()});
        ASSERT_EQ(kill(static_cast<pid_t>(child.pid()), signal_number), 0);
        EXPECT_EQ(child.wait(), code);
        // A program may also exit with 137 by itself; only signalled() tells the two apart.
        EXPECT_TRUE(child.signalled());
    }
}

TEST_F(ChildProcessTest, StreamsAreJoinedOrKept) {
    for (auto streams : {ChildStreams::stderr_only, ChildStreams::console}) {
        const bool joined = streams == ChildStreams::stderr_only;
        SCOPED_TRACE(joined ? "stderr_only" : "console");
        const fs::path out = folder / "out.txt";
        const fs::path err = folder / "err.txt";
        // dup2() replaces descriptors 1 and 2 for the whole process, so this is done in a child to
        // keep the test's own output where it is.
        int status = testing::run_in_child([&] {
            // O_TRUNC empties the file, so output from the first mode cannot be taken for output
            // of the second.
            int out_file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err_file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Status 40 means that the redirection failed, 41 below that the helper did not exit
            // with 0.
            if (out_file < 0 || err_file < 0 || dup2(out_file, 1) < 0 || dup2(err_file, 2) < 0) _exit(40);
            ChildProcess child({.executable = helper_program("report_process"),
                                .arguments = {report_file().string()},
                                .directory = folder.path(),
                                .streams = streams});
            if (child.wait() != 0) _exit(41);
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(read_report(report_file()).value("stdin"), "eof");
        if (joined) {
            // Joining sends stdout to stderr and not the other way round, so the out file stays
            // empty.
            EXPECT_EQ(testing::read_text(out), "");
            EXPECT_EQ(testing::read_text(err), "report-stdout\nreport-stderr\n");
        } else {
            EXPECT_EQ(testing::read_text(out), "report-stdout\n");
            EXPECT_EQ(testing::read_text(err), "report-stderr\n");
        }
    }
}

TEST_F(ChildProcessTest, OwnGroupMakesTheChildItsLeader) {
    auto own = start_report({}, {}, ChildEnvironment::inherited, ChildStreams::stderr_only, ChildGroup::own);
    ASSERT_EQ(own->wait(), 0);
    // A group leader is recognised by a group id equal to its own process id.
    EXPECT_EQ(read_report(report_file()).value("pgid"), std::to_string(own->pid()));

    auto shared = start_report({}, {}, ChildEnvironment::inherited, ChildStreams::stderr_only, ChildGroup::parent);
    ASSERT_EQ(shared->wait(), 0);
    EXPECT_EQ(read_report(report_file()).value("pgid"), std::to_string(getpgrp()));
}

TEST_F(ChildProcessTest, TerminateRefusesAnUnboundedGrace) {
    ChildProcess child({.executable = helper_program("sleeper"), .directory = folder.path()});
    // The accepted range is 0 to 2000 ms with both ends included: 2001 and -1 are the nearest
    // values outside it, and 2000 is accepted below.
    EXPECT_ZARNU_ERROR(child.terminate(2001ms), "process_wait", "Child termination grace must be bounded to two seconds");
    EXPECT_ZARNU_ERROR(child.terminate(-1ms), "process_wait", "Child termination grace must be bounded to two seconds");
    // A refused call must leave the child alone, so it is still running here.
    EXPECT_FALSE(child.poll().has_value());
    EXPECT_TRUE(child.terminate(2000ms));
    // 143 is 128 + 15: the helper ended on SIGTERM and no SIGKILL was needed.
    EXPECT_EQ(child.poll(), std::optional<std::int64_t>(143));
}

TEST_F(ChildProcessTest, TerminateEscalatesToSigkillForAChildIgnoringSigterm) {
    // With a grace of 0 ms the child gets no time to react, and the call still has to end it and
    // return true.
    for (auto grace : {250ms, 0ms}) {
        SCOPED_TRACE(grace.count());
        // Each round has its own name, since a file left by the first round would satisfy the
        // second wait at once.
        const fs::path ready = folder / ("ready-" + std::to_string(grace.count()));
        ChildProcess child(
            {.executable = helper_program("ignore_sigterm"), .arguments = {ready.string()}, .directory = folder.path()});
        // Before the helper ignores SIGTERM, that signal would still end it and the code would be
        // 143. The test terminates it only once the file shows that it is ready.
        testing::wait_for_file(ready);
        EXPECT_TRUE(child.terminate(grace));
        EXPECT_EQ(child.poll(), std::optional<std::int64_t>(137));
        EXPECT_TRUE(child.signalled());
    }
}

TEST_F(ChildProcessTest, TerminateOfAnEndedChildSendsNothing) {
    ChildProcess child({.executable = helper_program("exit_with"), .arguments = {"5"}, .directory = folder.path()});
    // Waits for the end without collecting the status, so the code 5 is still there for
    // terminate() to pick up.
    wait_until_ended(child.pid());
    EXPECT_TRUE(child.terminate(250ms));
    // The child's own exit code survives. A late signal must not turn it into 143 or 137.
    EXPECT_EQ(child.poll(), std::optional<std::int64_t>(5));
    EXPECT_FALSE(child.signalled());
}

// What a child of its own group forked ends with it, also once the child
// itself has ended; a child in the caller's group is refused, since its
// group is the caller's own.
TEST_F(ChildProcessTest, TerminateGroupEndsWhatTheChildForked) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct Case {
        const char* name;
        const char* script;  // runs with the grandchild's pid file as $0
    };
    // With sh -c, the first argument after the script becomes $0, and $! is the process id of the
    // background sleep. The first script waits and so keeps the shell alive; the second exits with
    // 4 at once and leaves the sleep alone in the group.
    for (const auto& c : {Case{"child running", "sleep 600 & echo $! > \"$0\"; wait"},
                          Case{"child ended", "sleep 600 & echo $! > \"$0\"; exit 4"}}) {
        SCOPED_TRACE(c.name);
        const fs::path recorded = folder / (std::string(c.name) + ".pid");
        // The shell itself, not the link that names it.
        ChildProcess child({.executable = fs::canonical("/bin/sh"),
                            .arguments = {"-c", c.script, recorded.string()},
                            .directory = folder.path(),
                            .group = ChildGroup::own});
        testing::wait_for_file(recorded);
        pid_t grandchild = 0;
        // The shell's redirection creates the file before echo writes to it, so the file can exist
        // and still be empty. Waiting for the newline keeps a missing or partial number from being
        // parsed; "1234\n" gives 1234.
        while (grandchild == 0) {
            const std::string text = testing::read_text(recorded);
            if (text.ends_with("\n")) grandchild = std::stoi(text);
        }
        EXPECT_TRUE(child.terminate_group(250ms));
        // Orphaned, it became this process's child; it has ended by now.
        int status = 0;
        // PR_SET_CHILD_SUBREAPER hands orphaned descendants to this process instead of to init,
        // which is what makes them waitable here. WNOHANG returns 0 for a sleep that is still
        // running, so a failure shows at once and not after 600 seconds.
        const pid_t ended = ::waitpid(grandchild, &status, WNOHANG);
        // Ends a survivor before the assertion leaves the test, so that the sleep does not linger.
        if (ended == 0) ::kill(grandchild, SIGKILL);
        ASSERT_EQ(ended, grandchild) << "the grandchild outlived the group's termination";
        EXPECT_TRUE(WIFSIGNALED(status));
        // SIGTERM, not SIGKILL: the sleep ended within the grace period.
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);

    // The group is left at its default, the caller's. Signalling that group would also hit this
    // test program.
    ChildProcess shared({.executable = helper_program("sleeper"), .directory = folder.path()});
    EXPECT_ZARNU_ERROR(shared.terminate_group(250ms), "process_control",
                       "Only a child that leads its own process group can be ended with it");
    // The refusal applies to the group only. The child must be ended here, because destroying the
    // object would leave it running.
    EXPECT_TRUE(shared.terminate(250ms));
}

TEST_F(ChildProcessTest, WaitOnlyInterruptsThroughAnOwnedChannel) {
    ChildProcess plain({.executable = helper_program("exit_with"), .arguments = {"4"}, .directory = folder.path()});
    // The callback asks for an interrupt straight away, but without a channel there is no way to
    // deliver one, so the call is refused.
    EXPECT_ZARNU_ERROR(plain.wait([] { return true; }), "process_control",
                       "Interruptible waiting needs this owned child's private channel");
    EXPECT_FALSE(plain.request_interrupt());
    // The refused calls change nothing: a plain wait still gets the exit code.
    EXPECT_EQ(plain.wait(), 4);
}

TEST_F(ChildProcessTest, InterruptRequestReachesTheChildOnce) {
    ChildProcess child({.executable = helper_program("interrupt_listener"),
                        .directory = folder.path(),
                        .streams = ChildStreams::console,
                        .group = ChildGroup::own,
                        .control = ChildControl::interrupt_pipe});
    int probes = 0;
    // The callback keeps answering true, yet a probe count of 1 shows that it is not asked again
    // after the request. The listener exits with 10 when the interrupt reaches it and with 20 on
    // end-of-file, as the destruction test below shows.
    EXPECT_EQ(child.wait([&] {
        ++probes;
        return true;
    }),
              10);
    EXPECT_EQ(probes, 1);
    // Once the child has been waited for, there is nobody left to interrupt.
    EXPECT_FALSE(child.request_interrupt());
}

TEST_F(ChildProcessTest, RequestInterruptWritesTheByte) {
    ChildProcess child({.executable = helper_program("interrupt_listener"),
                        .directory = folder.path(),
                        .streams = ChildStreams::console,
                        .group = ChildGroup::own,
                        .control = ChildControl::interrupt_pipe});
    EXPECT_TRUE(child.request_interrupt());
    // A repeated request still reports success while the child has not been waited for, and the
    // exit code stays 10.
    EXPECT_TRUE(child.request_interrupt());
    EXPECT_EQ(child.wait(), 10);
}

TEST_F(ChildProcessTest, DestroyingTheObjectLeavesARunningChildAndClosesItsChannel) {
    std::uint64_t pid = 0;
    {
        ChildProcess child({.executable = helper_program("interrupt_listener"),
                            .directory = folder.path(),
                            .streams = ChildStreams::console,
                            .group = ChildGroup::own,
                            .control = ChildControl::interrupt_pipe});
        // Kept because the object is gone when the child is reaped below.
        pid = child.pid();
    }
    // Still ours to reap: the child outlived the object and saw end-of-file.
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    // WEXITSTATUS has a meaning only for a normal exit, so this has to hold first.
    ASSERT_TRUE(WIFEXITED(status));
    // 20 and not 10: the channel was closed without an interrupt being sent.
    EXPECT_EQ(WEXITSTATUS(status), 20);
}

TEST_F(ChildProcessTest, DestroyingTheObjectReapsAnEndedChild) {
    std::uint64_t pid = 0;
    {
        ChildProcess child({.executable = helper_program("exit_with"), .arguments = {"0"}, .directory = folder.path()});
        pid = child.pid();
        // The destructor must find an ended child; a running one would be left alone, as in the
        // test above.
        wait_until_ended(pid);
    }
    int status = 0;
    // An unreaped child would return its pid here and a running one 0. Only -1 with ECHILD shows
    // that the destructor collected it.
    EXPECT_EQ(waitpid(static_cast<pid_t>(pid), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace zarnu
