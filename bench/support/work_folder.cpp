/*
 * Creates a uniquely named temporary folder and deletes it with its contents on destruction.
 */
#include "work_folder.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace zarnu::bench {

namespace fs = std::filesystem;

WorkFolder::WorkFolder() {
    std::string pattern = (fs::temp_directory_path() / "zarnu-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

WorkFolder::~WorkFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing from the destructor.
    fs::remove_all(path_, ignored);
}

}  // namespace zarnu::bench
