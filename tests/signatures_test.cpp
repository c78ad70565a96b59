#include "domain/signatures.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto_vectors.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using nlohmann::json;
using testing::as_text;
using testing::from_hex;
using testing::to_hex;

struct OwnedKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, OwnedKeyFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL step failed in the test: ") + what);
}

OwnedKey generate_rsa(const char* type, std::size_t bits) {
    OwnedKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits));
    check(key != nullptr, "RSA key generation");
    return key;
}

OwnedKey generate_ec(const char* curve) {
    OwnedKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    check(key != nullptr, "EC key generation");
    return key;
}

OwnedKey generate(const char* type) {
    OwnedKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    check(key != nullptr, type);
    return key;
}

// Signs with the library directly; `digest` is null for algorithms that take
// the message whole. RSA keys sign with PSS, MGF1 over the same digest and a
// salt as long as the digest.
std::vector<std::uint8_t> sign(EVP_PKEY* key, const EVP_MD* digest, const std::string& message) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* key_context = nullptr;
    std::size_t length = 0;
    std::vector<std::uint8_t> signature;
    bool ok = EVP_DigestSignInit(context, &key_context, digest, nullptr, key) == 1;
    if (ok && (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS"))) {
        ok = EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, digest) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, EVP_MD_get_size(digest)) > 0;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    ok = ok && EVP_DigestSign(context, nullptr, &length, data, message.size()) == 1;
    if (ok) {
        signature.resize(length);
        ok = EVP_DigestSign(context, signature.data(), &length, data, message.size()) == 1;
        signature.resize(length);
    }
    EVP_MD_CTX_free(context);
    check(ok, "signing");
    return signature;
}

std::string public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio && PEM_write_bio_PUBKEY(bio, key) == 1, "PEM export");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string raw_public_hex(EVP_PKEY* key) {
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    check(EVP_PKEY_get_raw_public_key(key, raw.data(), &length) == 1 && length == 32, "raw key export");
    return to_hex(raw);
}

// "tuf", format version 1, then SHA-512 of the payload, computed here with the
// library rather than with the core's digest functions.
std::string tagged_digest(const std::string& payload) {
    unsigned char sha512[64];
    unsigned int length = 0;
    check(EVP_Digest(payload.data(), payload.size(), sha512, &length, EVP_sha512(), nullptr) == 1, "SHA-512");
    return std::string("tuf\x01", 4) + std::string(reinterpret_cast<char*>(sha512), length);
}

json key_record(const std::string& keytype, const std::string& scheme, const std::string& public_text) {
    return json{{"keytype", keytype}, {"scheme", scheme}, {"keyval", {{"public", public_text}}}};
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string flip_bit(std::string bytes, std::size_t bit) {
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    return bytes;
}

// Bit positions spread over the whole of a text of `length` bytes, first and
// last byte included, at most about 200 of them.
std::vector<std::size_t> spread_bits(std::size_t length) {
    std::vector<std::size_t> bits;
    std::size_t step = std::max<std::size_t>(1, length / 200);
    for (std::size_t byte = 0; byte < length; byte += step) bits.push_back(byte * 8 + byte % 8);
    bits.push_back(length * 8 - 1);
    return bits;
}

// One key per kind for the whole file: RSA key generation is slow under the
// sanitizers. The keys live until exit and are never freed, because the
// library's own exit-time cleanup may run before a static map's destructor.
EVP_PKEY* shared_key(const std::string& kind) {
    static auto& keys = *new std::map<std::string, OwnedKey>;
    auto found = keys.find(kind);
    if (found != keys.end()) return found->second.get();
    OwnedKey key;
    if (kind == "rsa") key = generate_rsa("RSA", 2048);
    else if (kind == "P-256" || kind == "P-384" || kind == "P-521") key = generate_ec(kind.c_str());
    else key = generate(kind.c_str());
    return keys.emplace(kind, std::move(key)).first->second.get();
}

struct SchemeRow {
    const char* keytype;
    const char* scheme;
    const char* key_kind;
    const EVP_MD* (*digest)();  // null: the algorithm takes the message whole
    bool tagged;                 // signed over the tagged digest instead of the payload
};

const SchemeRow scheme_rows[] = {
    {"rsa", "rsassa-pss-sha256", "rsa", EVP_sha256, false},
    {"rsa", "rsassa-pss-sha384", "rsa", EVP_sha384, false},
    {"rsa", "rsassa-pss-sha512", "rsa", EVP_sha512, false},
    {"ecdsa", "ecdsa-sha2-nistp256", "P-256", EVP_sha256, false},
    {"ecdsa", "ecdsa-sha2-nistp384", "P-384", EVP_sha384, false},
    {"ecdsa", "ecdsa-sha2-nistp521", "P-521", EVP_sha512, false},
    {"ml-dsa", "ml-dsa-44/1", "ML-DSA-44", nullptr, true},
    {"ml-dsa", "ml-dsa-65/1", "ML-DSA-65", nullptr, true},
    {"ml-dsa", "ml-dsa-87/1", "ML-DSA-87", nullptr, true},
    {"ed25519", "ed25519", "ED25519", nullptr, false},
};

json record_for(const SchemeRow& row) {
    EVP_PKEY* key = shared_key(row.key_kind);
    std::string public_text = std::string(row.keytype) == "ed25519" ? raw_public_hex(key) : public_pem(key);
    return key_record(row.keytype, row.scheme, public_text);
}

std::string sign_for(const SchemeRow& row, const std::string& payload) {
    const EVP_MD* digest = row.digest ? row.digest() : nullptr;
    return as_text(sign(shared_key(row.key_kind), digest, row.tagged ? tagged_digest(payload) : payload));
}

const std::string payload = R"({"signed":{"_type":"root","version":7},"note":"payload under test"})";

TEST(Signatures, EverySchemeVerifiesItsOwnSignatureAndRefusesAnyFlippedBit) {
    for (const SchemeRow& row : scheme_rows) {
        SCOPED_TRACE(row.scheme);
        const json record = record_for(row);
        const std::string signature = sign_for(row, payload);
        const std::string signature_hex = to_hex(testing::as_bytes(signature));
        EXPECT_TRUE(verify_signature(record, payload, signature_hex));
        EXPECT_TRUE(verify_signature(record, payload, upper(signature_hex)));
        for (std::size_t bit : spread_bits(signature.size())) {
            std::string flipped = flip_bit(signature, bit);
            EXPECT_FALSE(verify_signature(record, payload, to_hex(testing::as_bytes(flipped)))) << "signature bit " << bit;
        }
        for (std::size_t bit = 0; bit < payload.size() * 8; bit += 3)
            EXPECT_FALSE(verify_signature(record, flip_bit(payload, bit), signature_hex)) << "payload bit " << bit;
        EXPECT_FALSE(verify_signature(record, payload + " ", signature_hex));
        EXPECT_FALSE(verify_signature(record, payload.substr(1), signature_hex));
    }
}

TEST(Signatures, MlDsaSignsTheTaggedDigestNotThePayload) {
    for (const char* kind : {"ML-DSA-44", "ML-DSA-65", "ML-DSA-87"}) {
        SCOPED_TRACE(kind);
        EVP_PKEY* key = shared_key(kind);
        json record = key_record("ml-dsa", std::string("ml-dsa-") + (kind + 7) + "/1", public_pem(key));
        std::string over_payload = to_hex(sign(key, nullptr, payload));
        std::string over_tag = to_hex(sign(key, nullptr, tagged_digest(payload)));
        EXPECT_FALSE(verify_signature(record, payload, over_payload));
        EXPECT_TRUE(verify_signature(record, payload, over_tag));
        // The step below verifies exactly the message it is given.
        std::vector<std::uint8_t> raw = from_hex(over_payload);
        EXPECT_TRUE(verify_ml_dsa_message(public_pem(key), kind, payload, raw));
        EXPECT_FALSE(verify_ml_dsa_message(public_pem(key), kind, tagged_digest(payload), raw));
    }
}

// Keys, schemes and encodings that do not belong together. The signature in
// each row is genuine for its key, so only the mismatch can refuse it.
TEST(Signatures, MismatchedKeysAndSchemesAnswerFalse) {
    OwnedKey rsa_1024 = generate_rsa("RSA", 1024);
    OwnedKey rsa_pss_typed = generate_rsa("RSA-PSS", 2048);
    EVP_PKEY* rsa = shared_key("rsa");
    EVP_PKEY* p256 = shared_key("P-256");
    EVP_PKEY* ml_dsa_44 = shared_key("ML-DSA-44");
    EVP_PKEY* ed25519 = shared_key("ED25519");
    const std::string tagged = tagged_digest(payload);

    struct Case {
        const char* name;
        json record;
        std::string signature_hex;
    };
    const Case cases[] = {
        {"RSA key of 1024 bits", key_record("rsa", "rsassa-pss-sha256", public_pem(rsa_1024.get())),
         to_hex(sign(rsa_1024.get(), EVP_sha256(), payload))},
        {"key typed as RSA-PSS", key_record("rsa", "rsassa-pss-sha256", public_pem(rsa_pss_typed.get())),
         to_hex(sign(rsa_pss_typed.get(), EVP_sha256(), payload))},
        {"RSA key with the ecdsa key type", key_record("ecdsa", "ecdsa-sha2-nistp256", public_pem(rsa)),
         to_hex(sign(rsa, EVP_sha256(), payload))},
        {"RSA key with an RSA scheme of another digest", key_record("rsa", "rsassa-pss-sha384", public_pem(rsa)),
         to_hex(sign(rsa, EVP_sha256(), payload))},
        {"P-256 key with the P-384 scheme", key_record("ecdsa", "ecdsa-sha2-nistp384", public_pem(p256)),
         to_hex(sign(p256, EVP_sha384(), payload))},
        {"EC key with the rsa key type", key_record("rsa", "rsassa-pss-sha256", public_pem(p256)),
         to_hex(sign(p256, EVP_sha256(), payload))},
        {"ML-DSA-44 key with the ML-DSA-65 scheme", key_record("ml-dsa", "ml-dsa-65/1", public_pem(ml_dsa_44)),
         to_hex(sign(ml_dsa_44, nullptr, tagged))},
        {"Ed25519 key given as PEM", key_record("ed25519", "ed25519", public_pem(ed25519)),
         to_hex(sign(ed25519, nullptr, payload))},
        {"Ed25519 key of 31 bytes", key_record("ed25519", "ed25519", raw_public_hex(ed25519).substr(0, 62)),
         to_hex(sign(ed25519, nullptr, payload))},
        {"Ed25519 key of 33 bytes", key_record("ed25519", "ed25519", raw_public_hex(ed25519) + "00"),
         to_hex(sign(ed25519, nullptr, payload))},
        {"Ed25519 signature of 63 bytes", key_record("ed25519", "ed25519", raw_public_hex(ed25519)),
         to_hex(sign(ed25519, nullptr, payload)).substr(0, 126)},
        {"Ed25519 key with the ml-dsa key type", key_record("ml-dsa", "ed25519", raw_public_hex(ed25519)),
         to_hex(sign(ed25519, nullptr, payload))},
        {"upper-case key type", key_record("RSA", "rsassa-pss-sha256", public_pem(rsa)),
         to_hex(sign(rsa, EVP_sha256(), payload))},
        {"scheme outside the table", key_record("rsa", "rsassa-pss-sha224", public_pem(rsa)),
         to_hex(sign(rsa, EVP_sha224(), payload))},
    };
    for (const Case& row : cases) EXPECT_FALSE(verify_signature(row.record, payload, row.signature_hex)) << row.name;
}

TEST(Signatures, MalformedRecordsAndSignaturesAnswerFalseWithoutThrowing) {
    const SchemeRow& ecdsa_row = scheme_rows[3];
    const json good = record_for(ecdsa_row);
    const std::string signature_hex = to_hex(testing::as_bytes(sign_for(ecdsa_row, payload)));
    ASSERT_TRUE(verify_signature(good, payload, signature_hex));

    json without_keyval = good;
    without_keyval.erase("keyval");
    json numeric_scheme = good;
    numeric_scheme["scheme"] = 256;
    json keyval_not_object = good;
    keyval_not_object["keyval"] = "text";
    json numeric_public = good;
    numeric_public["keyval"]["public"] = 1;
    json damaged_pem = good;
    std::string pem = good["keyval"]["public"];
    damaged_pem["keyval"]["public"] = pem.substr(0, pem.size() / 2);
    const json records[] = {without_keyval, numeric_scheme,      keyval_not_object, numeric_public,
                            damaged_pem,    json::array({1, 2}), json(),            json::object()};
    for (const json& record : records) EXPECT_FALSE(verify_signature(record, payload, signature_hex)) << record.dump();

    const std::string signatures[] = {"", signature_hex.substr(1), signature_hex + "0", "zz" + signature_hex.substr(2),
                                      std::string(16386, '0')};
    for (const std::string& signature : signatures) EXPECT_FALSE(verify_signature(good, payload, signature));
}

// "public" holds at most 16384 bytes of PEM. Trailing line breaks do not change
// the key, so a padded copy shows the bound at its exact edge.
TEST(Signatures, PublicKeyTextBoundAtItsEdge) {
    const SchemeRow& rsa_row = scheme_rows[0];
    json record = record_for(rsa_row);
    const std::string signature_hex = to_hex(testing::as_bytes(sign_for(rsa_row, payload)));
    std::string pem = record["keyval"]["public"];
    ASSERT_LT(pem.size(), 16384u);
    record["keyval"]["public"] = pem + std::string(16384 - pem.size(), '\n');
    EXPECT_TRUE(verify_signature(record, payload, signature_hex));
    record["keyval"]["public"] = pem + std::string(16385 - pem.size(), '\n');
    EXPECT_FALSE(verify_signature(record, payload, signature_hex));
}

TEST(Signatures, RefusalLeavesNoLibraryErrorsBehind) {
    const SchemeRow& rsa_row = scheme_rows[0];
    json record = record_for(rsa_row);
    std::string signature = sign_for(rsa_row, payload);
    ERR_clear_error();
    EXPECT_FALSE(verify_signature(record, payload, to_hex(testing::as_bytes(flip_bit(signature, 9)))));
    EXPECT_FALSE(verify_signature(key_record("rsa", "rsassa-pss-sha256", "-----BEGIN PUBLIC KEY-----\nAAAA\n"
                                                                         "-----END PUBLIC KEY-----\n"),
                                  payload, "00"));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Signatures, MlDsaStepAcceptsOnlyMlDsaParameterSets) {
    EVP_PKEY* rsa = shared_key("rsa");
    std::string message = "message";
    std::vector<std::uint8_t> rsa_signature = sign(rsa, EVP_sha256(), message);
    EXPECT_FALSE(verify_ml_dsa_message(public_pem(rsa), "RSA", message, rsa_signature));
    EVP_PKEY* ml_dsa_65 = shared_key("ML-DSA-65");
    std::vector<std::uint8_t> ml_dsa_signature = sign(ml_dsa_65, nullptr, message);
    EXPECT_TRUE(verify_ml_dsa_message(public_pem(ml_dsa_65), "ML-DSA-65", message, ml_dsa_signature));
    EXPECT_FALSE(verify_ml_dsa_message(public_pem(ml_dsa_65), "ML-DSA-87", message, ml_dsa_signature));
    EXPECT_FALSE(verify_ml_dsa_message(public_pem(ml_dsa_65), "ml-dsa-65", message, ml_dsa_signature));
}

// --- Wycheproof vectors -----------------------------------------------------

bool expected_valid(const json& test) {
    const std::string result = test.at("result").get<std::string>();
    // This set has no "acceptable" results; one appearing in a new file needs
    // a decision, so it fails here instead of being counted either way.
    if (result != "valid" && result != "invalid") throw std::runtime_error("undecided result " + result);
    return result == "valid";
}

std::string trace(const json& test) {
    return "tcId " + std::to_string(test.at("tcId").get<int>()) + " (" + test.at("comment").get<std::string>() + ")";
}

// RSA-PSS files: the group's publicKeyPem (a plain rsaEncryption key) becomes
// "keyval"."public" of an "rsa" record whose scheme names the group's digest.
// The interface fixes MGF1 to the same digest and the salt to the digest
// length, so a group is used only when mgfSha equals sha and sLen equals that
// length; every group of these files does. msg is the payload, sig the signature.
TEST(SignatureVectors, WycheproofRsaPss) {
    struct File {
        const char* name;
        const char* sha;
        const char* scheme;
        int salt_length;
    };
    const File files[] = {
        {"rsa_pss_2048_sha256_mgf1_32_test.json", "SHA-256", "rsassa-pss-sha256", 32},
        {"rsa_pss_3072_sha256_mgf1_32_test.json", "SHA-256", "rsassa-pss-sha256", 32},
        {"rsa_pss_4096_sha256_mgf1_32_test.json", "SHA-256", "rsassa-pss-sha256", 32},
        {"rsa_pss_2048_sha384_mgf1_48_test.json", "SHA-384", "rsassa-pss-sha384", 48},
        {"rsa_pss_4096_sha384_mgf1_48_test.json", "SHA-384", "rsassa-pss-sha384", 48},
        {"rsa_pss_4096_sha512_mgf1_64_test.json", "SHA-512", "rsassa-pss-sha512", 64},
    };
    for (const File& file : files) {
        SCOPED_TRACE(file.name);
        int used = 0;
        const json vectors = testing::load_wycheproof(file.name);
        for (const auto& group : vectors.at("testGroups")) {
            ASSERT_EQ(group.at("sha").get<std::string>(), file.sha);
            ASSERT_EQ(group.at("mgfSha").get<std::string>(), file.sha);
            ASSERT_EQ(group.at("sLen").get<int>(), file.salt_length);
            json record = key_record("rsa", file.scheme, group.at("publicKeyPem").get<std::string>());
            for (const auto& test : group.at("tests")) {
                std::string message = as_text(from_hex(test.at("msg").get<std::string>()));
                EXPECT_EQ(verify_signature(record, message, test.at("sig").get<std::string>()), expected_valid(test))
                    << trace(test);
                ++used;
            }
        }
        EXPECT_GT(used, 100);
    }
}

// ECDSA P-256 with SHA-256, DER signatures: publicKeyPem becomes the "public"
// of an "ecdsa" record with the scheme "ecdsa-sha2-nistp256"; msg is the
// payload and sig the DER signature. BER forms, trailing bytes and other
// malformed encodings are "invalid" in the file and must answer false.
TEST(SignatureVectors, WycheproofEcdsaP256Der) {
    int valid = 0;
    int invalid = 0;
    const json vectors = testing::load_wycheproof("ecdsa_secp256r1_sha256_test.json");
    for (const auto& group : vectors.at("testGroups")) {
        ASSERT_EQ(group.at("sha").get<std::string>(), "SHA-256");
        json record = key_record("ecdsa", "ecdsa-sha2-nistp256", group.at("publicKeyPem").get<std::string>());
        for (const auto& test : group.at("tests")) {
            std::string message = as_text(from_hex(test.at("msg").get<std::string>()));
            bool expected = expected_valid(test);
            EXPECT_EQ(verify_signature(record, message, test.at("sig").get<std::string>()), expected) << trace(test);
            ++(expected ? valid : invalid);
        }
    }
    EXPECT_EQ(valid, 174);
    EXPECT_EQ(invalid, 310);
}

std::vector<std::uint8_t> der_from_p1363(const std::vector<std::uint8_t>& raw) {
    ECDSA_SIG* signature = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    check(signature && r && s && ECDSA_SIG_set0(signature, r, s) == 1, "ECDSA_SIG");
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(signature, &der);
    check(length > 0, "DER encoding");
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    ECDSA_SIG_free(signature);
    return bytes;
}

// The P1363 file carries raw r || s signatures, which the interface does not
// take: every one of them must answer false as given. For the valid ones the
// same r and s re-encoded in DER do verify, which shows that the refusal comes
// from the encoding and not from the key or the message.
TEST(SignatureVectors, WycheproofEcdsaP256RawSignaturesAnswerFalse) {
    int reencoded = 0;
    const json vectors = testing::load_wycheproof("ecdsa_secp256r1_sha256_p1363_test.json");
    for (const auto& group : vectors.at("testGroups")) {
        json record = key_record("ecdsa", "ecdsa-sha2-nistp256", group.at("publicKeyPem").get<std::string>());
        for (const auto& test : group.at("tests")) {
            std::string message = as_text(from_hex(test.at("msg").get<std::string>()));
            const std::string raw_hex = test.at("sig").get<std::string>();
            EXPECT_FALSE(verify_signature(record, message, raw_hex)) << trace(test);
            if (expected_valid(test)) {
                ASSERT_EQ(raw_hex.size(), 128u) << trace(test);
                EXPECT_TRUE(verify_signature(record, message, to_hex(der_from_p1363(from_hex(raw_hex))))) << trace(test);
                ++reencoded;
            }
        }
    }
    EXPECT_EQ(reencoded, 173);
}

// Ed25519: publicKey.pk (the raw 32-byte key in hex) becomes the "public" of an
// "ed25519" record; msg is the payload and sig the signature. Signatures of the
// wrong length are among the invalid tests.
TEST(SignatureVectors, WycheproofEd25519) {
    int used = 0;
    const json vectors = testing::load_wycheproof("ed25519_test.json");
    for (const auto& group : vectors.at("testGroups")) {
        json record = key_record("ed25519", "ed25519", group.at("publicKey").at("pk").get<std::string>());
        for (const auto& test : group.at("tests")) {
            std::string message = as_text(from_hex(test.at("msg").get<std::string>()));
            EXPECT_EQ(verify_signature(record, message, test.at("sig").get<std::string>()), expected_valid(test))
                << trace(test);
            ++used;
        }
    }
    EXPECT_EQ(used, 151);
}

// ML-DSA-44: the vectors sign the raw message, whereas an "ml-dsa" record is
// verified over the tagged digest of the payload. So they go through the
// ML-DSA step that verify_signature uses, with the group's publicKeyDer in PEM
// armour, msg as the message and sig as the signature. That step uses an empty
// context: tests with a non-empty ctx are skipped, tests whose ctx is empty
// are the same as having none and are kept. Keys of the wrong length are among
// the invalid tests. Through verify_signature, a valid vector must not verify.
TEST(SignatureVectors, WycheproofMlDsa44) {
    int valid = 0;
    int invalid = 0;
    int skipped = 0;
    const json vectors = testing::load_wycheproof("mldsa_44_verify_test.json");
    for (const auto& group : vectors.at("testGroups")) {
        std::string pem = testing::public_key_pem_from_der(from_hex(group.at("publicKeyDer").get<std::string>()));
        json record = key_record("ml-dsa", "ml-dsa-44/1", pem);
        for (const auto& test : group.at("tests")) {
            if (test.contains("ctx") && !test.at("ctx").get<std::string>().empty()) {
                ++skipped;
                continue;
            }
            std::string message = as_text(from_hex(test.at("msg").get<std::string>()));
            std::vector<std::uint8_t> signature = from_hex(test.at("sig").get<std::string>());
            bool expected = expected_valid(test);
            EXPECT_EQ(verify_ml_dsa_message(pem, "ML-DSA-44", message, signature), expected) << trace(test);
            if (expected) {
                EXPECT_FALSE(verify_signature(record, message, test.at("sig").get<std::string>())) << trace(test);
            }
            ++(expected ? valid : invalid);
        }
    }
    EXPECT_EQ(skipped, 7);
    EXPECT_EQ(valid, 75);
    EXPECT_EQ(invalid, 98);
}

}  // namespace
}  // namespace zarnu
