#include "platform/posix_native_files.hpp"

#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "host/temporary_folder.hpp"
#include "platform/paths.hpp"
#include "platform/tree.hpp"

namespace zarnu::native_files {

namespace fs = std::filesystem;

void rename_replace(const fs::path& source, const fs::path& destination) {
    const std::string source_text = path_utf8(source);
    require(host::file_calls().rename(source_text.c_str(), path_utf8(destination).c_str()) == 0, "file_write",
            "Cannot move " + source_text + " into place");
}

bool remove_or_trash(const fs::path& path, const fs::path&) {
    remove_entry(path);
    return true;
}

void remove_after_exit(const fs::path& path) { remove_path_quietly(path); }

fs::path temporary_directory(const fs::path&) { return host::user_temporary_directory(); }

}  // namespace zarnu::native_files
