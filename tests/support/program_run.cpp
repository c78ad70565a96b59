/*
 * Starts a program in its own process group, sends its output to files and collects its exit
 * status. status_ carries the life cycle: while it is empty the child is unreaped and pid_ may be
 * signalled, and once set neither poll, wait nor the destructor touches the pid again. wait is a
 * loop over poll with a deadline. dynamic_entries shows the usual order: start, wait, then read
 * the output.
 */
#include "program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

namespace {

// The result points into texts, which must outlive it unchanged. An empty list gives just the
// closing null, an empty environment.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const fs::path& folder)
    : output_(folder / "stdout"), errors_(folder / "stderr") {
    std::vector<std::string> argument_texts{program};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_texts = environment;
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment_texts);
    // Close-on-exec keeps these descriptors out of the child; the copies made on 1 and 2 stay
    // open. Truncation means a second run in the same folder replaces the first one's output.
    const int output = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errors = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0 || errors < 0) throw std::runtime_error("cannot create output files in " + folder.string());
    // A spawn, not a fork: copying the page tables of a large sanitized test
    // process costs more than the program it starts, in loops that start
    // hundreds. The child leads a group of its own from its first instruction.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, errors, 2);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes its group id, which is what lets kill(-pid_) reach
    // its descendants.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The error comes back as the return value, and the program is not looked up in PATH.
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(output);
    close(errors);
    if (failed != 0) {
        // As a forked child whose exec failed would have ended.
        pid_ = -1;
        // Without a status the destructor would go on to kill(-pid_), which for -1 addresses
        // process 1.
        status_ = 126;
    }
}

ProgramRun::~ProgramRun() {
    // Only while the leader is unreaped is the group surely still ours.
    if (status_) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

std::optional<int> ProgramRun::poll() {
    if (status_) return status_;
    int status = 0;
    // Zero means still running; an error also reads as no status yet.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

int ProgramRun::wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            // Recorded so that a later poll repeats -1 and the destructor does not signal a reaped
            // pid.
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *status_;
}

std::string ProgramRun::standard_output() const { return read_text(output_); }
std::string ProgramRun::standard_error() const { return read_text(errors_); }

std::map<std::string, std::vector<std::string>> dynamic_entries(const fs::path& file, const fs::path& folder) {
    // The C locale keeps readelf's wording and layout untranslated for the pattern below.
    ProgramRun readelf("/usr/bin/readelf", {"-d", file.string()}, {"LC_ALL=C"}, folder);
    if (readelf.wait() != 0) throw std::runtime_error("readelf -d " + file.string() + ": " + readelf.standard_error());
    std::map<std::string, std::vector<std::string>> entries;
    // A line such as "(NEEDED) Shared library: [libc.so.6]" gives NEEDED and libc.so.6. Other tags
    // are passed over, and a tag that does not occur has no key.
    static const std::regex entry(R"(\((NEEDED|RPATH|RUNPATH)\)\s+[^\[]*\[(.*)\]$)");
    std::istringstream lines(readelf.standard_output());
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) entries[match[1]].push_back(match[2]);
    }
    return entries;
}

}  // namespace zarnu::testing
