/*
 * Checks how message text is cut into lines of bounded width and how a long message is cut to the
 * byte bound. The first test gives wrap_text exact inputs and outputs, stray bytes and a width of
 * zero among them. The second sends whole messages through message_box_text, removes the line
 * feeds to compare the text itself, then splits the same result into lines to check their width
 * and where they begin. Widths are counted in UTF-8 characters, the bound in bytes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/message_box_text.hpp"

namespace zarnu {
namespace {

// "é" takes two bytes, "€" three and "😀" four.
const std::string e_acute = "\xc3\xa9";
const std::string euro = "\xe2\x82\xac";
const std::string grin = "\xf0\x9f\x98\x80";

std::string repeated(const std::string& text, std::size_t count) {
    std::string result;
    for (std::size_t index = 0; index < count; ++index) result += text;
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    // Starting with one empty line keeps back() valid and makes empty text count as one line; text
    // that ends in a line feed gets an empty last line.
    std::vector<std::string> lines{""};
    for (char byte : text) {
        if (byte == '\n')
            lines.emplace_back();
        else
            lines.back() += byte;
    }
    return lines;
}

std::string without_line_feeds(std::string text) {
    std::erase(text, '\n');
    return text;
}

// Characters before the spaces that end the line.
std::size_t drawn_characters(const std::string& line) {
    // An empty line or one of spaces alone gives npos, so the loop is skipped and the count is 0.
    std::size_t end = line.find_last_not_of(' ');
    std::size_t count = 0;
    // A byte of the form 10xxxxxx continues a character and is not counted: "é " has its last
    // drawn byte at index 1 and counts as 1.
    for (std::size_t at = 0; end != std::string::npos && at <= end; ++at)
        count += (static_cast<unsigned char>(line[at]) & 0xC0) != 0x80;
    return count;
}

bool starts_inside_a_character(const std::string& line) {
    return !line.empty() && (static_cast<unsigned char>(line[0]) & 0xC0) == 0x80;
}

TEST(WrapText, BreaksAfterTheSpacesBetweenWordsAndCutsOnlyBetweenCharacters) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t width;
        std::string wrapped;
    };
    // Spaces that end a line do not count towards its width: at width 7 the first line of "aaa bbb
    // ccc" is "aaa bbb ", eight characters of which seven are drawn.
    const std::vector<Case> cases{
        {"fits", "aaa bbb", 7, "aaa bbb"},
        {"next word does not fit", "aaa bbb ccc", 7, "aaa bbb \nccc"},
        {"spaces that end a line stay on it", "aaa   bbb", 4, "aaa   \nbbb"},
        {"a long word starts its own lines", "ab abcdefghij", 4, "ab \nabcd\nefgh\nij"},
        {"a line feed starts a line", "aaaa\nbb cc", 5, "aaaa\nbb cc"},
        {"two-byte characters", repeated(e_acute, 6), 4, repeated(e_acute, 4) + "\n" + repeated(e_acute, 2)},
        {"three- and four-byte characters", euro + euro + euro + grin + grin, 2,
         euro + euro + "\n" + euro + grin + "\n" + grin},
        {"stray continuation bytes stay with what precedes them", "a\x80\x80" "bc", 2, "a\x80\x80" "b\nc"},
        {"a width of nothing still moves on", "abc", 0, "a\nb\nc"},
        {"empty", "", 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wrap_text(c.text, c.width), c.wrapped);
    }
}

TEST(MessageBoxText, ShowsTheBoundedSentenceInLinesOfAReadableWidth) {
    const std::string sentence = "Zarnu setup did not finish in ";
    struct Case {
        const char* what;
        std::string message;
        std::string shown;  // the message's text that the box shows, line feeds aside
    };
    const std::string deep_ascii = "/home/user/" + repeated(std::string(200, 'd') + "/", 30);
    const std::string deep_accented = "/home/user/" + repeated(repeated(e_acute, 100) + "/", 10);
    // Only the first of the three bytes of "€" lies within the bound, so the whole character has
    // to go and the shown text is one byte shorter than the bound.
    const std::string at_bound = std::string(message_box_text_bound - 1, 'a') + euro;
    const std::vector<Case> cases{
        {"a short sentence", "No launch document arrived", "No launch document arrived"},
        {"a long ASCII path beyond the bound", sentence + deep_ascii + ". Run the Zarnu installer again.",
         (sentence + deep_ascii).substr(0, message_box_text_bound)},
        {"a long path of two-byte characters", sentence + deep_accented + ". Run the Zarnu installer again.",
         sentence + deep_accented + ". Run the Zarnu installer again."},
        {"the bound falls inside a character", at_bound, std::string(message_box_text_bound - 1, 'a')},
        {"words of four-byte characters", repeated(repeated(grin, 30) + " ", 20),
         repeated(repeated(grin, 30) + " ", 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = message_box_text(c.message);
        // No message here holds a line feed of its own, so removing them undoes the wrapping and
        // shows that it neither dropped nor changed a byte.
        EXPECT_EQ(without_line_feeds(shown), c.shown);
        for (const std::string& line : lines_of(shown)) {
            EXPECT_LE(drawn_characters(line), message_box_line_width) << line;
            EXPECT_FALSE(starts_inside_a_character(line)) << line;
        }
    }
}

}  // namespace
}  // namespace zarnu
