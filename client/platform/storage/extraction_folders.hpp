#pragma once

// The folders of one extraction, each held open from the moment it was
// checked. A tree of thousands of files in a few dozen folders then costs one
// walk from the root per folder instead of one per file, and every file is
// created in a folder that was proven private, whatever happens to the names
// above it meanwhile.

#include <filesystem>
#include <map>
#include <string>

#include "platform/files/descriptor_holder.hpp"

namespace zarnu {

class ExtractionFolders {
public:
    // Holds `destination`, which must already be a private folder.
    explicit ExtractionFolders(const std::filesystem::path& destination);
    ExtractionFolders(const ExtractionFolders&) = delete;
    ExtractionFolders& operator=(const ExtractionFolders&) = delete;

    // The open folder meant to hold `relative` (a path below the destination
    // that passed the portable join), creating missing folders privately
    // (mode 0700) on the way. The descriptor lives as long as this object.
    int parent_of(const std::filesystem::path& relative);

    // Requires that the destination's path still names the folder held.
    void require_destination_unchanged() const;

private:
    struct Folder {
        posix_files::DescriptorHolder descriptor;
    };

    int open_below(int parent, const std::string& relative, const std::string& component);

    std::filesystem::path destination_;  // as resolved when it was checked
    posix_files::DescriptorHolder root_;
    // Keyed by the folder's path relative to the destination.
    std::map<std::string, Folder> folders_;
};

}  // namespace zarnu
