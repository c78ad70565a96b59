/*
 * Checks how a launcher version reference, made of a build ID and a manifest SHA-256, is read from
 * JSON and written back. The strict `from_json` throws the program's own errors for bad values and
 * lets the JSON library's exceptions through for bad shapes. `spelled` and `named_digest` read the
 * same kinds of input without throwing. The last test reads through `optional_from_json`, which
 * also accepts null and otherwise passes on the strict errors.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_folder/launcher_version_reference.hpp"
#include "domain/json.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using nlohmann::json;

// 64 lower-case hex digits, the form the strict reader accepts; the tests spoil it by length or by
// case.
const std::string sha(64, 'c');

TEST(LauncherVersionReference, StoredTextRoundTripsWithKeysOfALaterVersion) {
    // Spelled out here rather than built by the code under test.
    const std::string stored =
        R"({"build_id":"1.2-b","channel":"beta","manifest_sha256":")" + sha + R"(","signed":{"by":["a",2]}})";
    const auto reference = LauncherVersionReference::from_json(json::parse(stored));
    EXPECT_EQ(reference.build_id, "1.2-b");
    EXPECT_EQ(reference.manifest_sha256, sha);
    // Keys the reader does not know are kept with their nested values, so rewriting a record does
    // not lose them. The inner braces around "a" and 2 build a JSON array, since its elements are
    // not key and value pairs.
    EXPECT_EQ(reference.other_keys, (json{{"channel", "beta"}, {"signed", {{"by", {"a", 2}}}}}));
    // The JSON library keeps object keys sorted, so "channel" comes out between the two known
    // keys. The stored text is written in that order and can be compared as text.
    EXPECT_EQ(reference.to_json().dump(), stored);

    const LauncherVersionReference plain{"1.2-b", sha};
    EXPECT_EQ(plain.to_json().dump(), R"({"build_id":"1.2-b","manifest_sha256":")" + sha + R"("})");
    // A reference without other keys must also survive a round trip through its own output.
    EXPECT_EQ(LauncherVersionReference::from_json(plain.to_json()), plain);
    EXPECT_NE(reference, plain) << "the keys a reference keeps are part of it";
}

TEST(LauncherVersionReference, RefusesABadShapeAsTheStoreAlwaysHas) {
    const std::string bad_sha = "Launcher manifest identity is invalid";
    const std::string bad_build = "Game and build IDs use lower-case letters, digits, dots and hyphens";
    // Each row is an object of a readable shape whose values are wrong. The code and the message
    // are both compared, because callers can tell the digest's errors from the build ID's by
    // either.
    const struct {
        const char* what;
        json value;
        const char* code;
        std::string message;
    } refused[] = {
        {"short SHA-256", {{"build_id", "1.2-b"}, {"manifest_sha256", sha.substr(1)}}, "launcher_state", bad_sha},
        {"upper-case SHA-256", {{"build_id", "1.2-b"}, {"manifest_sha256", std::string(64, 'C')}}, "launcher_state",
         bad_sha},
        {"build ID with upper case", {{"build_id", "B"}, {"manifest_sha256", sha}}, "invalid_identity", bad_build},
        {"empty build ID", {{"build_id", ""}, {"manifest_sha256", sha}}, "invalid_identity", bad_build},
        // Both wrong: the SHA-256 is what is named.
        {"both wrong", {{"build_id", "B"}, {"manifest_sha256", "abc"}}, "launcher_state", bad_sha},
        {"bad SHA-256, no build ID", {{"manifest_sha256", "abc"}}, "launcher_state", bad_sha},
    };
    // The last row has no build ID at all and still reports the digest. The digest must therefore
    // be checked before the build ID is read, or the library's missing-key exception would come
    // first.
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        EXPECT_ZARNU_ERROR(LauncherVersionReference::from_json(row.value), row.code, row.message);
        EXPECT_NO_THROW(LauncherVersionReference::spelled(row.value)) << "spelled() checks no value";
    }

    // Shapes the JSON library refuses are left for the caller to name.
    for (const json& shape : std::vector<json>{json{{"manifest_sha256", sha}},
                                               json{{"build_id", "1.2-b"}},
                                               json{{"build_id", 7}, {"manifest_sha256", sha}},
                                               json{{"build_id", "1.2-b"}, {"manifest_sha256", nullptr}},
                                               json(nullptr), json(42), json(sha), json::array()}) {
        SCOPED_TRACE(shape.dump());
        // json::exception is the base of both the missing-key and the wrong-type errors, so one
        // check covers all these shapes.
        EXPECT_THROW(LauncherVersionReference::from_json(shape), json::exception);
        // Where the strict reader throws, the lenient one gives no reference at all, not one that
        // is half filled.
        EXPECT_EQ(LauncherVersionReference::spelled(shape), std::nullopt);
    }
}

TEST(LauncherVersionReference, LenientReadsNeverThrow) {
    const json odd = {{"build_id", "B"}, {"manifest_sha256", "abc"}, {"note", 1}};
    const auto spelled = LauncherVersionReference::spelled(odd);
    ASSERT_TRUE(spelled);
    // The bad values and the extra key must come back exactly as they were read.
    EXPECT_EQ(spelled->to_json(), odd);

    const struct {
        json value;
        std::string digest;
    } digests[] = {
        {{{"build_id", "1.2-b"}, {"manifest_sha256", sha}}, sha},
        {{{"manifest_sha256", "abc"}}, "abc"},
        {{{"build_id", "1.2-b"}}, ""},
        {{{"manifest_sha256", 7}}, ""},
        {nullptr, ""},
        {json::array({sha}), ""},
    };
    // The digest text is returned as it stands: "abc" comes back although it is far too short, and
    // no build ID is needed to read it.
    for (const auto& row : digests) {
        SCOPED_TRACE(row.value.dump());
        EXPECT_EQ(LauncherVersionReference::named_digest(row.value), row.digest);
    }
}

// How the store record reads a slot that holds null or a reference.
TEST(LauncherVersionReference, ReferenceShape) {
    // `from_json` itself throws on null, so the optional reader has to deal with null before
    // calling it.
    EXPECT_NO_THROW(optional_from_json<LauncherVersionReference>(nullptr));
    EXPECT_NO_THROW(
        optional_from_json<LauncherVersionReference>({{"build_id", "1.2-b"}, {"manifest_sha256", sha}, {"extra", 1}}));

    // Errors from the strict reader pass through with their own codes and do not turn into an
    // absent reference.
    EXPECT_ZARNU_CODE(optional_from_json<LauncherVersionReference>({{"build_id", "1.2-b"}, {"manifest_sha256", "abc"}}),
                      "launcher_state");
    EXPECT_ZARNU_CODE(optional_from_json<LauncherVersionReference>({{"build_id", "B"}, {"manifest_sha256", sha}}),
                      "invalid_identity");
    // Shapes the JSON library refuses are left for the caller to name.
    EXPECT_THROW(optional_from_json<LauncherVersionReference>({{"manifest_sha256", sha}}), nlohmann::json::exception);
    EXPECT_THROW(optional_from_json<LauncherVersionReference>({{"build_id", 7}, {"manifest_sha256", sha}}),
                 nlohmann::json::exception);
    // Only null stands for an absent reference; a number or a bare digest string is still a bad
    // shape.
    EXPECT_THROW(optional_from_json<LauncherVersionReference>(42), nlohmann::json::exception);
    EXPECT_THROW(optional_from_json<LauncherVersionReference>(sha), nlohmann::json::exception);
}

}  // namespace
}  // namespace zarnu
