#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_folder/launcher_identity.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

const std::string digest_text = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(LauncherIdentity, HashIdentityIsSixtyFourLowerCaseHexDigits) {
    EXPECT_NO_THROW(hash_identity(digest_text));
    for (const std::string& bad : std::vector<std::string>{digest_text.substr(1), digest_text + "0", " " + digest_text.substr(1),
                                  digest_text.substr(0, 63) + "A", digest_text.substr(0, 63) + "g",
                                  std::string(), digest_text.substr(0, 63) + '\0'}) {
        SCOPED_TRACE(bad);
        EXPECT_ZARNU_ERROR(hash_identity(bad), "launcher_state", "Launcher manifest identity is invalid");
    }
}

TEST(LauncherIdentity, NonceIdentityIsThirtyTwoLowerCaseHexDigits) {
    EXPECT_NO_THROW(nonce_identity(digest_text.substr(0, 32)));
    for (const std::string& bad : std::vector<std::string>{digest_text.substr(0, 31), digest_text.substr(0, 33), digest_text,
                                  "0123456789ABCDEF0123456789abcdef"}) {
        SCOPED_TRACE(bad);
        EXPECT_ZARNU_ERROR(nonce_identity(bad), "launcher_state", "Launcher startup identity is invalid");
    }
}

TEST(LauncherIdentity, ReferenceShape) {
    EXPECT_NO_THROW(reference_shape(nullptr));
    EXPECT_NO_THROW(reference_shape({{"build_id", "1.2-b"}, {"manifest_sha256", digest_text}, {"extra", 1}}));

    EXPECT_ZARNU_CODE(reference_shape({{"build_id", "1.2-b"}, {"manifest_sha256", "abc"}}), "launcher_state");
    EXPECT_ZARNU_CODE(reference_shape({{"build_id", "B"}, {"manifest_sha256", digest_text}}), "invalid_identity");
    // Shapes the JSON library refuses are left for the caller to name.
    EXPECT_THROW(reference_shape({{"manifest_sha256", digest_text}}), nlohmann::json::exception);
    EXPECT_THROW(reference_shape({{"build_id", 7}, {"manifest_sha256", digest_text}}), nlohmann::json::exception);
    EXPECT_THROW(reference_shape(42), nlohmann::json::exception);
    EXPECT_THROW(reference_shape(digest_text), nlohmann::json::exception);
}

}  // namespace
}  // namespace zarnu
