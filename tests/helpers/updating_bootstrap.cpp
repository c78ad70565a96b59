// A bootstrap of the platform's start order, for the self-update tests: it
// reads its own image path once, applies a pending bootstrap update (or, as a
// start check, ends there with status 0), then takes the lifetime lock as an
// installed bootstrap does. Prints "started" and exits 0; a failure prints the
// error's code and sentence and exits 1.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "app/bootstrap_update.hpp"
#include "domain/error.hpp"
#include "platform/process_image.hpp"

int main() {
    try {
        // After a committed swap the running image's name no longer reads back.
        const std::filesystem::path image = zarnu::current_executable_path();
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
