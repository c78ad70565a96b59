#include "host/process_table.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "host/proc_text.hpp"

namespace zarnu::host {

namespace {

bool parse_number(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int read_process_record(std::uint64_t pid, ProcessRecord& record) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    // The entry is one short line; the command name inside it is at most 64 bytes.
    std::string content;
    const int error = read_proc_text(path.c_str(), 4096, content);
    // A missing entry means no such process; one that ended between the open
    // and the read answers ESRCH itself.
    if (error != 0) return error == ENOENT ? ESRCH : error;
    std::string_view text(content);

    // "pid (command) state ppid ...": the command may hold spaces and
    // parentheses, so the fields after it start behind the last ')'.
    std::size_t open_paren = text.find(" (");
    std::size_t close_paren = text.rfind(')');
    if (open_paren == std::string_view::npos || close_paren == std::string_view::npos ||
        close_paren < open_paren)
        return EIO;
    ProcessRecord parsed;
    if (!parse_number(text.substr(0, open_paren), parsed.pid)) return EIO;

    // Fields from the state on: state is field 3, starttime field 22.
    std::string_view rest = text.substr(close_paren + 1);
    int field = 2;
    std::size_t position = 0;
    bool have_start = false;
    while (position < rest.size()) {
        while (position < rest.size() && rest[position] == ' ') ++position;
        std::size_t end = rest.find_first_of(" \n", position);
        if (end == std::string_view::npos) end = rest.size();
        if (end == position) break;
        ++field;
        std::string_view value = rest.substr(position, end - position);
        if (field == 3) {
            if (value.size() != 1) return EIO;
            parsed.state = value[0];
        } else if (field == 22) {
            if (!parse_number(value, parsed.start_ticks)) return EIO;
            have_start = true;
            break;
        }
        position = end;
    }
    if (!have_start) return EIO;

    std::uint64_t group = 0;
    const int group_error = read_thread_group(pid, group);
    if (group_error != 0) return group_error;
    if (group != pid) return ESRCH;
    record = parsed;
    return 0;
}

int read_thread_group(std::uint64_t id, std::uint64_t& group) {
    const std::string path = "/proc/" + std::to_string(id) + "/status";
    std::string content;
    // The group is on the fourth line; the lines before it are short.
    const int error = read_proc_text(path.c_str(), 4096, content);
    if (error != 0) return error == ENOENT ? ESRCH : error;
    const std::string_view key = "\nTgid:";
    std::size_t at = content.find(key);
    if (at == std::string::npos) return EIO;
    std::string_view rest = std::string_view(content).substr(at + key.size());
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return EIO;
    rest = rest.substr(start);
    return parse_number(rest.substr(0, rest.find('\n')), group) ? 0 : EIO;
}

std::uint64_t clock_ticks_per_second() {
    long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

int list_process_ids(std::vector<std::uint64_t>& ids) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return errno;
    std::vector<std::uint64_t> listed;
    errno = 0;
    while (const dirent* entry = readdir(proc)) {
        std::uint64_t pid = 0;
        if (parse_number(entry->d_name, pid)) listed.push_back(pid);
        errno = 0;
    }
    const int error = errno;
    closedir(proc);
    if (error != 0) return error;
    ids = std::move(listed);
    return 0;
}

}  // namespace zarnu::host
