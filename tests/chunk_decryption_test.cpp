/*
 * Checks decrypt_chacha20_poly1305 against Wycheproof vectors and against records sealed here with
 * OpenSSL. Test data flows from random_bytes through make_sealed and seal into a Sealed, whose
 * fields go to the call under test together with an output buffer prefilled with a known byte.
 * Afterwards the buffer shows what happened: plaintext on success, zeros after failed
 * authentication, the filler where nothing may be written. Two kinds of refusal are kept apart,
 * since a bounds refusal leaves the buffer as it was while a tag mismatch wipes it.
 */
#include "domain/chunk_decryption.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto_vectors.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using testing::as_text;
using testing::from_hex;

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
// Filler for output buffers. It has to differ from zero, because the tests tell a wiped byte (0)
// from a byte that was never written (0xA5).
constexpr std::uint8_t untouched = 0xA5;

// A length of zero returns an empty vector without calling RAND_bytes, so zero-length plaintext
// and associated data work. The length is narrowed to int for the call, so it must fit in one.
std::vector<std::uint8_t> random_bytes(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    if (length > 0 && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) throw std::runtime_error("RAND_bytes");
    return bytes;
}

// Seals with the library directly: ciphertext followed by the 16-byte tag.
std::string seal(const Key& key, const Nonce& nonce, const std::string& associated_data,
                 const std::vector<std::uint8_t>& plaintext) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // ChaCha20 is a stream cipher, so the ciphertext is as long as the plaintext; the extra 16
    // bytes take the tag. A 1000-byte plaintext gives a 1016-byte record.
    std::vector<unsigned char> sealed(plaintext.size() + 16);
    int length = 0;
    int final_length = 0;
    // The steps must run in this order, and && stops at the first that fails. Associated data goes
    // in first, with a null output because it is authenticated but not encrypted. The second
    // update overwrites length, so the final call starts just after the ciphertext. The tag can be
    // read only after that final call.
    bool ok = EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(associated_data.data()),
                                static_cast<int>(associated_data.size())) == 1 &&
              EVP_EncryptUpdate(context, sealed.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
              EVP_EncryptFinal_ex(context, sealed.data() + length, &final_length) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plaintext.size()) == 1;
    // Freed before the result is tested, so the throw below does not leak the context.
    EVP_CIPHER_CTX_free(context);
    if (!ok) throw std::runtime_error("sealing failed");
    return as_text(sealed);
}

struct Sealed {
    Key key{};
    Nonce nonce{};
    std::string associated_data;
    std::vector<std::uint8_t> plaintext;
    std::string record;
};

Sealed make_sealed(std::size_t plain_length, std::size_t associated_length) {
    Sealed sealed;
    // Key and nonce are new on each call, so a failing run cannot be repeated with the same bytes.
    // The lengths 32 and 12 must match the arrays they are copied into.
    auto key = random_bytes(32);
    auto nonce = random_bytes(12);
    std::copy(key.begin(), key.end(), sealed.key.begin());
    std::copy(nonce.begin(), nonce.end(), sealed.nonce.begin());
    sealed.associated_data = as_text(random_bytes(associated_length));
    sealed.plaintext = random_bytes(plain_length);
    sealed.record = seal(sealed.key, sealed.nonce, sealed.associated_data, sealed.plaintext);
    return sealed;
}

// Checks the half-open range that starts at from and ends before to. An empty range gives true, so
// a check over zero plaintext bytes passes. The caller must keep from <= to <= bytes.size().
bool all_equal(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to, std::uint8_t value) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
                       [value](std::uint8_t byte) { return byte == value; });
}

// Wycheproof's ChaCha20-Poly1305 file maps onto the interface as: key -> key,
// iv -> nonce, aad -> associated data, ct followed by tag -> the sealed record,
// msg -> the expected plaintext. The chunk bound is the format's 65536, above
// every message in the file. Only groups with a 96-bit nonce are used: the
// nonce is a fixed 12-byte type here, so other sizes cannot be expressed at all.
TEST(ChunkDecryptionVectors, WycheproofTwelveByteNonceGroups) {
    nlohmann::json file = testing::load_wycheproof("chacha20_poly1305_test.json");
    int valid = 0;
    int invalid = 0;
    for (const auto& group : file.at("testGroups")) {
        // The file gives sizes in bits: 96 is the 12 bytes of Nonce, and below, 256 is the 32
        // bytes of Key and 128 the 16 bytes of the tag.
        if (group.at("ivSize").get<int>() != 96) continue;
        ASSERT_EQ(group.at("keySize").get<int>(), 256);
        ASSERT_EQ(group.at("tagSize").get<int>(), 128);
        for (const auto& test : group.at("tests")) {
            SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()));
            auto key_bytes = from_hex(test.at("key").get<std::string>());
            auto nonce_bytes = from_hex(test.at("iv").get<std::string>());
            Key key{};
            Nonce nonce{};
            // std::copy does not check the destination, so these copies rely on the hex strings
            // having the sizes asserted for the group.
            std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
            std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
            std::string associated_data = as_text(from_hex(test.at("aad").get<std::string>()));
            auto expected = from_hex(test.at("msg").get<std::string>());
            std::string record = as_text(from_hex(test.at("ct").get<std::string>())) +
                                 as_text(from_hex(test.at("tag").get<std::string>()));
            // Eight filler bytes past the message reveal a write beyond the plaintext.
            std::vector<std::uint8_t> output(expected.size() + 8, untouched);
            const std::string result = test.at("result").get<std::string>();
            if (result == "valid") {
                ++valid;
                std::uint64_t written = 0;
                ASSERT_NO_THROW(written = decrypt_chacha20_poly1305(key, nonce, associated_data, record, output, 65536));
                EXPECT_EQ(written, expected.size());
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()));
                EXPECT_TRUE(all_equal(output, expected.size(), output.size(), untouched));
            } else {
                // Any other verdict, such as Wycheproof's "acceptable", stops the test here
                // instead of being counted as a refusal.
                ASSERT_EQ(result, "invalid");
                ++invalid;
                EXPECT_ZARNU_ERROR(decrypt_chacha20_poly1305(key, nonce, associated_data, record, output, 65536),
                                   "authentication_failed", "Encrypted chunk authentication failed");
                EXPECT_TRUE(all_equal(output, 0, expected.size(), 0));
            }
        }
    }
    // Exact totals keep the loop from passing without doing its work: if the file lost tests or
    // the nonce filter skipped too many groups, the expectations above would just run less often.
    EXPECT_EQ(valid, 256);
    EXPECT_EQ(invalid, 60);
}

TEST(ChunkDecryption, RoundTripWritesThePlaintextAndNothingBeyondIt) {
    Sealed sealed = make_sealed(1000, 37);
    // Ten bytes longer than the plaintext, while the bound is exactly 1000, so the filler in bytes
    // 1000 to 1009 shows where writing stopped.
    std::vector<std::uint8_t> output(1010, untouched);
    EXPECT_EQ(decrypt_chacha20_poly1305(sealed.key, sealed.nonce, sealed.associated_data, sealed.record, output, 1000),
              1000u);
    EXPECT_TRUE(std::equal(sealed.plaintext.begin(), sealed.plaintext.end(), output.begin()));
    EXPECT_TRUE(all_equal(output, 1000, 1010, untouched));
}

TEST(ChunkDecryption, EmptyChunkOpensToNothing) {
    Sealed sealed = make_sealed(0, 12);
    ASSERT_EQ(sealed.record.size(), 16u);
    // The record is the tag alone, so an empty output and a zero bound are enough.
    EXPECT_EQ(decrypt_chacha20_poly1305(sealed.key, sealed.nonce, sealed.associated_data, sealed.record, {}, 0), 0u);
    std::string other_data = sealed.associated_data;
    // The tag covers the associated data even when there is no ciphertext, so one changed bit
    // there must still fail.
    other_data[0] ^= 1;
    EXPECT_ZARNU_CODE(decrypt_chacha20_poly1305(sealed.key, sealed.nonce, other_data, sealed.record, {}, 0),
                      "authentication_failed");
}

// Every single-bit change of what the tag covers must be refused, and the
// plaintext the library produced before it checked the tag must not survive.
TEST(ChunkDecryption, AnyFlippedBitFailsAuthenticationAndWipesTheOutput) {
    const Sealed sealed = make_sealed(300, 40);
    const std::size_t plain_length = sealed.plaintext.size();
    // Opens one altered set of inputs. The bound equals the plaintext length, which lets the
    // 316-byte record through the size checks, so the refusal has to come from the tag. A new
    // output for each call keeps an earlier wipe from hiding a missing one.
    auto expect_refused = [&](const Key& key, const Nonce& nonce, const std::string& associated_data,
                              const std::string& record) {
        std::vector<std::uint8_t> output(plain_length + 4, untouched);
        EXPECT_ZARNU_ERROR(decrypt_chacha20_poly1305(key, nonce, associated_data, record, output, plain_length),
                           "authentication_failed", "Encrypted chunk authentication failed");
        EXPECT_TRUE(all_equal(output, 0, plain_length, 0)) << "unauthenticated plaintext left in the output";
        EXPECT_TRUE(all_equal(output, plain_length, output.size(), untouched));
    };
    // The record has 2528 bits, and a step of 5 tries 506 of them. Because 5 is less than 8, each
    // byte is hit at least once; because it is odd, all eight positions within a byte come up.
    for (std::size_t bit = 0; bit < sealed.record.size() * 8; bit += 5) {
        SCOPED_TRACE("record bit " + std::to_string(bit));
        std::string record = sealed.record;
        // The bit number splits into a byte and a position: bit 35 is byte 4, position 3, mask 8.
        record[bit / 8] = static_cast<char>(record[bit / 8] ^ (1 << (bit % 8)));
        expect_refused(sealed.key, sealed.nonce, sealed.associated_data, record);
    }
    // The tag starts right after the 300 ciphertext bytes. Here each of its 128 bits is flipped,
    // including those the coarser step above passed over.
    for (std::size_t bit = 0; bit < 128; ++bit) {
        SCOPED_TRACE("tag bit " + std::to_string(bit));
        std::string record = sealed.record;
        record[plain_length + bit / 8] = static_cast<char>(record[plain_length + bit / 8] ^ (1 << (bit % 8)));
        expect_refused(sealed.key, sealed.nonce, sealed.associated_data, record);
    }
    for (std::size_t bit = 0; bit < 96; ++bit) {
        SCOPED_TRACE("nonce bit " + std::to_string(bit));
        Nonce nonce = sealed.nonce;
        nonce[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        expect_refused(sealed.key, nonce, sealed.associated_data, sealed.record);
    }
    for (std::size_t bit = 0; bit < sealed.associated_data.size() * 8; ++bit) {
        SCOPED_TRACE("associated data bit " + std::to_string(bit));
        std::string associated_data = sealed.associated_data;
        associated_data[bit / 8] = static_cast<char>(associated_data[bit / 8] ^ (1 << (bit % 8)));
        expect_refused(sealed.key, sealed.nonce, associated_data, sealed.record);
    }
    // A step of 7 still reaches each of the 32 key bytes, with 37 flips from bit 0 to bit 252.
    for (std::size_t bit = 0; bit < 256; bit += 7) {
        SCOPED_TRACE("key bit " + std::to_string(bit));
        Key key = sealed.key;
        key[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        expect_refused(key, sealed.nonce, sealed.associated_data, sealed.record);
    }
    SCOPED_TRACE("associated data left out");
    expect_refused(sealed.key, sealed.nonce, "", sealed.record);
}

// Each row seals a genuine record, so a refusal can only come from the bounds;
// a refused call must leave the caller's output exactly as it was.
TEST(ChunkDecryption, BoundsAtTheirEdges) {
    struct Case {
        const char* name;
        std::size_t plain_length;  // bytes sealed; the record is 16 longer
        std::size_t associated_length;
        std::size_t output_length;
        std::uint64_t chunk_bound;
        bool accepted;
    };
    // Limits appear in pairs, the last accepted value next to the first refused one. With a bound
    // of 64 the longest record is 80 bytes, so 65 sealed bytes, a record of 81, are refused.
    // 2147483631 plus the 16-byte tag is 2147483647, the largest 32-bit signed value, and the next
    // bound is refused although the record has just 26 bytes. UINT64_MAX plus 16 would wrap round
    // to 15.
    const Case cases[] = {
        {"record of exactly the bound plus 16", 64, 0, 64, 64, true},
        {"record one byte over the bound plus 16", 65, 0, 65, 64, false},
        {"largest record of a 65536-byte chunk", 65536, 0, 65536, 65536, true},
        {"one byte more than a 65536-byte chunk", 65537, 0, 65537, 65536, false},
        {"empty chunk with a zero bound", 0, 0, 0, 0, true},
        {"output exactly the plaintext length", 100, 0, 100, 200, true},
        {"output one byte short", 100, 0, 99, 200, false},
        {"associated data of 4096 bytes", 10, 4096, 10, 10, true},
        {"associated data of 4097 bytes", 10, 4097, 10, 10, false},
        {"largest chunk bound", 10, 0, 10, 2147483631, true},
        {"chunk bound too large", 10, 0, 10, 2147483632, false},
        {"chunk bound far too large", 10, 0, 10, UINT64_MAX, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Sealed sealed = make_sealed(row.plain_length, row.associated_length);
        std::vector<std::uint8_t> output(row.output_length, untouched);
        if (row.accepted) {
            EXPECT_EQ(decrypt_chacha20_poly1305(sealed.key, sealed.nonce, sealed.associated_data, sealed.record, output,
                                                row.chunk_bound),
                      row.plain_length);
            EXPECT_TRUE(std::equal(sealed.plaintext.begin(), sealed.plaintext.end(), output.begin()));
        } else {
            // The bounds refusals share one code and message, so the row name in the trace is what
            // tells which limit was being tried.
            EXPECT_ZARNU_ERROR(decrypt_chacha20_poly1305(sealed.key, sealed.nonce, sealed.associated_data,
                                                         sealed.record, output, row.chunk_bound),
                               "encrypted_format", "AEAD record or associated data exceeds its bound");
            EXPECT_TRUE(all_equal(output, 0, output.size(), untouched));
        }
    }
}

TEST(ChunkDecryption, RecordShorterThanATagIsRefused) {
    const Key key{};
    const Nonce nonce{};
    // 15 is one byte short of a tag. The bound and the output are large enough for these lengths,
    // so the missing tag bytes are the reason for the refusal, and it is reported as a format
    // error, not as failed authentication.
    for (std::size_t length : {0u, 1u, 15u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> output(16, untouched);
        EXPECT_ZARNU_ERROR(decrypt_chacha20_poly1305(key, nonce, "", std::string(length, 'x'), output, 65536),
                           "encrypted_format", "AEAD record or associated data exceeds its bound");
        EXPECT_TRUE(all_equal(output, 0, output.size(), untouched));
    }
}

}  // namespace
}  // namespace zarnu
