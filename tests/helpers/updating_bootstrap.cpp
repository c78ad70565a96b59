// A bootstrap of the platform's start order, for the self-update tests: it
// reads its own image path once, applies a pending bootstrap update (or, as a
// start check, ends there with status 0), then takes the lifetime lock as an
// installed bootstrap does. Prints "started" and exits 0; a failure prints the
// error's code and sentence and exits 1.
//
// For the tests that interrupt an update during its start check: run as a
// start check from an image whose path holds ZARNU_TEST_CHECK_PAUSE, it first
// appends a line to the file ZARNU_TEST_CHECK_ANNOUNCE and lingers, so that
// the test can interrupt the applying parent while the check runs: for five
// seconds, or, with ZARNU_TEST_CHECK_HOLD naming a file, until that file
// exists (ten minutes at most).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/self_update/bootstrap_update.hpp"
#include "app/self_update/bootstrap_lifetime.hpp"
#include "domain/error.hpp"
#include "platform/processes/process_image.hpp"

#ifdef ZARNU_TEST_NEEDS_LIBRARY
// Built so as the newer release of the update tests: it cannot start without
// the library its update ships in lib/.
extern "C" int zarnu_update_probe_library();
#endif

namespace {

void pause_if_asked(const std::filesystem::path& image) {
    const char* check = std::getenv("ZARNU_BOOTSTRAP_START_CHECK");
    const char* where = std::getenv("ZARNU_TEST_CHECK_PAUSE");
    const char* announce = std::getenv("ZARNU_TEST_CHECK_ANNOUNCE");
    if (!check || !*check || !where || !*where || !announce) return;
    if (image.string().find(where) == std::string::npos) return;
    std::ofstream(announce, std::ios::app) << "check " << image.string() << "\n";
    const char* hold = std::getenv("ZARNU_TEST_CHECK_HOLD");
    if (!hold || !*hold) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!std::filesystem::exists(hold) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main() {
#ifdef ZARNU_TEST_NEEDS_LIBRARY
    if (zarnu_update_probe_library() != 0) return 2;
#endif
    try {
        // After a committed swap the running image's name no longer reads back.
        const std::filesystem::path image = zarnu::current_executable_path();
        pause_if_asked(image);
        zarnu::apply_pending_bootstrap_update(image);
        const std::unique_ptr<zarnu::NativeFileLock> lifetime = zarnu::bootstrap_lifetime(image);
        std::puts("started");
        return 0;
    } catch (const zarnu::Error& error) {
        std::fprintf(stderr, "%s: %s\n", error.code.c_str(), error.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return 1;
}
