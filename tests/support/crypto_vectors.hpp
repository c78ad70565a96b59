#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarnu::testing {

// The tests' own hexadecimal and base64 helpers, so that vectors are decoded
// without the code under test.
std::vector<std::uint8_t> from_hex(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string as_text(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> as_bytes(std::string_view text);

// A file of the project's copy of the Wycheproof vectors (tests/vectors), parsed whole.
nlohmann::json load_wycheproof(const std::string& file_name);

// SubjectPublicKeyInfo DER wrapped in "PUBLIC KEY" PEM armour.
std::string public_key_pem_from_der(std::span<const std::uint8_t> der);

}  // namespace zarnu::testing
