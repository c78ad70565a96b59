#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

// Whether `signature_hex` over `payload` was made by the key of `key`, a TUF
// key record ("keytype", "scheme", "keyval"."public"). Bad input of any kind
// answers false instead of throwing: a caller counting signatures towards a
// threshold simply does not count it.
bool verify_signature(const nlohmann::json& key, std::string_view payload, std::string_view signature_hex);

// `verify_signature` that also names the signer: the public key in one
// canonical encoding (see `public_key_identity`) when the signature verifies,
// nothing otherwise. The key is decoded once for both.
std::optional<std::string> verified_signer(const nlohmann::json& key, std::string_view payload,
                                           std::string_view signature_hex);

// The public key of a record in one canonical encoding, judged on the decoded
// key and never on the record's text: one key written under two records
// (another scheme, an extra member, other PEM line breaks, a compressed EC
// point) has one identity, so it counts as one signer. Nothing for a record
// that cannot be decoded; never throws.
std::optional<std::string> public_key_identity(const nlohmann::json& record);

// Whether two key records hold the same public key (equal identities above).
// Records that cannot be decoded are never the same; never throws.
bool same_public_key(const nlohmann::json& left, const nlohmann::json& right);

// The ML-DSA step under the "ml-dsa" schemes: a pure one-shot verification with
// an empty context of `message` against a PEM public key that must be of the
// library's algorithm `algorithm_name` ("ML-DSA-44", "ML-DSA-65", "ML-DSA-87").
// `verify_signature` hands it the tagged digest of the payload; it is public so
// that it can be checked against published vectors that sign the raw message.
bool verify_ml_dsa_message(std::string_view public_pem, std::string_view algorithm_name,
                           std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace zarnu
