/*
 * Checks the structure of a parsed repository document and throws an Error at the first rule it
 * breaks; nothing is returned or changed. shape calls shape_body, which tests the envelope,
 * signatures, type, format, version and expiry before handing the signed part to the rules for its
 * type. Root roles and delegations share authority_shape, each against the key table of the
 * document that names them. Lookups through at and get_ref may throw JSON exceptions, which shape
 * turns into invalid_metadata, so a direct caller of shape_body has to handle those itself.
 */
#include "tuf/metadata_shapes.hpp"

#include <set>
#include <string>

#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/paths/paths.hpp"
#include "tuf/tuf_limits.hpp"
#include "tuf/tuf_verification.hpp"

namespace zarnu {

namespace {

constexpr std::size_t max_spec_version_bytes = 32;
constexpr std::size_t max_pattern_bytes = 4096;
constexpr std::size_t max_hash_prefix_bytes = 64;

// Empty text passes, because there is no character outside the alphabet to find; hashes_shape
// therefore tests the length as well.
bool all_of(std::string_view text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string_view::npos;
}

void signatures_shape(const nlohmann::json& signatures) {
    std::set<std::string> seen;
    for (const auto& signature : signatures) {
        require(signature.is_object() && signature.contains("keyid") && signature.at("keyid").is_string() &&
                    signature.contains("sig") && signature.at("sig").is_string(),
                "invalid_metadata", "Signature must contain a key ID and signature string");
        // insert reports false in second for a key ID already seen, so a list that names one key
        // ID twice fails even when the two signatures differ.
        require(seen.insert(signature.at("keyid").get<std::string>()).second, "invalid_metadata",
                "Metadata repeats a signature key ID");
    }
}

void root_shape(const nlohmann::json& signed_part) {
    verify_keys(signed_part.at("keys"));
    require(!signed_part.contains("consistent_snapshot") || signed_part.at("consistent_snapshot").is_boolean(),
            "invalid_metadata", "consistent_snapshot must be a boolean");
    require(signed_part.contains("roles") && signed_part.at("roles").is_object(), "invalid_metadata",
            "Root roles must be an object");
    const nlohmann::json& roles = signed_part.at("roles");
    const nlohmann::json& keys = signed_part.at("keys");
    // at throws when one of the four roles is absent, and shape reports that as invalid_metadata.
    // mirrors is optional, but is held to the same rules when present.
    for (const char* role : {"root", "timestamp", "snapshot", "targets"}) authority_shape(roles.at(role), keys);
    if (roles.contains("mirrors")) authority_shape(roles.at("mirrors"), keys);
}

void references_shape(const nlohmann::json& signed_part, std::string_view type) {
    require(signed_part.contains("meta") && signed_part.at("meta").is_object(), "invalid_metadata",
            "Metadata references must be an object");
    const nlohmann::json& meta = signed_part.at("meta");
    // A timestamp with a second entry beside snapshot.json fails. A snapshot may list more than
    // targets.json, since the target lookup finds delegated roles there under their name plus
    // .json.
    const bool selects = type == "timestamp" ? meta.size() == 1 && meta.contains("snapshot.json")
                                             : meta.contains("targets.json");
    require(selects, "invalid_metadata",
            "Timestamp must describe only snapshot.json; snapshot must describe targets.json");
    for (const auto& [name, reference] : meta.items()) {
        require(reference.is_object() && reference.contains("version"), "invalid_metadata",
                "Metadata reference must contain a version");
        positive_version(reference.at("version"));
        if (reference.contains("length")) length(reference);
        if (reference.contains("hashes")) hashes_shape(reference.at("hashes"));
    }
}

void delegation_selector_shape(const nlohmann::json& entry) {
    // Comparing the two contains results for inequality acts as an exclusive or: an entry with
    // both selectors fails, and so does one with neither.
    require(entry.contains("paths") != entry.contains("path_hash_prefixes") && entry.contains("terminating") &&
                entry.at("terminating").is_boolean(),
            "invalid_metadata", "Delegation needs exactly one path selector and a terminating boolean");
    const bool patterns = entry.contains("paths");
    const nlohmann::json& selector = patterns ? entry.at("paths") : entry.at("path_hash_prefixes");
    require(selector.is_array(), "invalid_metadata", "Delegation selector must be an array");
    for (const auto& element : selector) {
        require(element.is_string(), "invalid_metadata", "Delegation selector must contain strings");
        const std::string& text = element.get_ref<const std::string&>();
        if (patterns) {
            require(text.size() <= max_pattern_bytes, "size_limit", "Delegation pattern exceeds path limit");
        } else {
            // A prefix has 1 to 64 digits, 64 being a whole SHA-256 digest in hexadecimal. An
            // empty one would match the digest of every path, so it fails.
            require(!text.empty() && text.size() <= max_hash_prefix_bytes && is_lower_hex(text, text.size()),
                    "invalid_metadata", "Invalid delegation hash prefix");
        }
    }
}

void delegations_shape(const nlohmann::json& delegations) {
    require(delegations.is_object() && delegations.contains("keys") && delegations.at("keys").is_object() &&
                delegations.contains("roles") && delegations.at("roles").is_array(),
            "invalid_metadata", "Invalid delegations");
    const nlohmann::json& keys = delegations.at("keys");
    verify_keys(keys);
    std::set<std::string> names;
    for (const auto& entry : delegations.at("roles")) {
        require(entry.is_object() && entry.contains("name") && entry.at("name").is_string(), "invalid_metadata",
                "Delegation must have a role name");
        const std::string& name = entry.at("name").get_ref<const std::string&>();
        require(!name.empty() && name.size() <= TufLimits::max_role_name_bytes, "size_limit",
                "Delegated role name exceeds its bound");
        // The name is inserted last, once the reserved names are excluded. Uniqueness holds within
        // this one list; another document may delegate to the same name, which the visited set of
        // the target lookup handles.
        require(name != "root" && name != "snapshot" && name != "timestamp" && name != "targets" &&
                    names.insert(name).second,
                "invalid_metadata", "Delegated role names must be unique and non-top-level");
        // The delegation entry itself carries keyids and threshold, and its key IDs are looked up
        // in this delegations object rather than in the root's keys.
        authority_shape(entry, keys);
        delegation_selector_shape(entry);
    }
}

void targets_shape(const nlohmann::json& signed_part) {
    require(signed_part.contains("targets") && signed_part.at("targets").is_object(), "invalid_metadata",
            "Targets must be an object");
    for (const auto& [path, description] : signed_part.at("targets").items()) {
        validate_relative_path(path, false);
        length(description);
        require(description.contains("hashes"), "invalid_hashes", "Target has no authenticated hashes");
        hashes_shape(description.at("hashes"));
        require(!description.contains("custom") || description.at("custom").is_object(), "invalid_metadata",
                "Target custom data must be an object");
    }
    if (signed_part.contains("delegations")) delegations_shape(signed_part.at("delegations"));
}

}  // namespace

const std::regex& supported_spec() {
    // Numbers have no leading zeros and no suffix may follow: 1.0 and 1.0.31 match, while 1, 1.01,
    // 2.0 and 1.0.0-rc1 do not. The static local is built on the first call and shared afterwards.
    static const std::regex pattern(R"(^1\.(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))?$)");
    return pattern;
}

void shape(const nlohmann::json& document, std::string_view type) {
    try {
        // Only JSON library exceptions are translated here; an Error raised by a rule passes
        // through with its own code, such as metadata_type or unsupported_spec.
        shape_body(document, type);
    } catch (const nlohmann::json::exception&) {
        throw Error("invalid_metadata", "Metadata is missing a required field or has an invalid field type");
    }
}

void shape_body(const nlohmann::json& document, std::string_view type) {
    require(document.is_object() && document.at("signatures").is_array() && document.at("signed").is_object(),
            "invalid_metadata", "Metadata must contain a signed object and signature array");
    signatures_shape(document.at("signatures"));
    const nlohmann::json& signed_part = document.at("signed");
    require(signed_part.at("_type").get_ref<const std::string&>() == type, "metadata_type",
            "Unexpected metadata type");
    const std::string& spec_version = signed_part.at("spec_version").get_ref<const std::string&>();
    // The size test comes first so that the regular expression runs on 32 bytes at most.
    require(spec_version.size() <= max_spec_version_bytes && std::regex_match(spec_version, supported_spec()),
            "unsupported_spec", "Metadata must name a stable 1.x[.y] format version");
    positive_version(signed_part.at("version"));
    parse_tuf_time(signed_part.at("expires").get_ref<const std::string&>());
    // A type outside the four handled here would get the common checks above and nothing more.
    if (type == "root") root_shape(signed_part);
    if (type == "timestamp" || type == "snapshot") references_shape(signed_part, type);
    if (type == "targets") targets_shape(signed_part);
}

void authority_shape(const nlohmann::json& authority, const nlohmann::json& keys) {
    require(authority.is_object() && authority.contains("keyids") && authority.at("keyids").is_array() &&
                authority.contains("threshold"),
            "invalid_metadata", "Invalid signing authority");
    positive_version(authority.at("threshold"));
    for (const auto& keyid : authority.at("keyids")) {
        require(keyid.is_string() && keys.is_object() && keys.contains(keyid.get<std::string>()), "invalid_metadata",
                "Role references a key absent from its delegator");
    }
}

void hashes_shape(const nlohmann::json& hashes) {
    require(hashes.is_object() && !hashes.empty(), "invalid_hashes", "Hashes must be a nonempty object");
    for (const auto& [algorithm, value] : hashes.items()) {
        // One unknown algorithm fails the whole object, even beside a valid sha256 entry.
        require(algorithm == "sha256" || algorithm == "sha512", "unsupported_hash",
                "Only SHA-256 and SHA-512 hashes are supported");
        require(value.is_string(), "invalid_hashes", "Hash must be a hexadecimal string");
        const std::string& text = value.get_ref<const std::string&>();
        // A SHA-256 digest has 32 bytes and so 64 digits; SHA-512 has 64 bytes and so 128. Digits
        // of either case pass.
        require(text.size() == (algorithm == "sha256" ? 64u : 128u) && all_of(text, "0123456789abcdefABCDEF"),
                "invalid_hashes", "Hash has an invalid length or hexadecimal encoding");
    }
}

}  // namespace zarnu
