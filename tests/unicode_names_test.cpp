/*
 * Checks that decomposed_name() brings different UTF-8 spellings of a name to one canonically
 * decomposed form, with case folded on request, and that it refuses ill-formed text.
 */
#include "host/unicode_names.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zarnu::host {
namespace {

struct NameCase {
    const char* text;
    bool fold;
    const char* expected;
};

TEST(UnicodeNames, DecomposesAndFoldsCaseWhenAsked) {
    const NameCase cases[] = {
        {"Data/Save", false, "Data/Save"},
        {"Data/Save", true, "data/save"},
        {"caf\xC3\xA9", false, "cafe\xCC\x81"},         // U+00E9 decomposes
        {"cafe\xCC\x81", false, "cafe\xCC\x81"},        // already decomposed
        {"CAF\xC3\x89", true, "cafe\xCC\x81"},          // U+00C9 folds and decomposes
        {"Stra\xC3\x9F" "e", true, "strasse"},          // sharp s folds to two letters
        {"\xE1\x84\x80\xE1\x85\xA1", false, "\xE1\x84\x80\xE1\x85\xA1"},  // conjoining jamo stay apart
        {"\xEA\xB0\x80", false, "\xE1\x84\x80\xE1\x85\xA1"},              // a Hangul syllable decomposes
        {"\xE2\x84\xAB", true, "a\xCC\x8A"},            // ANGSTROM SIGN: canonical A-ring, folded
        {"\xEF\xAC\x81", false, "\xEF\xAC\x81"},        // a compatibility ligature is left alone
        {"", true, ""},
    };
    for (const NameCase& name : cases) {
        // Preset so that the last row can show empty input replacing it with an empty string.
        std::string result = "unchanged";
        EXPECT_EQ(decomposed_name(name.text, name.fold, result), NameForm::normalized) << name.text;
        EXPECT_EQ(result, name.expected) << name.text;
    }
}

TEST(UnicodeNames, CaseInsensitiveKeysOfOneNameAgree) {
    std::string upper, lower;
    // One spelling has precomposed accented letters and a capital D, the other uses combining
    // marks and a small d; both must end as the same key.
    ASSERT_EQ(decomposed_name("\xC3\x85ngstr\xC3\xB6m/Data", true, upper), NameForm::normalized);
    ASSERT_EQ(decomposed_name("A\xCC\x8Angstro\xCC\x88m/data", true, lower), NameForm::normalized);
    EXPECT_EQ(upper, lower);
}

TEST(UnicodeNames, IllFormedTextIsRefused) {
    // A byte that UTF-8 does not use, a sequence cut short, an overlong slash, the surrogate
    // U+D800, and U+110000, one past the last code point.
    for (const char* text : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        std::string result = "unchanged";
        EXPECT_EQ(decomposed_name(text, false, result), NameForm::invalid_utf8) << text;
        // On refusal the output argument keeps its old value.
        EXPECT_EQ(result, "unchanged");
    }
}

}  // namespace
}  // namespace zarnu::host
