#pragma once

// Finishing work that waits on the device (flushing a written file, reading
// it back), run on a few threads so that the waits overlap, while its results
// are still taken strictly in the order the work was queued.
//
// A full flush takes about as long for a 2 KiB file as for a 2 MiB one, so a
// tree of many small files spends most of its time waiting for flushes done
// one after another; overlapping them lets the device take them together.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zarnu {

class FinishingQueue {
public:
    using Job = std::function<void()>;

    // At most `capacity` jobs are queued or running at once. When no thread
    // can be started, jobs run on the caller's thread as they are queued.
    FinishingQueue(std::size_t threads, std::size_t capacity);
    // Waits for every queued job; their failures are dropped.
    ~FinishingQueue();
    FinishingQueue(const FinishingQueue&) = delete;
    FinishingQueue& operator=(const FinishingQueue&) = delete;

    // Queues a job, waiting while `capacity` jobs are unfinished. Throws the
    // earliest failure among the jobs queued before it.
    void push(Job job);

    // How many jobs, counted from the first ever queued, have ended without a
    // failure before them. Throws the failure of the earliest job that failed
    // once every job before it has ended. Does not wait.
    std::uint64_t settled();

    // Waits until every queued job has ended, then answers as settled(). A
    // caller that is failing itself drains first: a failure of work queued
    // before its own is the one to report.
    std::uint64_t drain();

private:
    struct Slot {
        Job job;
        bool ended = false;
        std::exception_ptr failure;
    };

    void work();
    // Under the lock: advances the settled count over ended jobs and throws
    // when it reaches a failed one.
    std::uint64_t settle(std::unique_lock<std::mutex>& lock);
    void wait_for_all(std::unique_lock<std::mutex>& lock);

    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable job_ready_;
    std::condition_variable job_ended_;
    // Slots from the first unsettled job on; slot i is job settled_ + i.
    std::deque<Slot> slots_;
    std::uint64_t settled_ = 0;
    std::uint64_t next_ = 0;  // first job no thread has taken yet
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zarnu
