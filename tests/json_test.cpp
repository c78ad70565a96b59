/*
 * Feeds small texts and hand-built values to parse_json, canonical_json and positive_version, and
 * compares the error code, the message or the resulting value. Tables of refused texts go through
 * error_code_of, which turns a thrown Error into its code so that acceptance and refusal can be
 * compared alike. Limits are tried on both sides of their edge, and the closing test compares
 * whole trees with what nlohmann::json::parse builds. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "domain/json.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

std::string nested_arrays(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Gives the code of the thrown Error, or an empty string when the text is accepted. An exception
// of another type is not caught here and fails the calling test. The default limit, 1 << 20 or
// 1048576 bytes, is far above the texts passed without a limit, so size_limit cannot hide the code
// under test.
std::string error_code_of(const std::string& text, std::uint64_t limit = 1 << 20) {
    try {
        parse_json(text, limit);
        return "";
    } catch (const Error& error) {
        return error.code;
    }
}

TEST(ParseJson, DepthRuleAtItsEdges) {
    // A value may sit inside at most 64 containers. The 1 inside 64 arrays is at the edge and
    // inside 65 is too deep. With no inner text the innermost array is itself the deepest value:
    // 65 arrays put it inside 64 and pass, 66 put it inside 65 and fail.
    EXPECT_EQ(error_code_of(nested_arrays(64, "1")), "");
    EXPECT_EQ(error_code_of(nested_arrays(65, "1")), "depth_limit");
    EXPECT_EQ(error_code_of(nested_arrays(65, "")), "");
    EXPECT_EQ(error_code_of(nested_arrays(66, "")), "depth_limit");
    // Objects count the same way: a key inside 65 containers is too deep.
    std::string deep_object;
    for (int i = 0; i < 64; ++i) deep_object += "{\"k\":";
    EXPECT_EQ(error_code_of(deep_object + "1" + std::string(64, '}')), "");
    EXPECT_EQ(error_code_of("[" + deep_object + "1" + std::string(64, '}') + "]"), "depth_limit");
}

TEST(ParseJson, DepthFailureMessage) {
    EXPECT_ZARNU_ERROR(parse_json(nested_arrays(65, "1"), 4096), "depth_limit", "JSON nesting exceeds 64 levels");
}

TEST(ParseJson, HugeNestingIsRefusedWithoutDeepRecursion) {
    // The brackets are never closed, so reading to the end would give invalid_json; depth_limit
    // shows that parsing stopped at the depth rule. The limit equals the text's size, which keeps
    // size_limit from answering first.
    std::string text(100000, '[');
    EXPECT_ZARNU_CODE(parse_json(text, text.size()), "depth_limit");
}

TEST(ParseJson, RefusedTextsByCode) {
    struct Case {
        std::string text;
        std::string code;
    };
    const std::vector<Case> cases{
        {R"({"a":1,"a":2})", "duplicate_key"},
        {R"({"a":1,"\u0061":2})", "duplicate_key"},
        {R"({"a":{"b":1,"b":1}})", "duplicate_key"},
        {"1.0", "invalid_number"},
        {"1e2", "invalid_number"},
        {"0E0", "invalid_number"},
        {"-0.5", "invalid_number"},
        {"[0.5]", "invalid_number"},
        {"18446744073709551616", "invalid_number"},
        {"1e999", "invalid_json"},
        {"", "invalid_json"},
        {"   ", "invalid_json"},
        {"{} {}", "invalid_json"},
        {"[1] x", "invalid_json"},
        {"/* c */ 1", "invalid_json"},
        {"[1,]", "invalid_json"},
        {"\"\xff\"", "invalid_json"},
        {"\"a\nb\"", "invalid_json"},
        {R"("\ud800")", "invalid_json"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_code_of(c.text), c.code) << c.text;
}

TEST(ParseJson, AcceptedTexts) {
    // Duplicates count within one object only: siblings and nested objects may reuse a key.
    EXPECT_EQ(parse_json(R"([{"a":1},{"a":2}])", 100)[1]["a"], 2);
    EXPECT_EQ(parse_json(R"({"a":{"a":1}})", 100)["a"]["a"], 1);
    auto max = parse_json("18446744073709551615", 100);
    EXPECT_TRUE(max.is_number_unsigned());
    EXPECT_EQ(max.get<std::uint64_t>(), UINT64_MAX);
    auto negative = parse_json("-9223372036854775808", 100);
    // The library's is_number_integer is also true for unsigned values, so the second half is
    // needed to show that the lowest signed 64-bit value is held as signed.
    EXPECT_TRUE(negative.is_number_integer() && !negative.is_number_unsigned());
    EXPECT_EQ(parse_json("-0", 100), 0);
    EXPECT_EQ(parse_json("\xef\xbb\xbf{\"x\":true}", 100)["x"], true);
}

TEST(ParseJson, LibraryErrorsKeepTheLibraryText) {
    try {
        parse_json("{", 10);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.code, "invalid_json");
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(std::string(error.what()).rfind("[json.exception.", 0), 0u) << error.what();
    }
}

// The library stops reading at a NUL byte as if the text ended there; what
// follows the value must be refused all the same, in the library's words for
// any other byte in that place: the same position and reason, with the NUL
// as what was read last.
TEST(ParseJson, ContentAfterANulIsRefusedLikeAnyOtherByte) {
    // The last value spans lines and ends in blanks, so the reported position is also checked away
    // from the first line.
    const std::vector<std::string> values{R"({"a":1})", "[1]", "7", "\"s\"", "{\"a\":\n 1}\n  "};
    // The lengths are given because a plain literal would be cut at its first NUL.
    const std::vector<std::string> tails{std::string(1, '\0'), std::string("\0junk", 5), std::string("\0\0", 2)};
    for (const std::string& value : values) {
        std::string other_byte_message;
        try {
            // The library's answer to byte 01 in the same place serves as the model for the
            // expected message.
            parse_json(value + "\x01", 100);
            ADD_FAILURE() << "a control byte after the value passed";
        } catch (const Error& error) {
            other_byte_message = error.what();
        }
        const std::string read_last = "last read: '";
        ASSERT_NE(other_byte_message.find(read_last), std::string::npos) << other_byte_message;
        // Keeps the model up to what was read last, which holds the position and reason, and puts
        // the NUL in place of byte 01.
        const std::string expected = other_byte_message.substr(0, other_byte_message.find(read_last)) + read_last +
                                     "<U+0000>'; expected end of input";
        for (const std::string& tail : tails) {
            EXPECT_ZARNU_ERROR(parse_json(value + tail, 100), "invalid_json", expected);
        }
    }
}

TEST(ParseJson, SizeLimitIsInclusive) {
    // The text is 9 bytes long: a limit of 9 accepts it and a limit of 8 refuses it.
    const std::string text = R"({"k":"v"})";
    EXPECT_NO_THROW(parse_json(text, text.size()));
    EXPECT_ZARNU_ERROR(parse_json(text, text.size() - 1), "size_limit", "JSON exceeds its size limit");
    // The size is checked before anything is parsed.
    EXPECT_ZARNU_CODE(parse_json("not json at all", 3), "size_limit");
}

TEST(ParseJson, FloatMessage) {
    EXPECT_ZARNU_ERROR(parse_json("[1, 2.5]", 100), "invalid_number",
                       "Floating point numbers are not allowed in protocol data");
    EXPECT_ZARNU_ERROR(parse_json(R"({"a":1,"a":1})", 100), "duplicate_key", "JSON contains a duplicate object key");
}

TEST(CanonicalJson, ByteForByte) {
    // Canonical form sorts keys, drops blanks between tokens, and here escapes just the quote and
    // the backslash.
    auto value = parse_json(R"({"b":[1,-2,true,null],"a":"say \"hi\" \\ now"})", 1000);
    EXPECT_EQ(canonical_json(value), R"({"a":"say \"hi\" \\ now","b":[1,-2,true,null]})");

    // Line feed, control bytes and UTF-8 pass through raw, where usual JSON output would escape
    // the control bytes. Z sorts before a because keys are ordered by byte value.
    nlohmann::json raw = {{"text", std::string("line\nfeed\x01\x7f\xc3\xa9")}, {"Z", 0}, {"a", nlohmann::json::object()}};
    EXPECT_EQ(canonical_json(raw), std::string("{\"Z\":0,\"a\":{},\"text\":\"line\nfeed\x01\x7f\xc3\xa9\"}"));
    EXPECT_EQ(canonical_json(nlohmann::json::array()), "[]");
}

TEST(CanonicalJson, RefusesFloatsAnywhere) {
    nlohmann::json value = {{"a", {{"b", nlohmann::json::array({1, nlohmann::json::array({2.5})})}}}};
    EXPECT_ZARNU_ERROR(canonical_json(value), "invalid_number", "Cannot canonicalize floating point data");
    // Binary and discarded values have no canonical form either and share the code for floats.
    EXPECT_ZARNU_CODE(canonical_json(nlohmann::json::binary({1, 2})), "invalid_number");
    EXPECT_ZARNU_CODE(canonical_json(nlohmann::json(nlohmann::json::value_t::discarded)), "invalid_number");
}

TEST(PositiveVersion, AcceptsOnlyPositiveIntegers) {
    EXPECT_EQ(positive_version(parse_json("1", 10)), 1u);
    // A value built from std::int64_t is stored as signed, while the parser stores 1 as unsigned;
    // both kinds must be accepted.
    EXPECT_EQ(positive_version(nlohmann::json(std::int64_t{7})), 7u);
    EXPECT_ZARNU_ERROR(positive_version(parse_json("0", 10)), "invalid_version", "Metadata version must be positive");
    // A signed zero gets this message, while the unsigned zero from the parser gets the shorter
    // one above. 2.0 is refused for its type although its value is whole.
    for (const nlohmann::json& bad : {nlohmann::json(-1), nlohmann::json("1"), nlohmann::json(true),
                                      nlohmann::json(2.0), nlohmann::json(std::int64_t{0})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_ZARNU_ERROR(positive_version(bad), "invalid_version", "Metadata version must be a positive integer");
    }
}

}  // namespace
}  // namespace zarnu

namespace zarnu {
namespace {

// The strict reader builds its own value from the parser's events; it must
// build exactly what the library's own reader builds.
TEST(ParseJson, BuildsTheSameValueAsTheLibrary) {
    const std::string text = R"({"files":[{"path":"a","length":0,"ok":true},{"path":"b","n":null,"x":[[],{}]}],)"
                             R"("neg":-5,"big":18446744073709551615,"s":"caf\u00e9 \"q\"","e":{},"arr":[1,[2,[3]]]})";
    EXPECT_EQ(parse_json(text, text.size()), nlohmann::json::parse(text));
    std::string many = "[";
    // Every element but the first brings its own leading comma, giving 20000 one-key objects in
    // one array.
    for (int i = 0; i < 20000; ++i) many += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
    many += "]";
    auto parsed = parse_json(many, many.size());
    ASSERT_EQ(parsed.size(), 20000u);
    EXPECT_EQ(parsed, nlohmann::json::parse(many));
    // A bare number has no container around it, so the reader must also store a value at the root.
    EXPECT_EQ(parse_json("7", 1), 7);
}

}  // namespace
}  // namespace zarnu
