#include "domain/message_box_text.hpp"

namespace zarnu {

namespace {

bool continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where the character that starts at `at` ends. Continuation bytes always stay
// with the byte before them, so text that is not valid UTF-8 is never split
// further than it already is.
std::size_t character_end(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && continuation_byte(text[end])) ++end;
    return end;
}

bool word_byte(char byte) { return byte != ' ' && byte != '\n'; }

}  // namespace

std::string wrap_text(std::string_view text, std::size_t width) {
    // Every line takes at least one character, so cutting always moves on.
    if (width == 0) width = 1;
    std::string wrapped;
    std::size_t column = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!word_byte(text[at])) {
            column = text[at] == '\n' ? 0 : column + 1;
            wrapped += text[at++];
            continue;
        }
        std::size_t end = at;
        std::size_t length = 0;
        while (end < text.size() && word_byte(text[end])) {
            end = character_end(text, end);
            ++length;
        }
        if (column > 0 && column + length > width) {
            wrapped += '\n';
            column = 0;
        }
        // A word wider than a whole line fills lines of its own.
        while (length > width) {
            std::size_t cut = at;
            for (std::size_t taken = 0; taken < width; ++taken) cut = character_end(text, cut);
            wrapped.append(text.substr(at, cut - at));
            wrapped += '\n';
            at = cut;
            length -= width;
        }
        wrapped.append(text.substr(at, end - at));
        column += length;
        at = end;
    }
    return wrapped;
}

std::string message_box_text(std::string_view message) {
    std::size_t end = message.size();
    if (end > message_box_text_bound) {
        end = message_box_text_bound;
        // The character the bound falls into is left out whole.
        while (end > 0 && continuation_byte(message[end])) --end;
    }
    return wrap_text(message.substr(0, end), message_box_line_width);
}

}  // namespace zarnu
