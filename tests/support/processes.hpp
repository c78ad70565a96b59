#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarnu::testing {

// The number of descriptors this process has open.
int open_descriptor_count();

// Sets (or with an empty optional unsets) one variable for a scope and puts
// the previous state back afterwards.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string> value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// What the report_process helper wrote: its arguments and environment in
// order, and the single-valued lines by name.
struct ProcessReport {
    std::string value(const std::string& name) const;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<std::pair<std::string, std::string>> lines;
};
ProcessReport read_report(const std::filesystem::path& file);

// Waits (without a time limit: the test's own timeout bounds it) until `path` exists.
void wait_for_file(const std::filesystem::path& path);

// Whether process `pid` runs `program` and has a handler of its own installed
// for `signal` (what /proc/PID/status lists as caught): a program that sets
// its handler up at start has got that far. False once it has ended.
bool runs_catching(pid_t pid, const std::filesystem::path& program, int signal);

// Blocks until this process's child `pid` has ended, leaving it unreaped.
void wait_until_ended(std::uint64_t pid);

// Runs a program with fork and execv and returns its exit status, or 128 +
// signal number.
int run_program(const std::string& program, const std::vector<std::string>& arguments);

// The processes, other than zombies, whose image lies below `folder` (as the
// kernel names it, so the folder is resolved first): what a repair counts as
// something of the installation still running.
std::vector<std::uint64_t> processes_running_within(const std::filesystem::path& folder);

}  // namespace zarnu::testing
