// The sample run's installer: the platform's installer program in small. It
// carries the seal of the initial package it was made with, in the file
// initial-package.sha256 beside the program (the resources of the installer's
// bundle, which the bundle's signature covers with the program), and trusts
// the package folder it is given only through it. So each package gets its
// installer without compiling one: the build lays the pair out in
// sample/installer/. It installs where the core proposes for the package's
// brand, creating the launcher's shortcut, and prints its progress, the
// result and the folder's status.
//
// Usage: zarnu-installer PACKAGE [--repair | --uninstall]
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/data_folder/native_install.hpp"
#include "app/installer/native_package.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/manifest_values.hpp"
#include "loaded_libraries.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"

namespace {

// One line per part of the package and per quarter of it, naming the part
// (a package file while verifying, the bootstrap or the launcher while
// installing) and, while installing, the step within it, so a large package
// shows that it moves without flooding the terminal.
class ProgressLines {
public:
    void part(std::string_view phase, std::string_view part) {
        part_phase_ = phase;
        part_ = part;
        quarter_ = -1;
        step_ = 0;
        done_ = 0;
    }

    void operator()(std::string_view phase, std::uint64_t done, std::uint64_t total) {
        const bool in_part = phase == part_phase_;
        // A part is installed in steps whose counts each run from 0: its
        // files are written, then the written tree is checked, the
        // launcher's once more as the store takes it. Counts that go back
        // start the next step.
        if (in_part && phase == "installing" && (step_ == 0 || done < done_)) {
            ++step_;
            quarter_ = -1;
        }
        done_ = done;
        const int quarter = total == 0 ? 0 : static_cast<int>(done * 4 / total);
        if (phase == phase_ && total == total_ && quarter == quarter_) return;
        phase_ = phase;
        total_ = total;
        quarter_ = quarter;
        std::string subject = phase_;
        if (in_part) subject += " " + part_;
        if (in_part && step_ > 0)
            subject += step_ == 1 ? ", writing files" : step_ == 2 ? ", checking files" : ", checking files again";
        if (total == 0) {
            std::printf("  %s\n", subject.c_str());
        } else {
            std::printf("  %s: %llu of %llu bytes\n", subject.c_str(), static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(total));
        }
        std::fflush(stdout);
    }

private:
    std::string phase_;
    std::uint64_t total_ = 0;
    int quarter_ = -1;
    std::string part_phase_;
    std::string part_;
    int step_ = 0;
    std::uint64_t done_ = 0;
};

// The seal this installer carries: 64 lower-case hexadecimal digits and a line end.
std::string carried_seal() {
    const auto path = zarnu::current_executable_path().parent_path() / "initial-package.sha256";
    std::error_code missing;
    if (!std::filesystem::is_regular_file(path, missing))
        throw std::runtime_error("This installer carries no package seal: " + zarnu::path_utf8(path) + " is missing");
    std::string seal = zarnu::read_file(path, 66);
    if (!seal.empty() && seal.back() == '\n') seal.pop_back();
    if (!zarnu::is_lower_hex(seal, 64))
        throw std::runtime_error("This installer's package seal in " + zarnu::path_utf8(path) +
                                 " is not a SHA-256 in hexadecimal");
    return seal;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string option = argc == 3 ? argv[2] : "";
    if (argc < 2 || argc > 3 || (argc == 3 && option != "--repair" && option != "--uninstall")) {
        std::fputs("usage: zarnu-installer PACKAGE [--repair | --uninstall]\n", stderr);
        return 2;
    }
    try {
        zarnu::initialize_client_runtime();
        zarnu::sample::leave_memory_map("installer");
        const std::string seal = carried_seal();
        const auto package = zarnu::path_from_utf8(argv[1]);
        const auto data = zarnu::default_install_folder(zarnu::package_brand(package, seal));

        ProgressLines lines;
        zarnu::NativeSetupCallbacks callbacks;
        callbacks.progress = [&lines](std::string_view phase, std::uint64_t done, std::uint64_t total) {
            lines(phase, done, total);
        };
        callbacks.part = [&lines](std::string_view phase, std::string_view part) { lines.part(phase, part); };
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
