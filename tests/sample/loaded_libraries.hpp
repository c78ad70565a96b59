#pragma once

// For the sample run's test: with ZARNU_SAMPLE_MAPS naming a folder, a sample
// program leaves a copy of its memory map there (PROGRAM-PID.maps), which
// names every file the loader mapped into it, so the test can tell which
// copies of the shared libraries an installed program runs with.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zarnu::sample {

inline void leave_memory_map(const std::string& program) {
    const char* folder = std::getenv("ZARNU_SAMPLE_MAPS");
    if (folder == nullptr || *folder == '\0') return;
    std::ifstream maps("/proc/self/maps", std::ios::binary);
    std::ofstream copy(std::filesystem::path(folder) / (program + "-" + std::to_string(::getpid()) + ".maps"),
                       std::ios::binary);
    copy << maps.rdbuf();
}

}  // namespace zarnu::sample
