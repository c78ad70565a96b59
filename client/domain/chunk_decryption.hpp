#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zarnu {

// Opens one sealed record (ciphertext followed by its 16-byte tag) with
// ChaCha20-Poly1305, authenticating `associated_data` (at most 4096 bytes)
// with it. The record carries at most `chunk_bound` plaintext bytes; they are
// written to the start of `output`, and their number is returned. When the
// record cannot be authenticated, the output holds no plaintext afterwards.
std::uint64_t decrypt_chacha20_poly1305(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                        std::string_view associated_data, std::string_view sealed_record,
                                        std::span<std::uint8_t> output, std::uint64_t chunk_bound);

}  // namespace zarnu
