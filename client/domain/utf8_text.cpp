#include "domain/utf8_text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace zarnu {

namespace {

// The longest well-formed character, in bytes.
constexpr std::size_t longest_character = 4;

}  // namespace

std::size_t utf8_character_length(std::string_view text, std::size_t at) {
    // Only the bytes one character can take are handed over, so the library's
    // 32-bit length never overflows however long the text is.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    const auto available = static_cast<std::int32_t>(std::min(text.size() - at, longest_character));
    std::int32_t end = 0;
    UChar32 character = 0;
    U8_NEXT(bytes, end, available, character);
    return character < 0 ? 0 : static_cast<std::size_t>(end);
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_character_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace zarnu
