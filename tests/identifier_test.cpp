/*
 * Runs validate_identifier over a table of accepted and refused texts, comparing the exact code
 * and message of each refusal, and checks the tag that native_platform returns.
 */
#include <gtest/gtest.h>

#include "domain/identifier.hpp"
#include "platform/paths/native_platform.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

TEST(ValidateIdentifier, Rules) {
    const std::string invalid = "Game and build IDs use lower-case letters, digits, dots and hyphens";
    struct Case {
        std::string text;
        std::string code;
        std::string message;
    };
    // An empty code marks a text that must pass. Length and alphabet come first, under
    // invalid_identity, together with "." and "..". Texts that pass those can still fail as paths:
    // "..." and "1.0." end in a dot, and "nul.demo" is reserved for the part before its dot. Only
    // whole device names count, so "com1" is refused while "com0", "com10" and "console" pass.
    const std::vector<Case> cases{
        {"a", "", ""},
        {std::string(80, 'a'), "", ""},
        {"-a.b-", "", ""},
        {"1.0.3", "", ""},
        {"com0", "", ""},
        {"com10", "", ""},
        {"console", "", ""},
        {std::string(81, 'a'), "invalid_identity", invalid},
        {"", "invalid_identity", invalid},
        {".", "invalid_identity", invalid},
        {"..", "invalid_identity", invalid},
        {"Game", "invalid_identity", invalid},
        {"my_game", "invalid_identity", invalid},
        {"a/b", "invalid_identity", invalid},
        {"a b", "invalid_identity", invalid},
        {"caf\xc3\xa9", "invalid_identity", invalid},
        {"...", "unsafe_path", "Path is not portable across supported platforms"},
        {"1.0.", "unsafe_path", "Path is not portable across supported platforms"},
        {"con", "unsafe_path", "Path uses a reserved platform name"},
        {"nul.demo", "unsafe_path", "Path uses a reserved platform name"},
        {"com1", "unsafe_path", "Path uses a reserved platform name"},
    };
    for (const auto& c : cases) {
        if (c.code.empty()) {
            EXPECT_NO_THROW(validate_identifier(c.text)) << c.text;
        } else {
            EXPECT_ZARNU_ERROR(validate_identifier(c.text), c.code, c.message);
        }
    }
}

TEST(NativePlatform, IsTheMacTag) { EXPECT_EQ(native_platform(), "macos-aarch64"); }

}  // namespace
}  // namespace zarnu
