#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarnu::testing {

// A program started for a test as the leader of a process group of its own,
// with exactly the given environment ("KEY=VALUE" entries) and its standard
// output and error written to files in `folder`.
class ProgramRun {
public:
    ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::filesystem::path& folder);
    // Kills the process group when the program still runs.
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal) once the program ended; empty while it runs.
    std::optional<int> poll();
    // Waits for the end. A program still running after `limit` is taken for
    // hung: its group is killed and the answer is -1, so a fault never stalls
    // the test run.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60));

    std::string standard_output() const;
    std::string standard_error() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_;
    std::filesystem::path errors_;
};

// The entries of an ELF file's dynamic section by tag (NEEDED, RPATH,
// RUNPATH), as readelf shows them; readelf runs with its output in `folder`.
std::map<std::string, std::vector<std::string>> dynamic_entries(const std::filesystem::path& file,
                                                                const std::filesystem::path& folder);

}  // namespace zarnu::testing
