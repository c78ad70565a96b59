#include "host/directory_opener.hpp"

#include <unistd.h>

#include <mutex>

namespace zarnu::host {

namespace {

std::mutex test_opener_mutex;
std::optional<std::string> test_opener;

}  // namespace

std::optional<std::string> directory_opener() {
    {
        std::lock_guard lock(test_opener_mutex);
        if (test_opener) return test_opener;
    }
    // Fixed system folders only: a PATH search could start whatever a
    // user-writable folder early in PATH holds.
    for (const char* candidate : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
        if (access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

void set_directory_opener_for_testing(std::optional<std::string> program) {
    std::lock_guard lock(test_opener_mutex);
    test_opener = std::move(program);
}

}  // namespace zarnu::host
