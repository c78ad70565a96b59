/*
 * Checks the JSON record that names a process by pid, boot and start time, and the three answers a
 * lookup of it can give: running, ended or undetermined. The tests take a real record, change a
 * field or let the process die, and hand the result to expect_state, which wants the same answer
 * from the one-shot query and from a new observer. Records that break the format come out
 * undetermined, while well-formed ones with no matching live process come out ended. Child
 * processes and a spare thread supply real kernel entries, and the last test follows one observer
 * from running to ended.
 */
#include "platform/processes/process_identity.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <sstream>
#include <thread>

#include "host/process_table.hpp"
#include "platform/processes/child_process.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::helper_program;
using testing::TempDir;
using testing::wait_until_ended;

std::string kernel_boot_id() {
    std::string text = testing::read_text("/proc/sys/kernel/random/boot_id");
    // The file's text ends in a newline that the record does not carry, and the two are compared
    // byte for byte.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Both ways of asking about a record: the one-shot query and a fresh observer.
void expect_state(const nlohmann::json& record, NativeProcessState expected) {
    EXPECT_EQ(native_process_state(record), expected) << record.dump();
    NativeProcessObserver observer(record);
    EXPECT_EQ(observer.wait(0ms), expected) << record.dump();
    // A handle is offered only while there is still an end to wait for.
    EXPECT_EQ(observer.notification_handle().has_value(), expected == NativeProcessState::running);
    EXPECT_FALSE(observer.exit_code().has_value());
}

TEST(ProcessIdentity, NamesTheCallingProcess) {
    nlohmann::json identity = current_process_identity();
    // Pins the record to the five fields checked below, so an added field fails here.
    EXPECT_EQ(identity.size(), 5u);
    EXPECT_EQ(identity.at("schema_version"), 1);
    EXPECT_EQ(identity.at("platform"), "macos");
    EXPECT_EQ(identity.at("pid").get<std::uint64_t>(), static_cast<std::uint64_t>(getpid()));
    // The stored kind needs its own check because get also converts a signed number.
    EXPECT_TRUE(identity.at("pid").is_number_unsigned());
    EXPECT_EQ(identity.at("boot"), kernel_boot_id());
    const std::string birth = identity.at("birth");
    EXPECT_TRUE(!birth.empty() && birth.front() != '0' && std::all_of(birth.begin(), birth.end(), ::isdigit)) << birth;
    // The default json object sorts its keys, so birth comes ahead of boot, pid, platform and
    // schema_version, and equal records dump to equal text.
    EXPECT_TRUE(identity.dump().starts_with("{\"birth\":")) << identity.dump();
    // Capturing again names the same process with the same text.
    EXPECT_EQ(current_process_identity(), identity);
    expect_state(identity, NativeProcessState::running);
}

TEST(ProcessIdentity, RefusesPidsOutsideTheNativeRange) {
    EXPECT_ZARNU_ERROR(native_process_identity(0), "process_identity", "Native PID is invalid");
    EXPECT_ZARNU_ERROR(native_process_identity(2147483648ull), "process_identity", "Native PID is invalid");
    // 2147483647 is the largest signed 32-bit value, so it passes the range check and fails only
    // when the process is read.
    EXPECT_ZARNU_ERROR(native_process_identity(2147483647ull), "process_identity",
                       "Cannot read native process identity");
}

TEST(ProcessIdentity, MalformedOrForeignRecordsAreUndetermined) {
    const nlohmann::json valid = current_process_identity();
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    };
    // The unsigned suffix on the pids 0 and 2147483648 keeps the number kind right, so those two
    // cases test the range and not the type.
    const std::vector<Case> cases{
        {"another platform", [](auto& r) { r["platform"] = "linux"; }},
        {"birth 0", [](auto& r) { r["birth"] = "0"; }},
        {"birth with a leading zero", [](auto& r) { r["birth"] = "0123"; }},
        {"birth of 33 digits", [](auto& r) { r["birth"] = std::string(33, '1'); }},
        {"birth with a letter", [](auto& r) { r["birth"] = "12a"; }},
        {"birth a number", [](auto& r) { r["birth"] = 123; }},
        {"no birth", [](auto& r) { r.erase("birth"); }},
        {"no platform", [](auto& r) { r.erase("platform"); }},
        {"pid -5", [](auto& r) { r["pid"] = -5; }},
        {"pid as text", [](auto& r) { r["pid"] = "5"; }},
        {"pid 0", [](auto& r) { r["pid"] = 0u; }},
        {"pid 2147483648", [](auto& r) { r["pid"] = 2147483648u; }},
        {"schema 2", [](auto& r) { r["schema_version"] = 2; }},
        {"boot not a UUID", [](auto& r) { r["boot"] = "not-a-boot"; }},
        {"boot with a stray character", [](auto& r) {
             std::string boot = r["boot"];
             // g is no hexadecimal digit, while length and dashes stay correct, so only a check of
             // the characters can notice it.
             boot[0] = 'g';
             r["boot"] = boot;
         }},
        {"not an object", [](auto& r) { r = nlohmann::json::array({r}); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        nlohmann::json record = valid;
        test.change(record);
        expect_state(record, NativeProcessState::undetermined);
    }
}

TEST(ProcessIdentity, AnotherBootOrAReusedPidHasEnded) {
    const nlohmann::json valid = current_process_identity();
    const std::string boot = valid.at("boot");
    std::string upper = boot;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // An id without letters would equal its upper-case form, and the case below would then name
    // the current boot.
    ASSERT_NE(upper, boot);
    // Swapping the first digit keeps the UUID form but always changes the value: 3f... becomes
    // 0f..., and 0a... becomes 1a....
    const std::string other_boot = boot.front() == '0' ? "1" + boot.substr(1) : "0" + boot.substr(1);
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    };
    // These records keep the right form and are wrong only in what they name, which separates
    // ended from undetermined. Adding 10000 microseconds to birth moves the start by one tick
    // where the clock runs at 100 ticks per second.
    const std::vector<Case> cases{
        {"another boot", [&](auto& r) { r["boot"] = other_boot; }},
        // Well formed, but not the kernel's text byte for byte.
        {"boot in another case", [&](auto& r) { r["boot"] = upper; }},
        {"pid reused by a later process",
         [](auto& r) { r["birth"] = std::to_string(std::stoull(r["birth"].template get<std::string>()) + 10000); }},
        {"pid of a process gone", [](auto& r) { r["pid"] = 2147483647u; }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        nlohmann::json record = valid;
        test.change(record);
        expect_state(record, NativeProcessState::ended);
    }
}

TEST(ProcessIdentity, ZombiesAndReapedProcessesHaveEnded) {
    TempDir folder;
    ChildProcess child({.executable = helper_program("exit_with"), .arguments = {"0"}, .directory = folder.path()});
    // The identity is read before the child is reaped; afterwards the pid has no entry to read.
    const nlohmann::json identity = native_process_identity(child.pid());
    wait_until_ended(child.pid());
    expect_state(identity, NativeProcessState::ended);
    EXPECT_EQ(child.wait(), 0);
    expect_state(identity, NativeProcessState::ended);
}

// The start of a thread of this process in the record's form, read from the
// kernel's entry for the thread itself: microseconds since boot, plus one.
std::string thread_birth(pid_t thread) {
    std::string stat = testing::read_text("/proc/self/task/" + std::to_string(thread) + "/stat");
    // The command name may itself hold spaces or brackets, so splitting starts two characters
    // after the last ')', at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Each read overwrites the previous one, which leaves field 22, the start time in clock ticks.
    for (int number = 3; number <= 22; ++number) fields >> field;
    std::uint64_t ticks = std::stoull(field);
    // With 100 ticks per second, 250 ticks give 250 * 1000000 / 100 + 1 = 2500001. The added one
    // keeps the text from being 0, which a record may not hold.
    return std::to_string(ticks * 1000000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)) + 1);
}

// Every thread has an entry under /proc that looks like a process's, but a
// thread id names no process: capturing it fails and a record naming it, even
// with the thread's own start time, has no running process behind it.
TEST(ProcessIdentity, AThreadIdIsNoProcess) {
    std::promise<pid_t> started;
    std::promise<void> release;
    // The thread blocks until release is set, because its entry under /proc has to exist through
    // all the checks.
    std::thread thread([&] {
        started.set_value(gettid());
        release.get_future().wait();
    });
    const pid_t tid = started.get_future().get();
    // The main thread's id equals the pid, so an equal id would name a real process.
    ASSERT_NE(tid, getpid());

    host::ProcessRecord record;
    EXPECT_EQ(host::read_process_record(static_cast<std::uint64_t>(tid), record), ESRCH);
    EXPECT_ZARNU_ERROR(native_process_identity(static_cast<std::uint64_t>(tid)), "process_identity",
                       "Cannot read native process identity");
    nlohmann::json named = current_process_identity();
    named["pid"] = static_cast<std::uint64_t>(tid);
    named["birth"] = thread_birth(tid);
    expect_state(named, NativeProcessState::ended);
    // The process the thread belongs to still runs.
    expect_state(current_process_identity(), NativeProcessState::running);

    release.set_value();
    thread.join();
}

TEST(ProcessObserver, SeesTheExitOfARunningProcess) {
    TempDir folder;
    ChildProcess child({.executable = helper_program("sleeper"), .directory = folder.path()});
    NativeProcessObserver observer(native_process_identity(child.pid()));
    EXPECT_EQ(observer.wait(0ms), NativeProcessState::running);
    ASSERT_TRUE(observer.notification_handle().has_value());
    EXPECT_ZARNU_ERROR(observer.wait(1001ms), "process_wait", "Native observation wait exceeds its bound");
    EXPECT_ZARNU_ERROR(observer.wait(-1ms), "process_wait", "Native observation wait exceeds its bound");

    // The signal shows up in child.wait() as 128 + 9 = 137, but the observer, built from a record
    // alone, reports no exit code.
    ASSERT_EQ(kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
    NativeProcessState state;
    // One wait lasts at most 1000ms and may return before the kill has taken effect, so running
    // means ask again.
    while ((state = observer.wait(1000ms)) == NativeProcessState::running) {
    }
    EXPECT_EQ(state, NativeProcessState::ended);
    EXPECT_FALSE(observer.notification_handle().has_value());
    EXPECT_FALSE(observer.exit_code().has_value());
    // Settled for good, also once the child has been reaped.
    EXPECT_EQ(child.wait(), 137);
    EXPECT_EQ(observer.wait(0ms), NativeProcessState::ended);
    // The bound applies even when the answer is already settled and no waiting would happen.
    EXPECT_ZARNU_ERROR(observer.wait(1001ms), "process_wait", "Native observation wait exceeds its bound");
}

}  // namespace
}  // namespace zarnu
