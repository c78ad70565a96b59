#include "platform/storage/finishing_queue.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "host/thread_start.hpp"

namespace zarnu {

FinishingQueue::FinishingQueue(std::size_t threads, std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
    // Reserved first, so that a started thread is always kept and joined.
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            threads_.push_back(host::start_thread([this] { work(); }));
        } catch (const std::system_error&) {
            // Fewer threads only means less overlap; none means the caller's own.
            break;
        }
    }
}

FinishingQueue::~FinishingQueue() {
    {
        std::unique_lock lock(mutex_);
        wait_for_all(lock);
        stopping_ = true;
    }
    job_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void FinishingQueue::push(Job job) {
    std::unique_lock lock(mutex_);
    while (true) {
        settle(lock);
        if (slots_.size() < capacity_) break;
        job_ended_.wait(lock);
    }
    slots_.push_back(Slot{std::move(job)});
    if (!threads_.empty()) {
        job_ready_.notify_one();
        return;
    }
    // No other thread touches the slots, so the slot stays put while unlocked.
    Slot& slot = slots_.back();
    ++next_;
    Job taken = std::move(slot.job);
    lock.unlock();
    std::exception_ptr failure;
    try {
        taken();
    } catch (...) {
        failure = std::current_exception();
    }
    taken = nullptr;
    lock.lock();
    slot.failure = failure;
    slot.ended = true;
    settle(lock);
}

std::uint64_t FinishingQueue::settled() {
    std::unique_lock lock(mutex_);
    return settle(lock);
}

std::uint64_t FinishingQueue::drain() {
    std::unique_lock lock(mutex_);
    wait_for_all(lock);
    return settle(lock);
}

std::uint64_t FinishingQueue::settle(std::unique_lock<std::mutex>&) {
    while (!slots_.empty() && slots_.front().ended) {
        // The failed slot stays first, so every later call throws it again.
        if (slots_.front().failure) std::rethrow_exception(slots_.front().failure);
        slots_.pop_front();
        ++settled_;
    }
    return settled_;
}

void FinishingQueue::wait_for_all(std::unique_lock<std::mutex>& lock) {
    job_ended_.wait(lock, [this] {
        return std::all_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.ended; });
    });
}

void FinishingQueue::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        job_ready_.wait(lock, [this] { return stopping_ || next_ < settled_ + slots_.size(); });
        if (next_ == settled_ + slots_.size()) return;
        const std::uint64_t index = next_++;
        Job job = std::move(slots_[index - settled_].job);
        lock.unlock();
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        // What the job holds (an open file, say) is released before the job
        // counts as ended, so nobody waiting for it sees it still held.
        job = nullptr;
        lock.lock();
        // Unended slots are never removed, so the index still finds this one.
        Slot& slot = slots_[index - settled_];
        slot.ended = true;
        slot.failure = failure;
        job_ended_.notify_all();
    }
}

}  // namespace zarnu
