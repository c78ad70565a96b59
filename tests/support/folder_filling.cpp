/*
 * Gives a file its length without writing data, and fills a folder with empty entries.
 */
#include "folder_filling.hpp"

#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

void sparse_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    write_text(path, "");
    fs::resize_file(path, size);
}

// `folder` must exist already. A count of 3 gives file 0, folder 1 and file 2.
void fill_entries(const fs::path& folder, std::uint64_t count, const std::string& prefix) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const fs::path entry = folder / (prefix + std::to_string(i));
        if (i % 2 == 0) {
            write_text(entry, "");
        } else {
            fs::create_directory(entry);
        }
    }
}

}  // namespace zarnu::testing
