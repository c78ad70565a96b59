#pragma once

// Folders made to hold many bytes or many entries cheaply, for tests of
// budgets and caps.

#include <cstdint>
#include <filesystem>
#include <string>

namespace zarnu::testing {

// A file whose size is `size` bytes without their occupying the volume;
// creates the missing folders above it and replaces what was there.
void sparse_file(const std::filesystem::path& path, std::uint64_t size);

// `count` empty entries directly in `folder`, files and folders in turn,
// named `prefix` followed by their number.
void fill_entries(const std::filesystem::path& folder, std::uint64_t count, const std::string& prefix = "entry-");

}  // namespace zarnu::testing
