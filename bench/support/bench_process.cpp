#include "bench_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace zarnu::bench {

namespace {

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

struct Waited {
    int status = 0;
    struct rusage usage {};
};

Waited wait_child(pid_t pid) {
    Waited waited;
    while (::wait4(pid, &waited.status, 0, &waited.usage) < 0) {
    }
    return waited;
}

pid_t spawn(std::vector<std::string>& line, bool quiet_output, bool quiet_errors) {
    std::vector<char*> argv;
    for (std::string& argument : line) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet_output) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet_errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + line[0]);
    return pid;
}

}  // namespace

std::uint64_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear) throw std::runtime_error("cannot reset the peak resident size");
}

Run wait_for(pid_t pid, Clock::time_point start, const std::string& what) {
    const Waited waited = wait_child(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (exit_status(waited.status) != 0) throw std::runtime_error(what + " failed");
    return {seconds, static_cast<std::uint64_t>(waited.usage.ru_maxrss)};
}

Run in_child(const std::function<void()>& body, const std::string& what) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        try {
            body();
            ::_exit(0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            ::_exit(1);
        }
    }
    return wait_for(pid, start, what);
}

Run command(std::vector<std::string> line) {
    const auto start = Clock::now();
    const pid_t pid = spawn(line, true, false);
    return wait_for(pid, start, line[0]);
}

Run shell(const std::string& line) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, 1);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return wait_for(pid, start, line);
}

Finished spawn_and_wait(std::vector<std::string> line, bool quiet_output, bool quiet_errors) {
    const pid_t pid = spawn(line, quiet_output, quiet_errors);
    const Waited waited = wait_child(pid);
    return {exit_status(waited.status), static_cast<std::uint64_t>(waited.usage.ru_maxrss)};
}

void Sides::add(const Run& ours_run, const Run& theirs_run) {
    ours.seconds += ours_run.seconds;
    theirs.seconds += theirs_run.seconds;
    ours.peak_rss_kib = std::max(ours.peak_rss_kib, ours_run.peak_rss_kib);
    theirs.peak_rss_kib = std::max(theirs.peak_rss_kib, theirs_run.peak_rss_kib);
}

void Sides::report(benchmark::State& state, double mib_per_iteration, const std::string& tool) const {
    const double mib = mib_per_iteration * static_cast<double>(state.iterations());
    state.counters["zarnu_MiB_s"] = mib / ours.seconds;
    state.counters[tool + "_MiB_s"] = mib / theirs.seconds;
    state.counters["zarnu_peak_rss_MiB"] = static_cast<double>(ours.peak_rss_kib) / 1024.0;
    state.counters[tool + "_peak_rss_MiB"] = static_cast<double>(theirs.peak_rss_kib) / 1024.0;
}

}  // namespace zarnu::bench
