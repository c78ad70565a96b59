// A maintenance helper for the tests of the maintenance runtime, declared in
// a test release's runtime helpers with its true length and digest.
//
// It attaches as a helper does at its start and, when ZARNU_TEST_HELPER_REPORTS
// names a folder, writes "PID.report" there through a rename: pid, working
// folder, arguments, the attach outcome with the runtime's copy folder, ready
// file and image, then its environment. ZARNU_TEST_HELPER_MODE says what it
// does next:
//   report      (default) ends with status 0;
//   hold        waits for REPORTS/release (a minute at most);
//   ready       reports its window open and ends at once;
//   ready-hold  reports its window open, then waits like hold;
//   late-ready  waits for REPORTS/go, then reports its window open and holds;
//   exit        ends without reporting its window;
//   never       never reports its window and waits to be terminated (a minute at most).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/store/maintenance_runtime.hpp"
#include "domain/error.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void write_report(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, path);
}

void wait_for(const fs::path& path) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
    const char* reports_text = std::getenv("ZARNU_TEST_HELPER_REPORTS");
    const char* mode_text = std::getenv("ZARNU_TEST_HELPER_MODE");
    const fs::path reports = reports_text ? reports_text : "";
    const std::string mode = mode_text ? mode_text : "report";

    std::string report = "pid=" + std::to_string(getpid()) + "\n";
    std::error_code no_folder;
    report += "pgid=" + std::to_string(getpgrp()) + "\n";
    report += "cwd=" + fs::current_path(no_folder).string() + "\n";
    for (int index = 1; index < argc; ++index) report += "arg=" + std::string(argv[index]) + "\n";

    std::unique_ptr<zarnu::MaintenanceRuntime> runtime;
    try {
        runtime = zarnu::MaintenanceRuntime::attach("", "");
        if (runtime) {
            report += "attach=attached\ncopy=" + runtime->copy_folder().string() + "\n";
            report += "ready=" + runtime->ready_file().string() + "\n";
            report += "image=" + runtime->helper_image().string() + "\n";
        } else {
            report += "attach=none\n";
        }
    } catch (const zarnu::Error& error) {
        report += "attach=" + error.code + "\nmessage=" + error.what() + "\n";
    }
    for (char** entry = environ; *entry; ++entry) report += "env=" + std::string(*entry) + "\n";
    if (!reports.empty()) write_report(reports / (std::to_string(getpid()) + ".report"), report);

    if (mode == "late-ready") wait_for(reports / "go");
    if (runtime && (mode == "ready" || mode == "ready-hold" || mode == "late-ready")) runtime->report_ready();
    const bool holds = mode == "hold" || mode == "ready-hold" || mode == "late-ready" || mode == "never";
    if (holds) wait_for(reports / "release");
    return 0;
}
