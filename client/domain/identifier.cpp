#include "domain/identifier.hpp"

#include "domain/error.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

void validate_identifier(std::string_view text) {
    bool valid = !text.empty() && text.size() <= 80 && text != "." && text != "..";
    for (char c : text) {
        if (!valid) break;
        valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
    require(valid, "invalid_identity", "Game and build IDs use lower-case letters, digits, dots and hyphens");
    // Identifiers name folders and files, so they must also be portable names.
    validate_relative_path(text, true);
}

}  // namespace zarnu
