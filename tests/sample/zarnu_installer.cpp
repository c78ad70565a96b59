// The sample run's installer: the platform's installer program in small. It
// carries the seal of the initial package the build made
// (ZARNU_INITIAL_PACKAGE_SHA256, from initial_package_seal.h) and trusts the
// package folder it is given only through it. It installs where the core
// proposes for the package's brand, creating the launcher's shortcut, and
// prints its progress, the result and the folder's status.
//
// Usage: zarnu-installer PACKAGE [--repair]
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "app/native_install.hpp"
#include "app/native_package.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "initial_package_seal.h"
#include "platform/paths.hpp"

namespace {

// One line per phase and per quarter of each file or tree, so a large
// package shows that it moves without flooding the terminal.
class ProgressLines {
public:
    void operator()(std::string_view phase, std::uint64_t done, std::uint64_t total) {
        const int quarter = total == 0 ? 0 : static_cast<int>(done * 4 / total);
        if (phase == phase_ && total == total_ && quarter == quarter_) return;
        phase_ = phase;
        total_ = total;
        quarter_ = quarter;
        if (total == 0) {
            std::printf("  %s\n", phase_.c_str());
        } else {
            std::printf("  %s %llu of %llu bytes\n", phase_.c_str(), static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(total));
        }
        std::fflush(stdout);
    }

private:
    std::string phase_;
    std::uint64_t total_ = 0;
    int quarter_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string option = argc == 3 ? argv[2] : "";
    if (argc < 2 || argc > 3 || (argc == 3 && option != "--repair" && option != "--uninstall")) {
        std::fputs("usage: zarnu-installer PACKAGE [--repair | --uninstall]\n", stderr);
        return 2;
    }
    try {
        zarnu::initialize_client_runtime();
        const std::string seal = ZARNU_INITIAL_PACKAGE_SHA256;
        const auto package = zarnu::path_from_utf8(argv[1]);
        const auto data = zarnu::default_install_folder(zarnu::package_brand(package, seal));

        ProgressLines lines;
        zarnu::NativeSetupCallbacks callbacks;
        callbacks.progress = [&lines](std::string_view phase, std::uint64_t done, std::uint64_t total) {
            lines(phase, done, total);
        };
        if (option == "--uninstall") {
            std::printf("Uninstalling from %s\n", zarnu::path_utf8(data).c_str());
            const zarnu::NativeUninstallResult result =
                zarnu::NativeInstaller::uninstall({data, false, std::chrono::milliseconds(0)}, callbacks);
            std::printf("Result: %s\n", result.to_json().dump(2).c_str());
            return 0;
        }
        const bool repair = option == "--repair";
        std::printf("%s %s from the package sealed %s into %s\n", repair ? "Repairing" : "Installing",
                    zarnu::path_utf8(package).c_str(), seal.c_str(), zarnu::path_utf8(data).c_str());
        const zarnu::NativeInstallResult result =
            zarnu::NativeInstaller::install({package, data, repair, true}, seal, callbacks);
        std::printf("Result: %s\n", result.to_json().dump(2).c_str());
        std::printf("Status: %s\n", zarnu::NativeInstaller::status(data).to_json().dump(2).c_str());
        return 0;
    } catch (const zarnu::Error& failure) {
        std::fprintf(stderr, "zarnu-installer: %s (%s)\n", failure.what(), failure.code.c_str());
        return 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zarnu-installer: %s\n", failure.what());
        return 1;
    }
}
