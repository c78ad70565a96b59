#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarnu {

// PBKDF2-HMAC-SHA-256 with a 32-byte output. Secret and salt are at most 4096
// bytes each; the iteration count is 1 to 2147483647.
std::array<std::uint8_t, 32> pbkdf2_sha256(std::string_view secret, std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations);

}  // namespace zarnu
