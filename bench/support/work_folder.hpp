#pragma once

#include <filesystem>

namespace zarnu::bench {

// The benchmark's own folder below the system's temporary folder, removed at exit.
class WorkFolder {
public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zarnu::bench
