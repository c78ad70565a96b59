#pragma once

// Locks held by other, real processes for tests of the lock kinds.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/file_lock.hpp"

namespace zarnu::testing {

// A forked child that runs `take` (which takes a lock and keeps it in a
// static or on the heap) and then holds what it took until released.
class LockHolder {
public:
    explicit LockHolder(const std::function<void()>& take);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // "" when `take` succeeded, else the code of the Error it threw ("?" for
    // anything else). Waits until `take` has returned.
    const std::string& outcome();
    // Lets the child end, which drops what it holds, and waits for it.
    void release();

private:
    pid_t pid_ = -1;
    int release_pipe_ = -1;
    int ready_pipe_ = -1;
    std::string outcome_;
};

// What a LockHolder runs to take a FileLock on `path` and keep it; with `wait`
// the child waits for the lock instead of reporting "busy".
std::function<void()> take_file_lock(const std::filesystem::path& path, LockMode mode, bool wait = false);

// Forks a child that replaces itself with a long sleep, run from `image` (a
// copy of /bin/sleep placed elsewhere stands for a program started from
// there); returns once the exec has happened (the child's close-on-exec
// descriptors are gone by then).
pid_t start_exec_sleeper(const std::filesystem::path& image = "/bin/sleep");
// The same for any program: `image` run with `arguments` (the program's name
// first) in `directory` (empty: the test's own), with an input that never
// ends, so that a script reading it waits until the process is stopped.
pid_t start_exec_program(const std::filesystem::path& image, const std::vector<std::string>& arguments,
                         const std::filesystem::path& directory = {});
void stop_process(pid_t pid);

// "" when this process can take the lock on `lock` exclusively at once, else
// the code of the refusal ("busy" while another process holds it).
std::string exclusive_lock_probe(const std::filesystem::path& lock);

}  // namespace zarnu::testing
