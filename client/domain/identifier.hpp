#pragma once

#include <string_view>

namespace zarnu {

// Game and build IDs: 1 to 80 bytes of a-z, 0-9, '.' and '-', and a portable
// single path component.
void validate_identifier(std::string_view text);

}  // namespace zarnu
