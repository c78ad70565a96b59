/*
 * Helpers for tests that start processes or look at them, resting mostly on Linux's /proc. Some
 * inspect a process from outside (its image, caught signals, open descriptors), some wait for a
 * file or a child, and read_report parses the text a helper program left behind. ScopedVariable
 * changes this process's own environment, which run_program then hands on to the program it
 * starts.
 */
#include "processes.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

int open_descriptor_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    // The iterator's own descriptor was open while it counted.
    return count - 1;
}

// The image is compared first because a child that has not yet reached its exec still shows its
// parent's program, and perhaps its parent's handlers. The kernel gives a resolved path, so the
// expected one is resolved too.
bool runs_catching(pid_t pid, const fs::path& program, int signal) {
    const fs::path process = "/proc/" + std::to_string(pid);
    std::error_code gone;
    if (fs::read_symlink(process / "exe", gone) != fs::weakly_canonical(program) || gone) return false;
    std::ifstream status(process / "status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        // Signal n is bit n - 1 of the hexadecimal mask: for SIGTERM, 15, bit 14 or 0x4000.
        return ((caught >> (signal - 1)) & 1) != 0;
    }
    return false;
}

ScopedVariable::ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied into a string before the change, since setenv or unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* previous = getenv(name_.c_str())) previous_ = previous;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedVariable::~ScopedVariable() {
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// The first line of that name wins. Arguments and environment entries are kept apart and are not
// found here.
std::string ProcessReport::value(const std::string& name) const {
    for (const auto& [key, text] : lines)
        if (key == name) return text;
    throw std::runtime_error("report has no line " + name);
}

ProcessReport read_report(const fs::path& file) {
    ProcessReport report;
    std::istringstream in(read_text(file));
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first equals sign keeps later ones in the text: "env=PATH=/bin" yields
        // the entry "PATH=/bin". An empty line counts as malformed.
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) throw std::runtime_error("malformed report line " + line);
        std::string key = line.substr(0, equals);
        std::string text = line.substr(equals + 1);
        if (key == "arg")
            report.arguments.push_back(text);
        else if (key == "env")
            report.environment.push_back(text);
        else
            report.lines.emplace_back(key, text);
    }
    return report;
}

// Existence says nothing about the content being complete.
void wait_for_file(const fs::path& path) {
    while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void wait_until_ended(std::uint64_t pid) {
    siginfo_t info{};
    // WNOWAIT keeps the child waitable, so its owner can still collect the status. An interrupted
    // call is repeated; another error, such as no such child, ends the wait.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

int run_program(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> vector;
    // Pointers are taken once texts has its final size, because growth would move the strings.
    for (auto& text : texts) vector.push_back(text.data());
    vector.push_back(nullptr);
    // Spawned rather than forked, as ProgramRun is, for the same reason.
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, vector.data(), environ) != 0) return 126;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A program killed by signal 9 gives 137; one that could not be spawned gave 126 above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::uint64_t> processes_running_within(const fs::path& folder) {
    std::error_code error;
    // The trailing slash keeps a sibling out: /opt/app2 does not start with /opt/app/. On failure
    // root would be just "/", hence the check before the scan.
    const std::string root = fs::canonical(folder, error).string() + "/";
    std::vector<std::uint64_t> found;
    if (error) return found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Processes that have ended or whose image may not be read are skipped.
        const fs::path image = fs::read_symlink(entry.path() / "exe", error);
        if (error || !image.string().starts_with(root)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program name in parentheses may itself hold spaces and parentheses, so the last one
        // is sought; the state letter stands two characters after it.
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'Z') continue;
        found.push_back(std::stoull(name));
    }
    return found;
}

}  // namespace zarnu::testing
