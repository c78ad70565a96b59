#include "platform/storage/extraction_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "domain/error.hpp"
#include "platform/files/posix_files.hpp"
#include "platform/files/private_breach.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using posix_files::DescriptorHolder;
using posix_files::same_node;
using posix_files::walk_flags;

namespace {

// Whether the descriptor is a folder of this user with mode 0700 that the
// path, looked at without following its last link, names.
bool private_folder_named(int descriptor, const fs::path& path) {
    struct stat opened{};
    struct stat named{};
    return ::fstat(descriptor, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_node(opened, named) &&
           opened.st_mode == (S_IFDIR | 0700) && opened.st_uid == ::geteuid();
}

}  // namespace

ExtractionFolders::ExtractionFolders(const fs::path& destination)
    : destination_(resolve_system_links(destination)),
      root_(::open(destination_.c_str(), walk_flags)) {
    if (!root_.valid()) {
        throw Error("unsafe_path", "macOS directory ancestry is missing or linked" + ancestry_breach(destination_, errno));
    }
    // The walk proves the path now; the same node proves it is what we hold.
    require_destination_unchanged();
}

void ExtractionFolders::require_destination_unchanged() const {
    posix_files::private_directory(destination_);
    require(private_folder_named(root_.get(), destination_), "unsafe_path", "macOS private directory path changed");
    posix_files::require_private_acl(root_.get());
}

int ExtractionFolders::parent_of(const fs::path& relative) {
    int parent = root_.get();
    std::string key;
    for (const fs::path& component : relative.parent_path()) {
        if (component.empty()) continue;
        if (!key.empty()) key += '/';
        key += component.native();
        const auto held = folders_.find(key);
        parent = held != folders_.end() ? held->second.descriptor.get() : open_below(parent, key, component.native());
    }
    return parent;
}

// Once per folder: the walk from the root creates what is missing and makes
// the folder private; the folder is then opened from its held parent, so
// what is kept is inside the tree already held, and must be what the walk
// proved.
int ExtractionFolders::open_below(int parent, const std::string& relative, const std::string& component) {
    const fs::path path = destination_ / relative;
    posix_files::private_directory(path);
    DescriptorHolder child(::openat(parent, component.c_str(), walk_flags));
    if (!child.valid()) {
        throw Error("unsafe_path", "macOS directory ancestry is missing or linked" + ancestry_breach(path, errno));
    }
    require(private_folder_named(child.get(), path), "unsafe_path", "macOS directory ancestry changed");
    posix_files::require_private_acl(child.get());
    const int descriptor = child.get();
    folders_.emplace(relative, Folder{std::move(child)});
    return descriptor;
}

}  // namespace zarnu
