/*
 * Checks how game display data in JSON is turned into a GamePresentation and which input is
 * refused. The text tests go through parse, the bitmap tests also call
 * validate_presentation_bitmap directly, and a refusal must match both the error code and the
 * message. A complete valid block comes from full_block; expect_refused damages a fresh copy of it
 * for each case, so one case can't influence the next. Because the messages differ from rule to
 * rule, they also show which check fired first, and several tests use that to pin the order of the
 * checks.
 */
#include "domain/game_presentation.hpp"

#include <cctype>
#include <functional>

#include "domain/crypto.hpp"
#include "package_documents.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using nlohmann::json;

// Passes the length along with the pointer, so the zero bytes that fill much of a BMP header are
// encoded too instead of ending the text. The result has two digits per byte.
std::string hex_of(const std::string& bytes) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Builds a descriptor with exactly the five members parse accepts. Width and height are stated
// apart from the bytes, so a caller can make them disagree with the bitmap's own header.
json artwork(std::uint32_t width, std::uint32_t height, const std::string& bytes) {
    return {{"format", "bmp-rgb24-v1"},
            {"width", width},
            {"height", height},
            {"bmp_hex", hex_of(bytes)},
            {"alternative_text", "A red square"}};
}

// The valid starting point that the refusal cases damage. Stated dimensions and bitmap agree: 4
// pixels take 12 bytes a row, so two rows and the 54-byte header make 78 bytes, or 156 hex digits.
// The description holds LF, tab and CR on purpose, since that field accepts them and the tagline
// does not.
json full_block() {
    return {{"tagline", "Fast and small"},
            {"description", "Line one\nLine two\twith a tab\r\n"},
            {"monogram", "DG"},
            {"artwork", artwork(4, 2, testing::bmp_file(4, 2))}};
}

// These three messages are expected by more than one test; messages used more locally are written
// out where they are needed.
constexpr const char* text_bound = "Game presentation text exceeds its bound";
constexpr const char* control = "Game presentation contains unsupported control characters";
constexpr const char* not_bmp = "Game artwork must be an exact uncompressed RGB24 BMP";

// A null block is valid and leaves everything but the name at its default. The default monogram is
// the first UTF-8 character of the display name.
TEST(GamePresentation, DefaultsWithoutBlock) {
    const auto plain = GamePresentation::parse("Demo Game", nullptr);
    EXPECT_EQ(plain.display_name, "Demo Game");
    EXPECT_EQ(plain.tagline, "");
    EXPECT_EQ(plain.description, "");
    EXPECT_EQ(plain.monogram, "D");
    EXPECT_FALSE(plain.artwork.has_value());

    struct Monogram {
        std::string name;
        std::string monogram;
    };
    // Names starting with characters of two, three and four bytes, which must be taken whole. The
    // last two stop in the middle of a sequence: the bytes that exist become the monogram, with no
    // read past the end of the name.
    for (const auto& [name, monogram] : std::vector<Monogram>{{"\xC3\x89lan", "\xC3\x89"},
                                                              {"\xE2\x82\xAC uro", "\xE2\x82\xAC"},
                                                              {"\xF0\x9F\x8E\xAE Arcade", "\xF0\x9F\x8E\xAE"},
                                                              {"\xF0", "\xF0"},
                                                              {"\xE2\x82", "\xE2\x82"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GamePresentation::parse(name, nullptr).monogram, monogram);
    }
}

TEST(GamePresentation, ParsesFullBlockAndSummarisesWithoutPixels) {
    const auto presentation = GamePresentation::parse("Demo Game", full_block());
    EXPECT_EQ(presentation.tagline, "Fast and small");
    EXPECT_EQ(presentation.description, "Line one\nLine two\twith a tab\r\n");
    EXPECT_EQ(presentation.monogram, "DG");
    // Has to be fatal, because the lines after it dereference the optional, which is undefined
    // when it is empty.
    ASSERT_TRUE(presentation.artwork.has_value());
    EXPECT_EQ(presentation.artwork->width, 4u);
    EXPECT_EQ(presentation.artwork->height, 2u);
    EXPECT_EQ(presentation.artwork->bmp_hex, hex_of(testing::bmp_file(4, 2)));
    EXPECT_EQ(presentation.artwork->alternative_text, "A red square");

    const json summary = presentation.summary();
    // Comparing the whole object also proves what is absent: a bmp_hex member in the summary would
    // make the two sides unequal.
    EXPECT_EQ(
        summary,
        json({{"display_name", "Demo Game"},
              {"tagline", "Fast and small"},
              {"description", "Line one\nLine two\twith a tab\r\n"},
              {"monogram", "DG"},
              {"artwork",
               {{"format", "bmp-rgb24-v1"}, {"width", 4u}, {"height", 2u}, {"alternative_text", "A red square"}}}}));
    // Needed besides the comparison above, because the JSON library treats signed and unsigned
    // integers of the same value as equal and would not notice a change of type.
    EXPECT_TRUE(summary["artwork"]["width"].is_number_unsigned());
    EXPECT_TRUE(GamePresentation::parse("Demo Game", nullptr).summary()["artwork"].is_null());
}

// The block is null throughout, so a refusal can only come from the name. It follows the tagline's
// limit of 200 and its ban on tab and LF, but unlike the tagline it may not be empty.
TEST(GamePresentation, DisplayNameRules) {
    EXPECT_NO_THROW(GamePresentation::parse(std::string(200, 'n'), nullptr));
    EXPECT_ZARNU_ERROR(GamePresentation::parse(std::string(201, 'n'), nullptr), "invalid_presentation", text_bound);
    EXPECT_ZARNU_ERROR(GamePresentation::parse("", nullptr), "invalid_presentation", "Game display name is empty");
    EXPECT_ZARNU_ERROR(GamePresentation::parse("Demo\nGame", nullptr), "invalid_presentation", control);
    EXPECT_ZARNU_ERROR(GamePresentation::parse("Demo\tGame", nullptr), "invalid_presentation", control);
}

// Limits count bytes: 200 for the tagline, 4096 for the description (4095 letters plus LF just
// fit) and 16 for the monogram, whose four emoji of four bytes fill it exactly. C1 controls are
// recognised by their two-byte form, so C2 85 and C2 9F are refused while C2 A0, the next
// character after that range, passes. A C2 at the very end has no second byte to inspect and is
// accepted.
TEST(GamePresentation, TextRule) {
    struct TextCase {
        const char* field;
        std::string value;
        // The length check comes before the character count, which is why 17 bytes report the
        // bound while ABCDE, within 16 bytes, reports the count.
        const char* message;  // nullptr: accepted
    };
    const std::vector<TextCase> cases = {
        {"tagline", std::string(200, 't'), nullptr},
        {"tagline", std::string(201, 't'), text_bound},
        {"tagline", "one\ntwo", control},
        {"tagline", "bell\x07", control},
        {"tagline", "del\x7F", control},
        {"tagline", "next line \xC2\x85 here", control},
        {"tagline", "c1 \xC2\x9F", control},
        {"tagline", "no-break\xC2\xA0space", nullptr},
        {"tagline", "ends in a lead byte \xC2", nullptr},
        {"tagline", "", nullptr},
        {"description", std::string(4095, 'd') + "\n", nullptr},
        {"description", std::string(4097, 'd'), text_bound},
        {"description", "tab\tlf\ncr\r", nullptr},
        {"description", "nul\x01", control},
        {"description", "\x1B[31m", control},
        {"monogram", "\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAF\xF0\x9F\x8E\xB0\xF0\x9F\x8E\xB1", nullptr},
        {"monogram", "ABCD", nullptr},
        {"monogram", "ABCDE", "Game monogram must contain one to four characters"},
        {"monogram", "", "Game monogram must contain one to four characters"},
        {"monogram", std::string(17, '\x80'), text_bound},
        {"monogram", "A\nB", control},
    };
    for (const auto& text_case : cases) {
        // Cut to 40 bytes so that a failing description case does not print thousands of letters.
        SCOPED_TRACE(std::string(text_case.field) + ": " + text_case.value.substr(0, 40));
        // A braced list holding one pair whose first element is a string becomes an object with
        // one member. The other fields are absent and take their defaults, so only the field under
        // test can be refused.
        const json block = {{text_case.field, text_case.value}};
        if (text_case.message == nullptr) {
            EXPECT_NO_THROW(GamePresentation::parse("Demo Game", block));
        } else {
            EXPECT_ZARNU_ERROR(GamePresentation::parse("Demo Game", block), "invalid_presentation", text_case.message);
        }
    }
    // An absent field gets a default, but one that is present with the wrong type is an error.
    for (const char* field : {"tagline", "description", "monogram"}) {
        SCOPED_TRACE(field);
        EXPECT_ZARNU_ERROR(GamePresentation::parse("Demo Game", json({{field, 7}})), "invalid_presentation",
                           "Game presentation must contain text");
    }
}

// One way to spoil the valid block. The mutation receives the whole block by reference, so it can
// also replace it with an array or a string.
struct BrokenBlock {
    const char* name;
    std::function<void(json&)> mutate;
    const char* message;
};

void expect_refused(const std::vector<BrokenBlock>& cases) {
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        // Rebuilt for every case; sharing one block would let earlier damage trigger the wrong
        // message later.
        json block = full_block();
        broken.mutate(block);
        EXPECT_ZARNU_ERROR(GamePresentation::parse("Demo Game", block), "invalid_presentation", broken.message);
    }
}

// Two messages differ by one letter: "fields" is for a block that is not an object or has too many
// members, "field" for a member with an unknown name.
TEST(GamePresentation, RefusesBrokenBlocks) {
    expect_refused({
        {"an array", [](json& b) { b = json::array(); }, "Unknown game presentation fields"},
        {"a string", [](json& b) { b = "Demo"; }, "Unknown game presentation fields"},
        {"five members", [](json& b) { b["extra"] = 1; }, "Unknown game presentation fields"},
        {"a member named title",
         [](json& b) {
             // Swapping one member for another keeps the count at four, so the count check passes
             // and the name check is the one that answers.
             b.erase("monogram");
             b["title"] = "Demo";
         },
         "Unknown game presentation field"},
        {"names before values",
         [](json& b) {
             b.erase("monogram");
             b["title"] = "Demo";
             // Object keys are sorted, so tagline is visited before title. A parser that checked
             // values while walking the members would complain about the 5 first; the expected
             // message requires all names to be checked beforehand.
             b["tagline"] = 5;
         },
         "Unknown game presentation field"},
        {"artwork not an object", [](json& b) { b["artwork"] = "pixels"; }, "Unknown game artwork descriptor"},
        {"artwork with four members", [](json& b) { b["artwork"].erase("alternative_text"); },
         "Unknown game artwork descriptor"},
        {"artwork with six members", [](json& b) { b["artwork"]["dpi"] = 72; }, "Unknown game artwork descriptor"},
        {"artwork with another fifth member",
         [](json& b) {
             // The replacement keeps five members, so counting them is not enough to refuse this
             // descriptor.
             b["artwork"].erase("alternative_text");
             b["artwork"]["alt"] = "A red square";
         },
         "Unknown game artwork descriptor"},
        {"another format", [](json& b) { b["artwork"]["format"] = "bmp-rgb32-v1"; }, "Unknown game artwork descriptor"},
        {"width as text", [](json& b) { b["artwork"]["width"] = "4"; }, "Unknown game artwork descriptor"},
        {"height as a float", [](json& b) { b["artwork"]["height"] = 2.0; }, "Unknown game artwork descriptor"},
        {"width 0", [](json& b) { b["artwork"]["width"] = 0; }, "Game artwork dimensions exceed 128 pixels"},
        {"width 129", [](json& b) { b["artwork"]["width"] = 129; }, "Game artwork dimensions exceed 128 pixels"},
        {"height negative", [](json& b) { b["artwork"]["height"] = -2; }, "Game artwork dimensions exceed 128 pixels"},
        {"empty alternative text", [](json& b) { b["artwork"]["alternative_text"] = ""; },
         "Game artwork needs alternative text"},
        {"alternative text too long", [](json& b) { b["artwork"]["alternative_text"] = std::string(201, 'a'); },
         text_bound},
        {"alternative text with LF", [](json& b) { b["artwork"]["alternative_text"] = "red\nsquare"; }, control},
        {"alternative text not text", [](json& b) { b["artwork"]["alternative_text"] = true; },
         "Game presentation must contain text"},
        {"pixels not text", [](json& b) { b["artwork"]["bmp_hex"] = nullptr; }, "Game artwork pixels are missing"},
        {"upper-case pixels",
         [](json& b) {
             std::string text = b["artwork"]["bmp_hex"];
             // The cast to unsigned char is required because toupper is undefined for negative
             // values. The text does change: the BMP signature is 424d in hex and becomes 424D.
             for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             b["artwork"]["bmp_hex"] = text;
         },
         "Game artwork encoding exceeds its bound"},
        {"odd pixel text", [](json& b) { b["artwork"]["bmp_hex"] = b["artwork"]["bmp_hex"].get<std::string>() + "0"; },
         "Game artwork encoding exceeds its bound"},
        {"pixel text not hex", [](json& b) { b["artwork"]["bmp_hex"] = "424g"; },
         "Game artwork encoding exceeds its bound"},
        {"pixel text above 98412", [](json& b) { b["artwork"]["bmp_hex"] = std::string(98414, '0'); },
         "Game artwork encoding exceeds its bound"},
        {"empty pixel text", [](json& b) { b["artwork"]["bmp_hex"] = ""; },
         "Game artwork exceeds its 128-pixel bitmap bound"},
        {"header says width 5", [](json& b) { b["artwork"]["width"] = 5; }, not_bmp},
    });
}

// Every block here breaks two rules at once, and the expected message belongs to the rule that
// must be checked first. Moving a check in parse can fail these cases even if each rule still
// works alone.
TEST(GamePresentation, ArtworkRulesInOrder) {
    expect_refused({
        {"descriptor before dimensions",
         [](json& b) {
             b["artwork"]["format"] = "png";
             b["artwork"]["width"] = 500;
         },
         "Unknown game artwork descriptor"},
        {"dimensions before alternative text",
         [](json& b) {
             b["artwork"]["width"] = 500;
             b["artwork"]["alternative_text"] = "";
         },
         "Game artwork dimensions exceed 128 pixels"},
        {"alternative text before pixels",
         [](json& b) {
             b["artwork"]["alternative_text"] = "";
             // A number here would give the missing-pixels message if the pixels were looked at
             // before the alternative text.
             b["artwork"]["bmp_hex"] = 1;
         },
         "Game artwork needs alternative text"},
        {"tagline before monogram",
         [](json& b) {
             b["tagline"] = "a\nb";
             b["monogram"] = "";
         },
         control},
        {"monogram before artwork",
         [](json& b) {
             b["monogram"] = "ABCDE";
             b["artwork"]["width"] = 0;
         },
         "Game monogram must contain one to four characters"},
    });
}

TEST(GamePresentation, BitmapSizes) {
    // 1 by 1: a 4-byte stride and a 58-byte file; the image size may be 0 or 4.
    EXPECT_EQ(testing::bmp_file(1, 1).size(), 58u);
    EXPECT_NO_THROW(validate_presentation_bitmap(testing::bmp_file(1, 1), 1, 1));
    EXPECT_NO_THROW(validate_presentation_bitmap(testing::bmp_file(1, 1, 4), 1, 1));
    // Three is the size of the pixel without its padding. The image size field must hold the
    // padded 4, or 0.
    EXPECT_ZARNU_ERROR(validate_presentation_bitmap(testing::bmp_file(1, 1, 3), 1, 1), "invalid_presentation", not_bmp);

    // Strides of 3 and 5 pixels round 9 and 15 bytes up to 12 and 16.
    EXPECT_NO_THROW(validate_presentation_bitmap(testing::bmp_file(3, 2, 24), 3, 2));
    EXPECT_NO_THROW(validate_presentation_bitmap(testing::bmp_file(5, 1, 16), 5, 1));
    // Likewise 15 is the unpadded row of 5 pixels; only 16 or 0 is accepted.
    EXPECT_ZARNU_ERROR(validate_presentation_bitmap(testing::bmp_file(5, 1, 15), 5, 1), "invalid_presentation",
                       not_bmp);

    // The largest bitmap allowed: 128 pixels take 384 bytes, already a multiple of 4, so 128 rows
    // give 49152 bytes and the header brings it to 49206. In hex that is 98412 digits, exactly the
    // limit for the pixel text.
    const std::string largest = testing::bmp_file(128, 128);
    ASSERT_EQ(largest.size(), 49206u);
    const auto presentation = GamePresentation::parse("Demo Game", json({{"artwork", artwork(128, 128, largest)}}));
    EXPECT_EQ(presentation.artwork->bmp_hex.size(), 98412u);

    const std::string bound = "Game artwork exceeds its 128-pixel bitmap bound";
    // These four fail on size or dimensions before the header is compared, hence the different
    // message: one byte above the maximum, one byte less than a 54-byte header, then a width of 0
    // and a height of 129. The function checks the range itself because it can be called without
    // parse.
    EXPECT_ZARNU_ERROR(validate_presentation_bitmap(largest + '\0', 128, 128), "invalid_presentation", bound);
    EXPECT_ZARNU_ERROR(validate_presentation_bitmap(std::string(53, '\0'), 1, 1), "invalid_presentation", bound);
    EXPECT_ZARNU_ERROR(validate_presentation_bitmap(testing::bmp_file(1, 1), 0, 1), "invalid_presentation", bound);
    EXPECT_ZARNU_ERROR(validate_presentation_bitmap(testing::bmp_file(1, 1), 1, 129), "invalid_presentation", bound);
}

// Each case changes a valid 78-byte, 4 by 2 bitmap, whose padded pixels take 24 bytes; an image
// size of 25 is therefore refused. The header must match the expected form field by field, even
// where other BMP readers would accept the variant, such as top-down rows stored as a negative
// height.
TEST(GamePresentation, BitmapHeaderRules) {
    struct HeaderCase {
        const char* name;
        std::function<void(std::string&)> mutate;
    };
    const std::vector<HeaderCase> cases = {
        {"signature", [](std::string& b) { b[1] = 'A'; }},
        {"file size field", [](std::string& b) { testing::put_le32(b, 2, static_cast<std::uint32_t>(b.size() + 1)); }},
        {"reserved", [](std::string& b) { b[6] = 1; }},
        {"pixel offset", [](std::string& b) { testing::put_le32(b, 10, 58); }},
        {"information header size", [](std::string& b) { testing::put_le32(b, 14, 108); }},
        {"header width 5 for 4", [](std::string& b) { testing::put_le32(b, 18, 5); }},
        {"top-down rows", [](std::string& b) { testing::put_le32(b, 22, static_cast<std::uint32_t>(-2)); }},
        {"planes", [](std::string& b) { b[26] = 2; }},
        {"32 bits per pixel", [](std::string& b) { b[28] = 32; }},
        {"compressed", [](std::string& b) { testing::put_le32(b, 30, 1); }},
        {"image size neither 0 nor exact", [](std::string& b) { testing::put_le32(b, 34, 25); }},
        {"colours used", [](std::string& b) { testing::put_le32(b, 46, 1); }},
        {"important colours", [](std::string& b) { testing::put_le32(b, 50, 1); }},
        {"colour table",
         [](std::string& b) {
             // Adds one palette entry and then updates the file size to 82, the pixel offset to 58
             // and the colour count to 1. The file is consistent with itself, so it is refused for
             // its form and not for a stale field. The size is read after the insertion.
             b.insert(54, 4, '\0');
             testing::put_le32(b, 2, static_cast<std::uint32_t>(b.size()));
             testing::put_le32(b, 10, 58);
             testing::put_le32(b, 46, 1);
         }},
        {"one trailing byte",
         [](std::string& b) {
             b.push_back('\0');
             // With the size field corrected to 79, the file agrees with itself, and the extra
             // byte shows only against the 78 bytes that 4 by 2 pixels need.
             testing::put_le32(b, 2, static_cast<std::uint32_t>(b.size()));
         }},
        {"one byte short",
         [](std::string& b) {
             b.pop_back();
             // The same in the other direction: the field says 77, matching the shortened file but
             // not its dimensions.
             testing::put_le32(b, 2, static_cast<std::uint32_t>(b.size()));
         }},
    };
    // Shows that the untouched bitmap is accepted, so the refusals below are due to the mutations
    // alone.
    EXPECT_NO_THROW(validate_presentation_bitmap(testing::bmp_file(4, 2), 4, 2));
    for (const auto& header_case : cases) {
        SCOPED_TRACE(header_case.name);
        std::string bytes = testing::bmp_file(4, 2);
        header_case.mutate(bytes);
        EXPECT_ZARNU_ERROR(validate_presentation_bitmap(bytes, 4, 2), "invalid_presentation", not_bmp);
        // The same through the manifest block.
        EXPECT_ZARNU_ERROR(GamePresentation::parse("Demo Game", json({{"artwork", artwork(4, 2, bytes)}})),
                           "invalid_presentation", not_bmp);
    }
}

}  // namespace
}  // namespace zarnu
