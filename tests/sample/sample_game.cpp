// The game installed in the sample run's data folder: says that it runs,
// where, and with what. With ZARNU_SAMPLE_GAME_HOLD naming a file it keeps
// running while that file exists, for two minutes at most, as a player's
// session does, so that what meets a running game can be tried.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "loaded_libraries.hpp"

int main(int argc, char** argv) {
    zarnu::sample::leave_memory_map("game");
    std::string command_line;
    for (int index = 1; index < argc; ++index) command_line += std::string(" ") + argv[index];
    std::error_code unknown;
    std::printf("sample game %d runs in %s with arguments:%s\n", static_cast<int>(getpid()),
                std::filesystem::current_path(unknown).c_str(), command_line.empty() ? " none" : command_line.c_str());
    std::fflush(stdout);
    const char* hold = std::getenv("ZARNU_SAMPLE_GAME_HOLD");
    if (hold == nullptr || *hold == '\0') return 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    struct stat status {};
    while (stat(hold, &status) == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
