/*
 * Tests shortcut text byte by byte for control characters and as a whole for valid UTF-8; the
 * throwing checks add a length limit, the boolean one does not.
 */
#include "platform/desktop/shortcut_text.hpp"

#include <string>

#include "domain/error.hpp"
#include "domain/utf8_text.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace {

constexpr std::size_t path_text_bound = 4096;

bool has_control_byte(std::string_view text) {
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without the cast and
        // count as below 0x20.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

void require_shortcut_text(std::string_view text, std::size_t limit) {
    require(!text.empty() && text.size() <= limit && !has_control_byte(text), "shortcut_text",
            "Shortcut text must be bounded and contain no control characters");
    require(is_utf8(text), "shortcut_text", "Shortcut text must be valid UTF-8");
}

bool is_plain_shortcut_text(std::string_view text) { return !has_control_byte(text) && is_utf8(text); }

void require_shortcut_path_text(const std::filesystem::path& path) {
    require_shortcut_text(path_utf8(path), path_text_bound);
}

}  // namespace zarnu
