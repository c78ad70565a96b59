#include "platform/processes/process_identity.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "domain/error.hpp"
#include "domain/manifest_values.hpp"
#include "host/boot_session.hpp"
#include "host/process_exit_watch.hpp"
#include "host/process_table.hpp"

namespace zarnu {

namespace {

constexpr std::uint64_t largest_pid = 2147483647;

std::string boot_identity() {
    std::optional<std::string> boot = host::boot_session_id();
    require(boot.has_value(), "process_identity", "Native boot identity is unavailable");
    return *boot;
}

// The birth names a start within one boot and is compared for equality
// again and again, so it is built from the start time in clock ticks since
// boot alone: microseconds since boot, plus one so that it is never "0".
// The wall clock, or the boot time derived from it, moves when the clock is
// set and would make a running process look like another one.
std::string birth_text(const host::ProcessRecord& record) {
    using Wide = unsigned __int128;
    Wide microseconds = Wide(record.start_ticks) * 1000000u / host::clock_ticks_per_second();
    require(microseconds < Wide(UINT64_MAX), "process_identity", "Native creation time is malformed");
    return std::to_string(static_cast<std::uint64_t>(microseconds) + 1);
}

std::string birth_identity(std::uint64_t pid) {
    host::ProcessRecord record;
    require(host::read_process_record(pid, record) == 0 && record.pid == pid, "process_identity",
            "Cannot read native process identity");
    return birth_text(record);
}

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by hyphens; the
// digits may come in either case.
bool uuid_form(const std::string& text) {
    if (text.size() != 36) return false;
    const std::string folded = fold_ascii(text);
    const std::string_view rest(folded);
    std::size_t start = 0;
    for (const std::size_t length : {8, 4, 4, 4, 12}) {
        if (start != 0 && rest[start - 1] != '-') return false;
        if (!is_lower_hex(rest.substr(start, length), length)) return false;
        start += length + 1;
    }
    return true;
}

// Returns the record's pid. A missing member fails in the JSON library's
// access instead; callers treat both alike.
std::uint64_t validate(const nlohmann::json& record) {
    require(record.is_object() && record.at("schema_version").is_number_integer() &&
                record.at("schema_version") == 1 && record.at("pid").is_number_unsigned() &&
                record.at("pid").get<std::uint64_t>() >= 1 && record.at("pid").get<std::uint64_t>() <= largest_pid &&
                record.at("birth").is_string(),
            "process_identity", "Native process identity is malformed");
    const auto& birth = record.at("birth").get_ref<const std::string&>();
    bool digits = !birth.empty() && birth.size() <= 32 && birth.front() != '0';
    for (char c : birth) digits = digits && c >= '0' && c <= '9';
    require(digits, "process_identity", "Native creation identity is malformed");
    return record.at("pid").get<std::uint64_t>();
}

// True when the record belongs to this platform and names a boot in the form
// the kernel gives; other records can only be undetermined.
bool comparable(const nlohmann::json& record) {
    return record.at("platform") == "macos" && record.at("boot").is_string() &&
           uuid_form(record.at("boot").get_ref<const std::string&>());
}

NativeProcessState query_state(const nlohmann::json& record) {
    std::uint64_t pid = validate(record);
    if (!comparable(record)) return NativeProcessState::undetermined;
    if (boot_identity() != record.at("boot").get_ref<const std::string&>()) return NativeProcessState::ended;
    host::ProcessRecord answer;
    int error = host::read_process_record(pid, answer);
    if (error == ESRCH) return NativeProcessState::ended;
    if (error != 0 || answer.pid != pid) return NativeProcessState::undetermined;
    std::string birth = birth_text(answer);
    if (birth != record.at("birth").get_ref<const std::string&>()) return NativeProcessState::ended;
    if (birth_identity(pid) != birth) return NativeProcessState::ended;
    // A zombie has ended and waits only to be reaped; 'X' is one being torn down.
    if (answer.state == 'Z' || answer.state == 'X') return NativeProcessState::ended;
    return NativeProcessState::running;
}

}  // namespace

nlohmann::json native_process_identity(std::uint64_t pid) {
    require(pid >= 1 && pid <= largest_pid, "process_identity", "Native PID is invalid");
    std::string boot = boot_identity();
    std::string birth = birth_identity(pid);
    require(boot_identity() == boot, "process_identity", "System boot identity changed during capture");
    return nlohmann::json{{"schema_version", 1}, {"platform", "macos"}, {"pid", pid}, {"birth", birth}, {"boot", boot}};
}

nlohmann::json current_process_identity() { return native_process_identity(static_cast<std::uint64_t>(getpid())); }

NativeProcessState native_process_state(const nlohmann::json& record) noexcept {
    try {
        return query_state(record);
    } catch (...) {
        return NativeProcessState::undetermined;
    }
}

bool end_recorded_process_group(const nlohmann::json& record) noexcept {
    try {
        if (query_state(record) != NativeProcessState::running) return false;
        const auto pid = static_cast<pid_t>(validate(record));
        // Its group first, so that nothing it forked lives on once it is gone;
        // a process that left the group it led is still ended by its pid.
        ::kill(-pid, SIGKILL);
        return ::kill(pid, SIGKILL) == 0 || errno == ESRCH;
    } catch (...) {
        return false;
    }
}

struct NativeProcessObserver::State {
    NativeProcessState state = NativeProcessState::undetermined;
    std::optional<std::int64_t> exit_code;
    int descriptor = -1;

    ~State() {
        if (descriptor >= 0) close(descriptor);
    }
};

NativeProcessObserver::NativeProcessObserver(const nlohmann::json& record) : state_(std::make_unique<State>()) {
    try {
        std::uint64_t pid = validate(record);
        if (!comparable(record)) return;
        if (boot_identity() != record.at("boot").get_ref<const std::string&>()) {
            state_->state = NativeProcessState::ended;
            return;
        }
        int error = host::open_process_exit_watch(pid, state_->descriptor);
        if (error == ESRCH) {
            state_->state = NativeProcessState::ended;
            return;
        }
        if (error != 0) return;
        // The watch exists before the start time is compared: a process that
        // exits after the comparison still makes it readable.
        if (birth_identity(pid) != record.at("birth").get_ref<const std::string&>()) {
            state_->state = NativeProcessState::ended;
            return;
        }
        state_->state = NativeProcessState::running;
        wait(std::chrono::milliseconds(0));
    } catch (...) {
        state_->state = NativeProcessState::undetermined;
    }
}

NativeProcessObserver::~NativeProcessObserver() = default;

NativeProcessState NativeProcessObserver::wait(std::chrono::milliseconds timeout) {
    require(static_cast<std::uint64_t>(timeout.count()) <= 1000, "process_wait",
            "Native observation wait exceeds its bound");
    if (state_->state != NativeProcessState::running) return state_->state;
    pollfd entry{state_->descriptor, POLLIN, 0};
    int result = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (result == 0 || (result < 0 && errno == EINTR)) return state_->state;
    if (result < 0)
        state_->state = NativeProcessState::undetermined;
    else if ((entry.revents & POLLIN) && !(entry.revents & (POLLERR | POLLNVAL)))
        state_->state = NativeProcessState::ended;
    else
        state_->state = NativeProcessState::undetermined;
    return state_->state;
}

std::optional<std::int64_t> NativeProcessObserver::exit_code() const { return state_->exit_code; }

std::optional<std::int64_t> NativeProcessObserver::notification_handle() const {
    if (state_->state != NativeProcessState::running) return std::nullopt;
    return state_->descriptor;
}

}  // namespace zarnu
