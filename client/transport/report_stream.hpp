#pragma once

// A frozen report opened once for its upload. The path is looked at, then
// opened without following links, and the descriptor must be the very file
// that was looked at: a name swapped between the two steps would otherwise
// send another file together with the upload ticket.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/files/descriptor_holder.hpp"

namespace zarnu {

class ReportStream {
public:
    // Throws "crash_changed" when the report is not a plain regular file of
    // exactly `size` bytes, or changed between the look and the open.
    ReportStream(const std::filesystem::path& report, std::uint64_t size);

    // Reads up to `count` bytes; fewer only at the end of the file or on a
    // read error.
    std::size_t read(char* buffer, std::size_t count);
    // True when no byte follows the current position.
    bool at_end();

private:
    posix_files::DescriptorHolder descriptor_;
};

}  // namespace zarnu
