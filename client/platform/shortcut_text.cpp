/*
 * Decides whether a text may stand in a shortcut, by refusing control bytes and malformed UTF-8.
 * The throwing checks add a length bound, while the plain query answers without one and accepts
 * empty text.
 */
#include "platform/shortcut_text.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "platform/paths.hpp"

namespace zarnu {

namespace {

// The JSON library's identifier of text that is not valid UTF-8.
constexpr int invalid_utf8_error = 316;

constexpr std::size_t path_text_bound = 4096;

bool has_control_byte(std::string_view text) {
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and wrongly count as
        // below 0x20.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool is_utf8(std::string_view text) {
    // Strict serialization throws on malformed UTF-8, so the dump serves as the validator and its
    // output is dropped.
    try {
        (void)nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error& error) {
        if (error.id != invalid_utf8_error) throw;
        return false;
    }
    return true;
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
