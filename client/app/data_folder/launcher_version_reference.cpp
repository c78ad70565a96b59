/*
 * Converts version references between JSON and the struct, strictly or leniently. from_json raises
 * on anything malformed, while spelled and named_digest answer with nothing or empty text, for
 * records that may be damaged. Both readers that build a reference set aside the unknown members,
 * and to_json writes them back.
 */
#include "app/data_folder/launcher_version_reference.hpp"

#include "app/data_folder/launcher_identity.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"

namespace zarnu {
namespace {

constexpr const char* build_key = "build_id";
constexpr const char* digest_key = "manifest_sha256";

}  // namespace

LauncherVersionReference LauncherVersionReference::from_json(const nlohmann::json& value) {
    // The SHA-256 first: a reference bad in both is refused for its SHA-256.
    const auto& manifest_sha256 = value.at(digest_key).get_ref<const std::string&>();
    hash_identity(manifest_sha256);
    const auto& build_id = value.at(build_key).get_ref<const std::string&>();
    validate_identifier(build_id);
    return {build_id, manifest_sha256, other_members(value, {build_key, digest_key})};
}

std::optional<LauncherVersionReference> LauncherVersionReference::spelled(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto build_id = value.find(build_key);
    const auto manifest_sha256 = value.find(digest_key);
    if (build_id == value.end() || manifest_sha256 == value.end() || !build_id->is_string() ||
        !manifest_sha256->is_string())
        return std::nullopt;
    return LauncherVersionReference{build_id->get<std::string>(), manifest_sha256->get<std::string>(),
                                    other_members(value, {build_key, digest_key})};
}

// Independent of the build ID: an object holding only a "manifest_sha256" of "ab" gives "ab" here,
// though spelled gives nothing for it.
std::string LauncherVersionReference::named_digest(const nlohmann::json& value) {
    if (!value.is_object()) return {};
    const auto found = value.find(digest_key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

nlohmann::json LauncherVersionReference::to_json() const {
    // Starts from the kept keys and sets the two named ones last, so the struct's fields win over
    // a member of the same name.
    nlohmann::json value = other_keys;
    value[build_key] = build_id;
    value[digest_key] = manifest_sha256;
    return value;
}

}  // namespace zarnu
