/*
 * Checks that hash_identity accepts exactly 64 and nonce_identity exactly 32 lower-case
 * hexadecimal digits, and that other text is refused with the message belonging to each.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_folder/launcher_identity.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

// Sixteen digits four times over; its first 32 characters serve as a valid nonce.
const std::string digest_text = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(LauncherIdentity, HashIdentityIsSixtyFourLowerCaseHexDigits) {
    EXPECT_NO_THROW(hash_identity(digest_text));
    // The space, "A", "g" and zero byte cases keep the length at 64, so only a check of each
    // character can refuse them.
    for (const std::string& bad : std::vector<std::string>{digest_text.substr(1), digest_text + "0", " " + digest_text.substr(1),
                                  digest_text.substr(0, 63) + "A", digest_text.substr(0, 63) + "g",
                                  std::string(), digest_text.substr(0, 63) + '\0'}) {
        SCOPED_TRACE(bad);
        EXPECT_ZARNU_ERROR(hash_identity(bad), "launcher_state", "Launcher manifest identity is invalid");
    }
}

TEST(LauncherIdentity, NonceIdentityIsThirtyTwoLowerCaseHexDigits) {
    EXPECT_NO_THROW(nonce_identity(digest_text.substr(0, 32)));
    // The last entry has the right length and fails on its capitals alone.
    for (const std::string& bad : std::vector<std::string>{digest_text.substr(0, 31), digest_text.substr(0, 33), digest_text,
                                  "0123456789ABCDEF0123456789abcdef"}) {
        SCOPED_TRACE(bad);
        EXPECT_ZARNU_ERROR(nonce_identity(bad), "launcher_state", "Launcher startup identity is invalid");
    }
}

}  // namespace
}  // namespace zarnu
