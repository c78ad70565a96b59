/*
 * Converts between hexadecimal, text and raw bytes, loads JSON vector files and wraps DER keys in
 * PEM. A bad digit, an odd number of digits or a file that does not open throws, so a damaged
 * vector stops the test instead of yielding partial data.
 */
#include "crypto_vectors.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

namespace zarnu::testing {

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hexadecimal digit in a test vector");
}

}  // namespace

std::vector<std::uint8_t> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) throw std::runtime_error("odd hexadecimal length in a test vector");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // The high digit comes first: "1f" gives 1 * 16 + 15 = 31. Empty text gives no bytes.
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> as_bytes(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

nlohmann::json load_wycheproof(const std::string& file_name) {
    std::ifstream in(std::string(ZARNU_VECTORS_DIR) + "/wycheproof/" + file_name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open test vectors " + file_name);
    return nlohmann::json::parse(in);
}

std::string public_key_pem_from_der(std::span<const std::uint8_t> der) {
    // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence
    // the extra 1. For 91 bytes that is 4 * 31 + 1 = 125.
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()));
    // The returned length leaves out the NUL, so 125 shrinks to 124 here, which the loop below
    // splits into lines of 64 and 60.
    base64.resize(static_cast<std::size_t>(length));
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
    return pem + "-----END PUBLIC KEY-----\n";
}

}  // namespace zarnu::testing
