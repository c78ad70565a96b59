/*
 * Opens a sealed record in one pass through OpenSSL's EVP interface, with all lengths checked
 * before the library sees any data. The calls follow a fixed order: cipher, tag, key and nonce,
 * associated data, ciphertext, then the final tag check. Plaintext reaches the caller's buffer
 * before that last check, so failures from the ciphertext step on share one path that wipes it.
 */
#include "domain/chunk_decryption.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "domain/error.hpp"

namespace zarnu {

namespace {

constexpr std::size_t tag_length = 16;
constexpr std::size_t max_associated_data = 4096;
// Keeps a record's length, tag included, within the library's int lengths.
constexpr std::uint64_t chunk_bound_limit = 2147483632;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool within_bounds(std::string_view associated_data, std::string_view sealed_record, std::size_t output_length,
                   std::uint64_t chunk_bound) {
    // The largest bound accepted is 2147483631; with the 16 tag bytes that makes 2147483647, the
    // largest 32-bit int.
    if (chunk_bound >= chunk_bound_limit) return false;
    // The size is compared with the tag length first because the subtraction is unsigned: a
    // 10-byte record would wrap to a huge length. A record of exactly 16 bytes is valid and
    // carries an empty chunk.
    if (sealed_record.size() < tag_length || sealed_record.size() - tag_length > chunk_bound) return false;
    return output_length >= sealed_record.size() - tag_length && associated_data.size() <= max_associated_data;
}

}  // namespace

std::uint64_t decrypt_chacha20_poly1305(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                        std::string_view associated_data, std::string_view sealed_record,
                                        std::span<std::uint8_t> output, std::uint64_t chunk_bound) {
    // Has to come before the casts to int below, which rely on these bounds.
    require(within_bounds(associated_data, sealed_record, output.size(), chunk_bound), "encrypted_format",
            "AEAD record or associated data exceeds its bound");
    const std::size_t plain_length = sealed_record.size() - tag_length;
    const std::string_view ciphertext = sealed_record.substr(0, plain_length);
    const std::string_view tag = sealed_record.substr(plain_length);

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    // Only the cipher is chosen here; key and nonce follow in a second call. The cipher's default
    // nonce length is 12 bytes, which the parameter type already guarantees, so no length is set.
    require(context && EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1,
            "crypto_failure", "Cannot initialize authenticated chunk decryption");
    require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_length),
                                const_cast<unsigned char*>(bytes(tag))) == 1 &&
                EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1,
            "crypto_failure", "Cannot set authenticated chunk parameters");
    int ignored = 0;
    // A null output pointer tells OpenSSL that the input is associated data, to be authenticated
    // but not decrypted. It must go in before the ciphertext.
    require(EVP_DecryptUpdate(context.get(), nullptr, &ignored, bytes(associated_data),
                              static_cast<int>(associated_data.size())) == 1,
            "crypto_failure", "Cannot decrypt authenticated chunk");

    // From here on the output may hold plaintext that the tag has not vouched
    // for; a caller must never be able to use it, so every failure wipes it.
    auto refuse = [&](const char* code, const char* message) {
        // Clears only the part this record could have filled; the rest of a larger buffer is left
        // alone.
        if (plain_length > 0) OPENSSL_cleanse(output.data(), plain_length);
        throw Error(code, message);
    };
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), output.data(), &written, bytes(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1)
        refuse("crypto_failure", "Cannot decrypt authenticated chunk");
    // The sign is tested first, since a negative count cast to an unsigned type would look huge.
    if (written < 0 || static_cast<std::size_t>(written) > plain_length)
        refuse("crypto_failure", "Unexpected authenticated chunk output");

    std::array<unsigned char, tag_length> scratch{};
    int finished = 0;
    // This call compares the tag. The verdict is kept so that the scratch buffer is cleared on
    // success and failure alike before anything is thrown.
    const int verdict = EVP_DecryptFinal_ex(context.get(), scratch.data(), &finished);
    OPENSSL_cleanse(scratch.data(), scratch.size());
    if (verdict != 1) refuse("authentication_failed", "Encrypted chunk authentication failed");
    // A stream cipher yields as many bytes as it takes in, so the update must already have
    // produced everything and the final call nothing.
    if (finished != 0 || static_cast<std::size_t>(written) != plain_length)
        refuse("crypto_failure", "Authenticated chunk length differs");
    return plain_length;
}

}  // namespace zarnu
