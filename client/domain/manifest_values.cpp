/*
 * Stateless helpers that compare JSON integers and test or fold text byte by byte, without regard
 * to locale.
 */
#include "domain/manifest_values.hpp"

namespace zarnu {

bool integer_equals(const nlohmann::json& value, std::uint64_t expected) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == expected;
    // This is also true for unsigned values, so those are taken first. The sign is tested before
    // the cast, which would turn -1 into 2^64 - 1.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= 0 && static_cast<std::uint64_t>(number) == expected;
    }
    return false;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string fold_ascii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

bool contains_unsupported_control(std::string_view text, bool multi_line) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, 0xC2 would be negative without the cast and pass for a byte below
        // 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20) {
            const bool line_break = byte == 0x09 || byte == 0x0A || byte == 0x0D;
            if (!(multi_line && line_break)) return true;
        } else if (byte == 0x7F) {
            return true;
        } else if (byte == 0xC2 && i + 1 < text.size()) {
            // C2 85 is reported; C2 A9 is ordinary text.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace zarnu
