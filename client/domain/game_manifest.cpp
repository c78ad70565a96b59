/*
 * Turns a parsed JSON document into a checked game manifest or throws an Error whose code names
 * the failure. The schema and launcher checks run first, then the snapshot fields are read, then
 * identity, presentation, notes and SDK data. The encrypted archive and the patches come last,
 * because their checks compare against the snapshot fields already stored in the manifest being
 * built. Nothing is returned on failure, so a caller receives either a complete manifest or an
 * exception.
 */
#include "domain/game_manifest.hpp"

#include <initializer_list>
#include <set>

#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/manifest_values.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace {

// The text limits count bytes, not characters, because they are compared with std::string::size().
constexpr std::size_t max_display_name = 200;
constexpr std::size_t max_release_notes = 16384;
constexpr std::size_t max_decoder_name = 80;
constexpr std::size_t max_patches = 8;
// 2^42 bytes, the upper bound for both the source archive and the artifact of a direct patch.
constexpr std::uint64_t max_snapshot_bytes = std::uint64_t{1} << 42;
constexpr std::uint64_t chunk_bytes = 65536;
constexpr std::uint64_t chunk_tag_bytes = 16;
constexpr std::uint64_t sealed_header_bytes = 96;
// The sealed form of the largest snapshot archive: 2^42 bytes, 2^26 tags of 16 bytes, the header.
constexpr std::uint64_t max_encrypted_bytes = max_snapshot_bytes + (std::uint64_t{1} << 30) + sealed_header_bytes;
// One byte more than the header, so an artifact consisting of the header alone is refused.
constexpr std::uint64_t min_encrypted_bytes = sealed_header_bytes + 1;
constexpr const char* sealed_chunk_format = "zarnu-chacha20-poly1305-v1";

// The argument is the condition that must hold: the function throws when `ok` is false, despite
// how a call reads.
void invalid(bool ok, const char* message) { require(ok, "invalid_manifest", message); }

// Equal member count plus the presence of each distinct name leaves no room for an unknown member.
// For example, an object with target, length and size has three members but fails on sha256. A
// value that is not an object yields false instead of a JSON exception.
bool has_exactly(const nlohmann::json& value, std::initializer_list<const char*> names) {
    if (!value.is_object() || value.size() != names.size()) return false;
    for (const char* name : names) {
        if (!value.contains(name)) return false;
    }
    return true;
}

// Reads and checks the path in one step, so a target reaches the manifest only after
// validate_relative_path has accepted it.
std::string target(const nlohmann::json& descriptor) {
    auto text = descriptor.at("target").get<std::string>();
    validate_relative_path(text, true);
    return text;
}

// The length of an archive of `plain` bytes sealed in fixed authenticated chunks.
std::uint64_t sealed_length(std::uint64_t plain) {
    // The division rounds up, so a partly filled last chunk still carries a whole tag. For 65537
    // plain bytes, (65537 + 65535) / 65536 gives 2 chunks, and the sealed length is 65537 + 32 +
    // 96 = 65665.
    return plain + chunk_tag_bytes * ((plain + chunk_bytes - 1) / chunk_bytes) + sealed_header_bytes;
}

// Needs `snapshot` to have its archive target and length filled in already, since both are
// compared here.
EncryptedArchive parse_encrypted(const nlohmann::json& encrypted, const SnapshotManifest& snapshot) {
    invalid(has_exactly(encrypted, {"format", "artifact", "key"}), "Unknown encrypted archive field");
    EncryptedArchive result;
    result.format = encrypted.at("format").get<std::string>();
    invalid(!result.format.empty() && result.format.size() <= max_decoder_name,
            "Invalid encrypted archive decoder name");

    const auto& artifact = encrypted.at("artifact");
    const auto& key = encrypted.at("key");
    // Both descriptors are checked for their exact fields before any value is taken from either
    // one.
    for (const auto* descriptor : {&artifact, &key}) {
        invalid(has_exactly(*descriptor, {"target", "length", "sha256"}),
                "Unknown encrypted artifact/key descriptor field");
    }
    result.artifact_target = target(artifact);
    result.key_target = target(key);
    const auto folded_artifact = fold_ascii(result.artifact_target);
    const auto folded_key = fold_ascii(result.key_target);
    const auto folded_archive = fold_ascii(snapshot.archive_target);
    // All three pairs must differ after folding, so names that differ only in a way fold_ascii
    // removes count as the same target.
    invalid(folded_artifact != folded_key && folded_artifact != folded_archive && folded_key != folded_archive,
            "Encrypted artifact/key aliases the full snapshot");

    result.artifact_length = size_value(artifact.at("length"));
    result.artifact_sha256 = sha256(artifact.at("sha256"));
    result.key_sha256 = sha256(key.at("sha256"));
    // The key length must be exactly 32 and is not kept in the result, since it has no other
    // accepted value.
    invalid(result.artifact_length >= min_encrypted_bytes && result.artifact_length <= max_encrypted_bytes &&
                size_value(key.at("length")) == 32,
            "Encrypted archive/key exceeds its bound");
    // Only this format has a known layout, so only here must the length match the plain archive
    // exactly. Any other decoder name passes with the general bounds alone.
    if (result.format == sealed_chunk_format) {
        invalid(result.artifact_length == sealed_length(snapshot.archive_length),
                "Encrypted archive length differs from its fixed authenticated chunks");
    }
    return result;
}

// Applies the same exact-member rule as has_exactly, but throws directly and reports a wrong count
// separately from a missing name.
void require_patch_fields(const nlohmann::json& value, std::initializer_list<const char*> names) {
    invalid(value.is_object() && value.size() == names.size(), "Unknown direct patch field");
    for (const char* name : names) invalid(value.contains(name), "Missing direct patch field");
}

// The two sets live for the whole list, so repeats are found across patches and not just within
// one. An empty array is accepted and gives an empty result.
std::vector<DirectPatch> parse_patches(const nlohmann::json& patches, const SnapshotManifest& snapshot) {
    invalid(patches.is_array() && patches.size() <= max_patches, "Direct patch list exceeds its bound");
    std::vector<DirectPatch> result;
    std::set<std::string> sources;
    std::set<std::string> folded_artifacts;
    for (const auto& element : patches) {
        require_patch_fields(element, {"format", "source", "artifact"});
        const auto& source = element.at("source");
        const auto& artifact = element.at("artifact");
        require_patch_fields(source, {"build_id", "format", "target", "length", "sha256"});
        require_patch_fields(artifact, {"target", "length", "sha256"});

        DirectPatch patch;
        patch.format = element.at("format").get<std::string>();
        validate_identifier(patch.format);
        invalid(source.at("format").get<std::string>() == "tar.zst-v1",
                "A direct patch must start from a full snapshot");

        patch.source_build_id = source.at("build_id").get<std::string>();
        validate_identifier(patch.source_build_id);
        // insert().second is false when the build was already listed, so each older build can have
        // at most one patch. The comparison before it refuses a patch from this build to itself.
        invalid(patch.source_build_id != snapshot.build_id && sources.insert(patch.source_build_id).second,
                "Direct patch repeats its source or targets its own build");

        patch.source_target = target(source);
        patch.source_length = size_value(source.at("length"));
        patch.source_sha256 = sha256(source.at("sha256"));
        patch.artifact_target = target(artifact);
        patch.artifact_length = size_value(artifact.at("length"));
        patch.artifact_sha256 = sha256(artifact.at("sha256"));

        // The insertion stands last in the chain, so an artifact name is recorded only after the
        // other comparisons pass. Two patches whose artifact names fold to the same text are
        // refused.
        invalid(patch.source_target != snapshot.archive_target && patch.artifact_target != snapshot.archive_target &&
                    patch.artifact_target != patch.source_target &&
                    folded_artifacts.insert(fold_ascii(patch.artifact_target)).second,
                "Direct patch artifacts repeat or alias a snapshot");
        // Uses require directly because size failures carry their own code, size_limit, which
        // callers can tell apart from a malformed manifest.
        require(patch.source_length >= 1 && patch.source_length <= max_snapshot_bytes && patch.artifact_length >= 1 &&
                    patch.artifact_length <= max_snapshot_bytes,
                "size_limit", "Direct patch input exceeds its size bounds");
        result.push_back(std::move(patch));
    }
    return result;
}

GameManifest parse_fields(const nlohmann::json& document) {
    // Tested before any other field, so a document of another schema is reported as unsupported
    // instead of as having bad fields. The is_object test must come first, because at() throws on
    // other kinds of value.
    require(document.is_object() && integer_equals(document.at("schema_version"), 1), "unsupported_schema",
            "Unsupported game manifest schema; nothing was rewritten");
    require(integer_equals(document.at("minimum_launcher"), 1), "launcher_incompatible",
            "This build needs a different launcher protocol");

    GameManifest manifest;
    // Assigns only the base part and leaves the game's own fields at their defaults. It must stay
    // ahead of parse_encrypted and parse_patches, which read the archive target, archive length
    // and build ID from it.
    static_cast<SnapshotManifest&>(manifest) = SnapshotManifest::parse(document);

    manifest.game_id = document.at("game_id").get<std::string>();
    validate_identifier(manifest.game_id);

    manifest.display_name = document.at("display_name").get<std::string>();
    invalid(!manifest.display_name.empty() && manifest.display_name.size() <= max_display_name,
            "Game display name is missing or too long");

    // A missing block is passed on as JSON null and gives the default presentation, while an
    // explicit null in the document is refused because it is not an object.
    const auto presentation = document.find("presentation");
    const bool has_presentation = presentation != document.end();
    require(!has_presentation || presentation->is_object(), "invalid_presentation",
            "Game presentation must be an object");
    // The display name is checked again in there, so one with unsupported control characters fails
    // with invalid_presentation, whereas an empty or overlong one has already failed with
    // invalid_manifest.
    manifest.presentation =
        GamePresentation::parse(manifest.display_name, has_presentation ? *presentation : nlohmann::json(nullptr));

    if (document.contains("release_notes")) {
        manifest.release_notes = document.at("release_notes").get<std::string>();
        invalid(manifest.release_notes.size() <= max_release_notes, "Release notes exceed 16 KiB");
        invalid(!contains_unsupported_control(manifest.release_notes, true),
                "Release notes contain unsupported control characters");
    }

    if (document.contains("sdk")) {
        const auto& sdk = document.at("sdk");
        invalid(sdk.is_object(), "SDK capability must be explicit");
        const auto& required = sdk.at("required");
        invalid(required.is_boolean(), "SDK capability must be explicit");
        manifest.sdk_required = required.get<bool>();
        // The ABI version is read only when the SDK is required, so a block with required set to
        // false may omit it. Without an sdk block the flag stays false.
        if (manifest.sdk_required) {
            require(integer_equals(sdk.at("abi_version"), 1), "sdk_incompatible", "Game needs an unsupported SDK ABI");
        }
    }

    if (document.contains("encrypted")) manifest.encrypted = parse_encrypted(document.at("encrypted"), manifest);
    if (document.contains("patches")) manifest.patches = parse_patches(document.at("patches"), manifest);
    return manifest;
}

}  // namespace

// Translates the library's exceptions for missing members and wrong types into the one Error type.
// Errors thrown by the checks themselves are not caught here and keep their more specific codes.
GameManifest GameManifest::parse(const nlohmann::json& document) {
    try {
        return parse_fields(document);
    } catch (const nlohmann::json::exception&) {
        throw Error("invalid_manifest", "Game manifest has missing or malformed fields");
    }
}

}  // namespace zarnu
