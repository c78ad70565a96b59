// The game installed in the sample run's data folder: says that it runs,
// where, and with what.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string command_line;
    for (int index = 1; index < argc; ++index) command_line += std::string(" ") + argv[index];
    std::error_code unknown;
    std::printf("sample game %d runs in %s with arguments:%s\n", static_cast<int>(getpid()),
                std::filesystem::current_path(unknown).c_str(), command_line.empty() ? " none" : command_line.c_str());
    return 0;
}
