#include "domain/signatures.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/crypto.hpp"

namespace zarnu {

namespace {

constexpr std::uint64_t max_public_key_text = 16384;
constexpr std::uint64_t max_signature_text = 16384;
constexpr std::size_t ed25519_key_length = 32;
constexpr std::size_t ed25519_signature_length = 64;
constexpr int min_rsa_bits = 2048;

enum class KeyFamily { rsa, ecdsa, ml_dsa, ed25519 };

struct Scheme {
    std::string_view keytype;
    std::string_view scheme;
    KeyFamily family;
    // The digest the library applies before signing; null where the algorithm
    // takes the whole message itself.
    const EVP_MD* (*digest)();
    // The EC group or the ML-DSA parameter set the key must have.
    std::string_view key_requirement;
};

constexpr std::array<Scheme, 10> schemes{{
    {"rsa", "rsassa-pss-sha256", KeyFamily::rsa, EVP_sha256, {}},
    {"rsa", "rsassa-pss-sha384", KeyFamily::rsa, EVP_sha384, {}},
    {"rsa", "rsassa-pss-sha512", KeyFamily::rsa, EVP_sha512, {}},
    {"ecdsa", "ecdsa-sha2-nistp256", KeyFamily::ecdsa, EVP_sha256, "prime256v1"},
    {"ecdsa", "ecdsa-sha2-nistp384", KeyFamily::ecdsa, EVP_sha384, "secp384r1"},
    {"ecdsa", "ecdsa-sha2-nistp521", KeyFamily::ecdsa, EVP_sha512, "secp521r1"},
    {"ml-dsa", "ml-dsa-44/1", KeyFamily::ml_dsa, nullptr, "ML-DSA-44"},
    {"ml-dsa", "ml-dsa-65/1", KeyFamily::ml_dsa, nullptr, "ML-DSA-65"},
    {"ml-dsa", "ml-dsa-87/1", KeyFamily::ml_dsa, nullptr, "ML-DSA-87"},
    {"ed25519", "ed25519", KeyFamily::ed25519, nullptr, {}},
}};

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A refused signature leaves entries on the thread's error queue. Other users
// of the library on this thread (the HTTPS library reads the queue after its
// own failures) must not find them, so every call puts the queue back.
class ErrorQueueMark {
public:
    ErrorQueueMark() { ERR_set_mark(); }
    ~ErrorQueueMark() { ERR_pop_to_mark(); }
    ErrorQueueMark(const ErrorQueueMark&) = delete;
    ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

const Scheme* find_scheme(std::string_view keytype, std::string_view scheme) {
    for (const Scheme& row : schemes)
        if (row.keytype == keytype && row.scheme == scheme) return &row;
    return nullptr;
}

// Public keys are never encrypted; refusing any passphrase keeps the library
// from prompting on a terminal for a key record that claims to be.
int refuse_passphrase(char*, int, int, void*) { return -1; }

Key read_public_key_pem(std::string_view text) {
    if (text.size() > max_public_key_text) return nullptr;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return nullptr;
    return Key(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_passphrase, nullptr));
}

bool has_group(EVP_PKEY* key, std::string_view group) {
    std::array<char, 80> name{};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(), &length) != 1)
        return false;
    return std::string_view(name.data(), length) == group;
}

// `digest` is null for algorithms that take the message whole. RSA keys are
// verified with PSS, MGF1 over the same digest and a salt as long as the digest.
bool verify_with_key(EVP_PKEY* key, const EVP_MD* digest, bool rsa_pss, std::string_view message,
                     std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context) return false;
    EVP_PKEY_CTX* key_context = nullptr;
    if (EVP_DigestVerifyInit(context.get(), &key_context, digest, nullptr, key) != 1) return false;
    if (rsa_pss) {
        if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) <= 0) return false;
        if (EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, digest) <= 0) return false;
        if (EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, EVP_MD_get_size(digest)) <= 0) return false;
    }
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool is_ml_dsa_algorithm(std::string_view name) {
    for (const Scheme& row : schemes)
        if (row.family == KeyFamily::ml_dsa && row.key_requirement == name) return true;
    return false;
}

// "tuf", the message format version 1, and the SHA-512 digest of the payload.
std::string tagged_digest(std::string_view payload) {
    std::vector<std::uint8_t> sha512 = unhex(digest(payload, "sha512"), 128);
    std::string message("tuf\x01", 4);
    message.append(sha512.begin(), sha512.end());
    return message;
}

bool verify_ml_dsa_unmarked(std::string_view public_pem, std::string_view algorithm_name,
                            std::string_view message, std::span<const std::uint8_t> signature) {
    if (!is_ml_dsa_algorithm(algorithm_name)) return false;
    Key key = read_public_key_pem(public_pem);
    if (!key || EVP_PKEY_is_a(key.get(), std::string(algorithm_name).c_str()) != 1) return false;
    return verify_with_key(key.get(), nullptr, false, message, signature);
}

Key read_ed25519_key(std::string_view public_hex) {
    std::vector<std::uint8_t> raw = unhex(public_hex, max_public_key_text);
    if (raw.size() != ed25519_key_length) return nullptr;
    return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

// The key of a record as its scheme requires it, or null when the record's
// text does not hold such a key.
Key signing_key(const Scheme& row, std::string_view public_key) {
    if (row.family == KeyFamily::ed25519) return read_ed25519_key(public_key);
    Key key = read_public_key_pem(public_key);
    if (!key) return nullptr;
    switch (row.family) {
        case KeyFamily::ml_dsa:
            if (EVP_PKEY_is_a(key.get(), std::string(row.key_requirement).c_str()) != 1) return nullptr;
            break;
        case KeyFamily::rsa:
            // A key typed as RSA-PSS carries its own parameter restrictions;
            // only plain RSA keys are accepted, so the scheme alone decides them.
            if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < min_rsa_bits)
                return nullptr;
            break;
        case KeyFamily::ecdsa:
            if (!has_group(key.get(), row.key_requirement)) return nullptr;
            break;
        case KeyFamily::ed25519:
            break;
    }
    return key;
}

bool verify_with_scheme(const Scheme& row, EVP_PKEY* key, std::string_view payload,
                        std::span<const std::uint8_t> signature) {
    switch (row.family) {
        case KeyFamily::ml_dsa:
            return verify_with_key(key, nullptr, false, tagged_digest(payload), signature);
        case KeyFamily::ed25519:
            return signature.size() == ed25519_signature_length && verify_with_key(key, nullptr, false, payload, signature);
        case KeyFamily::rsa:
        case KeyFamily::ecdsa:
            return verify_with_key(key, row.digest(), row.family == KeyFamily::rsa, payload, signature);
    }
    return false;
}

// The public key of a record in the form its key type stores it.
Key decode_public_key(const nlohmann::json& record) {
    const std::string& public_key = record.at("keyval").at("public").get_ref<const std::string&>();
    if (record.at("keytype").get_ref<const std::string&>() != "ed25519") return read_public_key_pem(public_key);
    return read_ed25519_key(public_key);
}

std::optional<std::string> bignum_param(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return std::nullopt;
    char* text = BN_bn2hex(value);
    BN_free(value);
    if (!text) return std::nullopt;
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// One text per public key, whatever form the record wrote it in: an EC point
// compressed or not, a PEM text with other line breaks, a raw key in upper-case
// hexadecimal all come out the same, and two different keys never do.
std::optional<std::string> canonical_public_key(EVP_PKEY* key) {
    const char* type = EVP_PKEY_get0_type_name(key);
    if (!type) return std::nullopt;
    const std::string head = std::string(type) + ":";
    std::size_t raw_size = 0;
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &raw_size) == 1 && raw_size > 0) {
        std::vector<unsigned char> raw(raw_size);
        if (EVP_PKEY_get_raw_public_key(key, raw.data(), &raw_size) != 1) return std::nullopt;
        return head + hex(std::span(raw.data(), raw_size));
    }
    if (EVP_PKEY_is_a(key, "EC") == 1) {
        std::array<char, 80> group{};
        std::size_t group_length = 0;
        const auto x = bignum_param(key, OSSL_PKEY_PARAM_EC_PUB_X);
        const auto y = bignum_param(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &group_length) !=
                1 ||
            !x || !y)
            return std::nullopt;
        return head + std::string(group.data(), group_length) + ":" + *x + ":" + *y;
    }
    if (EVP_PKEY_is_a(key, "RSA") == 1) {
        const auto n = bignum_param(key, OSSL_PKEY_PARAM_RSA_N);
        const auto e = bignum_param(key, OSSL_PKEY_PARAM_RSA_E);
        if (!n || !e) return std::nullopt;
        return head + *n + ":" + *e;
    }
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    if (size <= 0) return std::nullopt;
    std::string result = head + hex(std::span(der, static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return result;
}

}  // namespace

std::optional<std::string> public_key_identity(const nlohmann::json& record) {
    ErrorQueueMark mark;
    try {
        Key key = decode_public_key(record);
        if (!key) return std::nullopt;
        return canonical_public_key(key.get());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool same_public_key(const nlohmann::json& left, const nlohmann::json& right) {
    const std::optional<std::string> left_identity = public_key_identity(left);
    return left_identity && left_identity == public_key_identity(right);
}

bool verify_ml_dsa_message(std::string_view public_pem, std::string_view algorithm_name, std::string_view message,
                           std::span<const std::uint8_t> signature) {
    ErrorQueueMark mark;
    try {
        return verify_ml_dsa_unmarked(public_pem, algorithm_name, message, signature);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> verified_signer(const nlohmann::json& key, std::string_view payload,
                                           std::string_view signature_hex) {
    ErrorQueueMark mark;
    try {
        const Scheme* row = find_scheme(key.at("keytype").get_ref<const std::string&>(),
                                        key.at("scheme").get_ref<const std::string&>());
        if (!row) return std::nullopt;
        const Key decoded = signing_key(*row, key.at("keyval").at("public").get_ref<const std::string&>());
        if (!decoded) return std::nullopt;
        const std::vector<std::uint8_t> signature = unhex(signature_hex, max_signature_text);
        if (!verify_with_scheme(*row, decoded.get(), payload, signature)) return std::nullopt;
        return canonical_public_key(decoded.get());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool verify_signature(const nlohmann::json& key, std::string_view payload, std::string_view signature_hex) {
    return verified_signer(key, payload, signature_hex).has_value();
}

}  // namespace zarnu
