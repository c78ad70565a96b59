#pragma once

#include <functional>
#include <thread>

namespace zarnu::host {

// Starts a thread as std::thread does, throwing std::system_error when the
// system cannot create one. A seam so tests can make creation fail.
std::thread start_thread(std::function<void()> body);

// While set, start_thread fails as it does when the system refuses a thread.
void fail_thread_starts_for_testing(bool fail);

}  // namespace zarnu::host
