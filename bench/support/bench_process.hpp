#pragma once

// Each side of a benchmark runs in a process of its own, so that wait4's peak
// resident size speaks of that side alone and the two compare like with like.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/types.h>

namespace zarnu::bench {

using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    std::uint64_t peak_rss_kib = 0;
};

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB.
std::uint64_t status_kib(const std::string& field);

// Makes the current resident size this process's peak again (Linux: "5"
// written to /proc/self/clear_refs), so that the next peak, and wait4's
// figure for a forked child, speaks of what follows alone.
void reset_peak_rss();

// Waits for the child; throws "<what> failed" unless it exited with 0.
Run wait_for(pid_t pid, Clock::time_point start, const std::string& what);

// Runs `body` in a forked child; the child's exit tells success.
Run in_child(const std::function<void()>& body, const std::string& what);

// Runs a program found on PATH with its output discarded; throws unless it
// exits with 0. Programs are started by a small process of their own, so
// their peak is theirs and not this process's.
Run command(std::vector<std::string> line);

// One shell line (a pipe at most), timed as a whole, with its output
// discarded; its peak is the largest of the shell and its commands.
Run shell(const std::string& line);

struct Finished {
    int status = 0;  // the exit code, or 128 and the signal
    std::uint64_t peak_rss_kib = 0;
};

// Starts a program and waits for it without judging its exit; the quiet
// streams go to /dev/null.
Finished spawn_and_wait(std::vector<std::string> line, bool quiet_output, bool quiet_errors);

// Both sides of every iteration, added up: times summed, peaks the largest.
struct Sides {
    Run ours;
    Run theirs;

    void add(const Run& ours_run, const Run& theirs_run);
    // Throughput and peak of each side; `tool` names the other side's counters.
    void report(benchmark::State& state, double mib_per_iteration, const std::string& tool) const;
};

}  // namespace zarnu::bench
