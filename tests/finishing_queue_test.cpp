#include "platform/storage/finishing_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "domain/error.hpp"
#include "host/thread_start.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

// A gate that jobs wait at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Waits up to ten seconds for a condition that other threads make true.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(FinishingQueue, JobsSettleInTheOrderTheyWereQueued) {
    FinishingQueue queue(4, 8);
    Gate first_may_end;
    std::atomic<int> later_ended{0};
    queue.push([&] { first_may_end.wait(); });
    for (int i = 0; i < 3; ++i) queue.push([&] { ++later_ended; });

    // The later jobs end while the first still runs; none of them counts.
    ASSERT_TRUE(eventually([&] { return later_ended.load() == 3; }));
    EXPECT_EQ(queue.settled(), 0u);
    first_may_end.open();
    EXPECT_EQ(queue.drain(), 4u);
    EXPECT_EQ(queue.settled(), 4u);
}

TEST(FinishingQueue, TheEarliestFailureIsReportedEvenWhenALaterOneCameFirst) {
    FinishingQueue queue(4, 8);
    Gate first_may_fail;
    std::atomic<bool> later_failed{false};
    queue.push([&] {
        first_may_fail.wait();
        throw Error("file_sync", "first");
    });
    queue.push([&] {
        later_failed = true;
        throw Error("content_mismatch", "second");
    });
    ASSERT_TRUE(eventually([&] { return later_failed.load(); }));
    // Job 0 has not ended: nothing is known yet, so nothing is thrown.
    EXPECT_EQ(queue.settled(), 0u);
    first_may_fail.open();

    EXPECT_ZARNU_ERROR(queue.drain(), "file_sync", "first");
    // It stays the answer, and no more work is taken.
    EXPECT_ZARNU_ERROR(queue.settled(), "file_sync", "first");
    bool ran = false;
    EXPECT_ZARNU_ERROR(queue.push([&] { ran = true; }), "file_sync", "first");
    EXPECT_ZARNU_ERROR(queue.drain(), "file_sync", "first");
    EXPECT_FALSE(ran);
}

TEST(FinishingQueue, AtMostCapacityJobsAreUnfinishedAtOnce) {
    constexpr int capacity = 3;
    FinishingQueue queue(8, capacity);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    Gate start_together;
    std::atomic<int> arrived{0};
    for (int i = 0; i < 40; ++i) {
        queue.push([&, i] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // The first jobs meet, so that running them side by side is shown.
            if (i < capacity && ++arrived == capacity) start_together.open();
            if (i < capacity) start_together.wait();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --running;
        });
    }
    EXPECT_EQ(queue.drain(), 40u);
    EXPECT_EQ(most.load(), capacity);
}

TEST(FinishingQueue, WithoutThreadsJobsRunOnTheCallersThreadAsTheyAreQueued) {
    host::fail_thread_starts_for_testing(true);
    FinishingQueue queue(4, 8);
    host::fail_thread_starts_for_testing(false);

    std::vector<std::thread::id> ran_on;
    queue.push([&] { ran_on.push_back(std::this_thread::get_id()); });
    EXPECT_EQ(ran_on, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(queue.settled(), 1u);
    // A failure surfaces from the push that ran it.
    EXPECT_ZARNU_ERROR(queue.push([] { throw Error("file_sync", "inline"); }), "file_sync", "inline");
    EXPECT_EQ(ran_on.size(), 1u);
}

TEST(FinishingQueue, DestructionWaitsForQueuedJobs) {
    std::atomic<int> ended{0};
    {
        FinishingQueue queue(2, 16);
        for (int i = 0; i < 10; ++i) {
            queue.push([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++ended;
            });
        }
        queue.push([] { throw std::runtime_error("dropped at destruction"); });
    }
    EXPECT_EQ(ended.load(), 10);
}

}  // namespace
}  // namespace zarnu
