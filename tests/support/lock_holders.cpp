/*
 * Forks real child processes that hold a lock or run another program, and keeps in step with them
 * over pipes instead of sleeping. A LockHolder child runs its callable, reports on one pipe and
 * then blocks on a second until release() sends a byte and reaps it. start_exec_program() learns
 * of the exec from a close-on-exec pipe reaching its end, and stop_process() kills and reaps such
 * a child.
 */
#include "lock_holders.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "domain/error.hpp"

namespace zarnu::testing {

namespace {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Collects bytes until the end of the pipe, which comes once every write end is closed. An
// interrupted read is retried; other errors return what has arrived so far.
std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

LockHolder::LockHolder(const std::function<void()>& take) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        std::string outcome;
        try {
            take();
        } catch (const Error& error) {
            outcome = error.code;
        } catch (...) {
            outcome = "?";
        }
        // Success travels as "ok", which outcome() turns back into the empty string.
        write_all(ready[1], outcome.empty() ? "ok" : outcome);
        ::close(ready[1]);
        // A byte, not the end of the pipe, releases: later children inherit
        // the parent's write end and would keep the pipe open.
        char signal = 0;
        while (::read(release[0], &signal, 1) < 0 && errno == EINTR) {
        }
        // Skips the exit handlers and static destructors inherited from the parent; the kernel
        // closes the child's descriptors.
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_pipe_ = release[1];
    ready_pipe_ = ready[0];
}

const std::string& LockHolder::outcome() {
    // The first call blocks until the child has closed its end. The -1 set below makes later calls
    // return the stored result.
    if (ready_pipe_ >= 0) {
        outcome_ = read_all(ready_pipe_);
        ::close(ready_pipe_);
        ready_pipe_ = -1;
        if (outcome_ == "ok") outcome_.clear();
    }
    return outcome_;
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
    // Makes a second call harmless, such as the destructor's after an explicit release().
    if (pid_ < 0) return;
    if (ready_pipe_ >= 0) ::close(ready_pipe_);
    ready_pipe_ = -1;
    write_all(release_pipe_, "r");
    ::close(release_pipe_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::function<void()> take_file_lock(const std::filesystem::path& path, LockMode mode, bool wait) {
    return [=] {
        // Outlives the returned function, so the lock stays held while the child waits for its
        // release byte.
        static std::optional<FileLock> held;
        held.emplace(path, wait, mode);
    };
}

pid_t start_exec_sleeper(const std::filesystem::path& image) { return start_exec_program(image, {"sleep", "300"}); }

pid_t start_exec_program(const std::filesystem::path& image, const std::vector<std::string>& arguments,
                         const std::filesystem::path& directory) {
    int exec_seen[2];
    // Made without O_CLOEXEC, unlike exec_seen: the write end has to survive the exec, or the
    // program's input would end.
    int endless[2];
    if (::pipe2(exec_seen, O_CLOEXEC) != 0 || ::pipe(endless) != 0) throw std::runtime_error("pipe");
    // Built before the fork, so that the child allocates nothing before its exec. The pointers
    // borrow the strings in `arguments`, and execv needs the closing null.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(exec_seen[0]);
        // The child holds the write end itself, so its input never ends.
        if (::dup2(endless[0], STDIN_FILENO) < 0) _exit(126);
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) _exit(125);
        ::execv(image.c_str(), argv.data());
        // A failed exec also closes exec_seen, so the parent still gets a pid; the failure shows
        // only in the exit status.
        _exit(127);
    }
    ::close(endless[0]);
    ::close(endless[1]);
    ::close(exec_seen[1]);
    // The write end closes at the exec, which ends this read.
    read_all(exec_seen[0]);
    ::close(exec_seen[0]);
    return pid;
}

void stop_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string exclusive_lock_probe(const std::filesystem::path& lock) {
    try {
        // Does not wait for the lock, and gives it up again on return.
        FileLock held(lock, false, LockMode::exclusive);
        return "";
    } catch (const Error& error) {
        return error.code;
    }
}

}  // namespace zarnu::testing
