#pragma once

#include <cstddef>
#include <string_view>

namespace zarnu {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates
// (U+D800 to U+DFFF) and nothing above U+10FFFF. NUL and the noncharacters are
// well-formed.

// The length of the well-formed character that starts at `at` (which must be
// inside `text`), or 0 when the bytes there do not start one.
std::size_t utf8_character_length(std::string_view text, std::size_t at);

// Whether the whole text is well-formed UTF-8; the empty text is.
bool is_utf8(std::string_view text);

}  // namespace zarnu
