/*
 * Starts threads unless a process-wide switch refuses them.
 */
#include "host/thread_start.hpp"

#include <atomic>
#include <system_error>

namespace zarnu::host {

namespace {

// Atomic, so it can be switched while other threads are starting threads.
std::atomic<bool> refuse_threads{false};

}  // namespace

std::thread start_thread(std::function<void()> body) {
    // Throws before any thread exists, so the body never runs.
    if (refuse_threads.load())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    return std::thread(std::move(body));
}

void fail_thread_starts_for_testing(bool fail) { refuse_threads.store(fail); }

}  // namespace zarnu::host
