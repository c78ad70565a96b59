/*
 * Maps the removal and temporary-folder calls directly onto shared helpers.
 */
#include "platform/posix_native_files.hpp"

#include "host/temporary_folder.hpp"
#include "platform/tree.hpp"

namespace zarnu::native_files {

namespace fs = std::filesystem;

bool remove_or_trash(const fs::path& path, const fs::path&) {
    // The result is dropped because an entry already missing also counts as gone.
    remove_entry(path);
    return true;
}

void remove_after_exit(const fs::path& path) { remove_path_quietly(path); }

fs::path temporary_directory(const fs::path&) { return host::user_temporary_directory(); }

}  // namespace zarnu::native_files
