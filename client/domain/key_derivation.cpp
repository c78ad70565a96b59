#include "domain/key_derivation.hpp"

#include <openssl/evp.h>

#include "domain/error.hpp"

namespace zarnu {

namespace {

constexpr std::size_t max_input_length = 4096;

}  // namespace

std::array<std::uint8_t, 32> pbkdf2_sha256(std::string_view secret, std::span<const std::uint8_t> salt,
                                           std::uint32_t iterations) {
    // The library takes the count as an int: anything above its range would
    // wrap to a count of zero or below.
    const bool within_bounds = secret.size() <= max_input_length && salt.size() <= max_input_length &&
                               static_cast<std::int32_t>(iterations) > 0;
    require(within_bounds, "crypto_failure", "Key derivation input exceeds its bound");
    std::array<std::uint8_t, 32> derived{};
    require(PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(),
                              static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                              static_cast<int>(derived.size()), derived.data()) == 1,
            "crypto_failure", "Cannot derive a key");
    return derived;
}

}  // namespace zarnu
