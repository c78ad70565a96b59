// A stand-in for an installation's stable bootstrap, for the launch-document
// helper's and the maintenance tests. It prints the command line and the
// working folder it was started with, and when ZARNU_SAMPLE_REPORTS names a
// folder it also writes there "PID.report" (pid, process group, working
// folder, what its three standard streams are open on, arguments and
// environment, one item per line), atomically through a rename.
// ZARNU_SAMPLE_HOLD names a file it waits for before it ends (ten minutes at
// most); "PID.ended" is written just before it ends. It ends with the status in
// ZARNU_SAMPLE_EXIT (default 0).
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string descriptor_target(int descriptor) {
    char target[PATH_MAX];
    ssize_t length = readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), target, sizeof target);
    return length < 0 ? "closed" : std::string(target, static_cast<std::size_t>(length));
}

bool write_atomically(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command_line = argv[0];
    for (int index = 1; index < argc; ++index) command_line += std::string(" ") + argv[index];
    std::error_code no_folder;
    const std::string folder = fs::current_path(no_folder).string();
    std::printf("sample bootstrap %d started as: %s\n", static_cast<int>(getpid()), command_line.c_str());
    std::printf("sample bootstrap %d working folder: %s\n", static_cast<int>(getpid()), folder.c_str());
    std::fflush(stdout);

    const char* reports = std::getenv("ZARNU_SAMPLE_REPORTS");
    const std::string pid = std::to_string(getpid());
    if (reports) {
        std::string report = "pid=" + pid + "\npgid=" + std::to_string(getpgrp()) + "\n";
        report += "cwd=" + folder + "\n";
        report += "stdin=" + descriptor_target(0) + "\n";
        report += "stdout=" + descriptor_target(1) + "\n";
        report += "stderr=" + descriptor_target(2) + "\n";
        report += "argv0=" + std::string(argv[0]) + "\n";
        for (int index = 1; index < argc; ++index) report += "arg=" + std::string(argv[index]) + "\n";
        for (char** entry = environ; *entry; ++entry) report += "env=" + std::string(*entry) + "\n";
        if (!write_atomically(fs::path(reports) / (pid + ".report"), report)) return 70;
    }

    if (const char* hold = std::getenv("ZARNU_SAMPLE_HOLD")) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!fs::exists(hold) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reports && !write_atomically(fs::path(reports) / (pid + ".ended"), "")) return 71;
    const char* status = std::getenv("ZARNU_SAMPLE_EXIT");
    return status ? std::atoi(status) : 0;
}
