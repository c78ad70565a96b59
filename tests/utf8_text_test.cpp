#include <string>

#include <gtest/gtest.h>

#include "domain/utf8_text.hpp"

namespace zarnu {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    std::size_t first_length;  // of the character at the first byte; 0 when none starts there
};

// Every boundary of the well-formed ranges, and one step past it.
const Utf8Case utf8_cases[] = {
    {"NUL", std::string(1, '\0'), 1},
    {"ASCII", "A", 1},
    {"DEL", "\x7f", 1},
    {"lone continuation byte", "\x80", 0},
    {"overlong two bytes (C0)", "\xc0\xaf", 0},
    {"overlong two bytes (C1)", "\xc1\xbf", 0},
    {"first two-byte character", "\xc2\x80", 2},
    {"last two-byte character", "\xdf\xbf", 2},
    {"two-byte lead without its continuation", "\xc3", 0},
    {"two-byte lead before ASCII", "\xc3" "A", 0},
    {"overlong three bytes", "\xe0\x9f\xbf", 0},
    {"first three-byte character", "\xe0\xa0\x80", 3},
    {"euro sign", "\xe2\x82\xac", 3},
    {"last character before the surrogates", "\xed\x9f\xbf", 3},
    {"first surrogate", "\xed\xa0\x80", 0},
    {"last surrogate", "\xed\xbf\xbf", 0},
    {"first character after the surrogates", "\xee\x80\x80", 3},
    {"noncharacter U+FFFE", "\xef\xbf\xbe", 3},
    {"three-byte character cut short", "\xe2\x82", 0},
    {"three-byte character with a bad last byte", "\xe2\x82" "A", 0},
    {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0},
    {"first four-byte character", "\xf0\x90\x80\x80", 4},
    {"grinning face", "\xf0\x9f\x98\x80", 4},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4},
    {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
    {"lead F5", "\xf5\x80\x80\x80", 0},
    {"lead FF", "\xff", 0},
    {"four-byte character cut short", "\xf0\x9f\x98", 0},
};

TEST(Utf8Text, CharacterLengthsAtEveryBoundary) {
    for (const Utf8Case& row : utf8_cases) {
        EXPECT_EQ(utf8_character_length(row.text, 0), row.first_length) << row.name;
        // Each row is one character or none, so the whole text is valid exactly when its first character is.
        EXPECT_EQ(is_utf8(row.text), row.first_length == row.text.size()) << row.name;
    }
}

TEST(Utf8Text, ReadsACharacterWhereverItStartsAndWholeTexts) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(utf8_character_length(text, 0), 1u);
    EXPECT_EQ(utf8_character_length(text, 1), 2u);
    EXPECT_EQ(utf8_character_length(text, 2), 0u);  // inside a character
    EXPECT_EQ(utf8_character_length(text, 3), 3u);
    EXPECT_EQ(utf8_character_length(text, 6), 4u);
    EXPECT_TRUE(is_utf8(text));
    EXPECT_TRUE(is_utf8(""));
    EXPECT_FALSE(is_utf8(text + "\xff"));
    EXPECT_FALSE(is_utf8("\xff" + text));
    // A character cut by the end of the text is no character.
    EXPECT_FALSE(is_utf8(text.substr(0, text.size() - 1)));
}

}  // namespace
}  // namespace zarnu
