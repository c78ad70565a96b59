/*
 * Runs the benchmarked work in other processes and measures wall time, exit status and peak
 * resident size for each. Command lines travel over a pipe to a helper process forked during
 * static initialization, which spawns the tool, reaps it and pipes back a Reply. Function bodies
 * run instead in a direct fork of this process, reaped by wait_for. Both routes take the peak from
 * wait4. The helper serves one request at a time and nothing here locks, so calls must not
 * overlap.
 */
#include "bench_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace zarnu::bench {

namespace {

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137, the shell's convention.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

struct Waited {
    int status = 0;
    struct rusage usage {};
};

Waited wait_child(pid_t pid) {
    Waited waited;
    // A signal can interrupt wait4, so it is repeated until the child is reaped. The pid must be a
    // child of the calling process that nothing else has waited for.
    while (::wait4(pid, &waited.status, 0, &waited.usage) < 0) {
    }
    return waited;
}

// Standard tools are started by a small process forked before main, while this
// process is still small. A program exec'd by a child of this process would
// count the resident pages the child shared with us at exec into wait4's
// peak, and a benchmark that has held a large buffer would report it as the
// tool's size. The starter's own few MiB are the floor of every tool's figure.
class Spawner {
public:
    Spawner() {
        int requests[2];
        int replies[2];
        // A failure leaves pid_ at -1 and shows up only in run(), because an exception during
        // static initialization would terminate the program. Close-on-exec keeps the pipes out of
        // the tools.
        if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // The helper must drop its copy of the request pipe's write end, or it would never see end
        // of file and the destructor would wait forever.
        if (pid_ == 0) {
            ::close(requests[1]);
            ::close(replies[0]);
            serve(requests[0], replies[1]);
        }
        ::close(requests[0]);
        ::close(replies[1]);
        if (pid_ < 0) {
            ::close(requests[1]);
            ::close(replies[0]);
            return;
        }
        requests_ = requests[1];
        replies_ = replies[0];
    }

    ~Spawner() {
        // Closing the request pipe is what makes the helper exit, so it has to come before
        // waitpid.
        if (pid_ <= 0) return;
        ::close(requests_);
        ::close(replies_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    // A request is three 8-byte numbers, then a length and the bytes for each word: {"ls", "-l"}
    // takes 24 + 2 * (8 + 2) = 44 bytes. serve() reads the same order, so both must change
    // together.
    Finished run(const std::vector<std::string>& line, bool quiet_output, bool quiet_errors) {
        if (pid_ <= 0) throw std::runtime_error("the process that starts the tools is missing");
        std::string request;
        put(request, quiet_output ? 1 : 0);
        put(request, quiet_errors ? 1 : 0);
        put(request, line.size());
        for (const std::string& word : line) {
            put(request, word.size());
            request += word;
        }
        write_all(requests_, request.data(), request.size());
        Reply reply{};
        if (!read_all(replies_, &reply, sizeof reply)) throw std::runtime_error("the process that starts the tools ended");
        if (reply.started == 0) throw std::runtime_error("cannot start " + line.at(0));
        return {exit_status(reply.status), reply.peak_rss_kib};
    }

private:
    // Crosses the pipe as raw bytes, which works because both ends are forks of one program and
    // share its layout.
    struct Reply {
        int started;
        int status;
        std::uint64_t peak_rss_kib;
    };

    static void put(std::string& out, std::uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

    // A pipe may accept only part of a large request, so the rest is sent in further rounds.
    static void write_all(int fd, const void* data, std::size_t size) {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = ::write(fd, bytes, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) throw std::runtime_error("cannot reach the process that starts the tools");
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
    }

    // Answers false on end of file or an error, even when part of the value has arrived.
    static bool read_all(int fd, void* data, std::size_t size) {
        char* bytes = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t got = ::read(fd, bytes, size);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    static bool read_number(int fd, std::uint64_t& value) { return read_all(fd, &value, sizeof value); }

    // The server loop; never returns.
    [[noreturn]] static void serve(int requests, int replies) {
        while (true) {
            std::uint64_t quiet_output = 0;
            std::uint64_t quiet_errors = 0;
            std::uint64_t count = 0;
            if (!read_number(requests, quiet_output) || !read_number(requests, quiet_errors) ||
                !read_number(requests, count)) {
                ::_exit(0);
            }
            std::vector<std::string> line(count);
            for (std::string& word : line) {
                std::uint64_t size = 0;
                if (!read_number(requests, size)) ::_exit(0);
                word.resize(size);
                if (size > 0 && !read_all(requests, word.data(), size)) ::_exit(0);
            }
            // Stays all zero when the tool could not be started; run() turns started == 0 into an
            // exception.
            Reply reply{};
            const pid_t pid = start(line, quiet_output != 0, quiet_errors != 0);
            if (pid > 0) {
                const Waited waited = wait_child(pid);
                // Linux gives ru_maxrss in KiB, so no conversion is needed.
                reply = {1, waited.status, static_cast<std::uint64_t>(waited.usage.ru_maxrss)};
            }
            try {
                write_all(replies, &reply, sizeof reply);
            } catch (const std::exception&) {
                ::_exit(0);
            }
        }
    }

    // argv points into the strings of `line`, which must stay unchanged until posix_spawnp
    // returns.
    static pid_t start(std::vector<std::string>& line, bool quiet_output, bool quiet_errors) {
        if (line.empty()) return -1;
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
        // posix_spawnp returns an error number instead of setting errno; zero means the tool was
        // started.
        return failed == 0 ? pid : -1;
    }

    pid_t pid_ = -1;
    int requests_ = -1;
    int replies_ = -1;
};

// Made while static objects are made, before main and any benchmark allocates.
Spawner spawner;

// The time includes the round trip to the helper and the spawn as well as the tool's own run.
Run run_timed(const std::vector<std::string>& line, bool quiet_errors, const std::string& what) {
    const auto start = Clock::now();
    const Finished finished = spawner.run(line, true, quiet_errors);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (finished.status != 0) throw std::runtime_error(what + " failed");
    return {seconds, finished.peak_rss_kib};
}

}  // namespace

std::uint64_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon stops a name from matching a longer one that begins with it. For "VmRSS" the
        // number is parsed from position 6; stoull skips the blanks and stops before "kB".
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear) throw std::runtime_error("cannot reset the peak resident size");
}

// `start` is taken before the fork, so the seconds cover creating the child too.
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
            // The child leaves through _exit on both paths, so the static destructors it
            // inherited, the helper's among them, do not run in it.
            body();
            ::_exit(0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            ::_exit(1);
        }
    }
    return wait_for(pid, start, what);
}

Run command(std::vector<std::string> line) { return run_timed(line, false, line.at(0)); }

Run shell(const std::string& line) { return run_timed({"/bin/sh", "-c", line}, false, line); }

Finished spawn_and_wait(std::vector<std::string> line, bool quiet_output, bool quiet_errors) {
    return spawner.run(line, quiet_output, quiet_errors);
}

// Runs of 2 s and 3 s add up to 5 s, while peaks of 100 and 80 KiB stay at 100.
void Sides::add(const Run& ours_run, const Run& theirs_run) {
    ours.seconds += ours_run.seconds;
    theirs.seconds += theirs_run.seconds;
    ours.peak_rss_kib = std::max(ours.peak_rss_kib, ours_run.peak_rss_kib);
    theirs.peak_rss_kib = std::max(theirs.peak_rss_kib, theirs_run.peak_rss_kib);
}

// Three iterations of 256 MiB in 6 s altogether give 128 MiB/s. At least one add() must come
// first, since the summed seconds are the divisor.
void Sides::report(benchmark::State& state, double mib_per_iteration, const std::string& tool) const {
    const double mib = mib_per_iteration * static_cast<double>(state.iterations());
    state.counters["zarnu_MiB_s"] = mib / ours.seconds;
    state.counters[tool + "_MiB_s"] = mib / theirs.seconds;
    state.counters["zarnu_peak_rss_MiB"] = static_cast<double>(ours.peak_rss_kib) / 1024.0;
    state.counters[tool + "_peak_rss_MiB"] = static_cast<double>(theirs.peak_rss_kib) / 1024.0;
}

}  // namespace zarnu::bench
