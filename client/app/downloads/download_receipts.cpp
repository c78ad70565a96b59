/*
 * Checks download receipts strictly and recognizes the files and half-written texts that belong to
 * them. validate_target_download_receipt runs the shape check first, then the paths, the
 * authorization and the reference, and each step relies on the types and keys the earlier ones
 * established. The name helpers tie files to a nonce or a partial file. The torn_writes functions
 * compare raw text, because a record cut short cannot be parsed.
 */
#include "app/downloads/download_receipts.hpp"

#include <utility>
#include <vector>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace {

// A json object keeps its keys sorted, so "authorization" comes first in the dumped text of a
// receipt.
constexpr std::string_view receipt_head = "{\"authorization\":";

[[noreturn]] void uncertain(const std::string& message) { throw Error("launcher_download_uncertain", message); }

bool hex_text(const nlohmann::json& value, std::size_t length) {
    return value.is_string() && is_lower_hex(value.get_ref<const std::string&>(), length);
}

// A key the checks read must be there; its absence is no refusal of a value.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    // Reporting a missing key through uncertain gives it the same error code as the other refusals
    // here, where at() would throw the JSON library's own exception.
    const auto found = object.find(key);
    if (found == object.end()) uncertain("Malformed target download receipt was preserved");
    return *found;
}

void check_shape(const nlohmann::json& receipt) {
    // Eight entries, together with the eight keys looked up below, leave no room for an unknown
    // key.
    if (!receipt.is_object() || receipt.size() != 8) uncertain("Unknown target download receipt was preserved");
    const auto& schema = member(receipt, "schema_version");
    const auto& kind = member(receipt, "kind");
    const auto& nonce = member(receipt, "nonce");
    const auto& target = member(receipt, "target");
    const auto& temporary = member(receipt, "temporary");
    const auto& phase = member(receipt, "phase");
    member(receipt, "authorization");
    member(receipt, "reference");
    // The integer test comes first because 1.0 would compare equal to 1 as a JSON number.
    const bool known = schema.is_number_integer() && schema.get<std::int64_t>() == 1 && kind == download_kind &&
                       hex_text(nonce, 32) && target.is_string() && temporary.is_string() &&
                       (phase == "prepared" || phase == "complete");
    if (!known) uncertain("Unknown target download receipt was preserved");
}

void check_authorization(const nlohmann::json& authorization, bool descriptor) {
    if (!authorization.is_object()) uncertain("Malformed target download receipt was preserved");
    const auto& length = member(authorization, "length");
    const auto& hashes = member(authorization, "hashes");
    const std::uint64_t bound = descriptor ? launcher_descriptor_limit : launcher_archive_limit;
    // Parsed non-negative numbers are stored as unsigned, but a value built from a signed integer
    // is not, so both forms are accepted. The sign is settled before the uint64 conversion below,
    // where -1 would wrap to a huge length.
    const bool counted = length.is_number_unsigned() || (length.is_number_integer() && length.get<std::int64_t>() >= 0);
    if (authorization.size() != 2 || !counted || length.get<std::uint64_t>() > bound)
        uncertain("Download authorization exceeds its known bounds");
    if (!hashes.is_object()) uncertain("Malformed target download receipt was preserved");
    if (hashes.empty() || hashes.size() > 2) uncertain("Download authorization exceeds its known bounds");
    for (const auto& [name, value] : hashes.items()) {
        const bool known = (name == "sha256" && hex_text(value, 64)) || (name == "sha512" && hex_text(value, 128));
        if (!known) uncertain("Unknown download hash contract was preserved");
    }
}

void check_reference(const nlohmann::json& receipt, bool descriptor) {
    const auto& reference = receipt.at("reference");
    if (descriptor) {
        if (!reference.is_null()) uncertain("Descriptor download must not invent an installed reference");
        return;
    }
    // Exactly the two keys: a reference with more was written by a version
    // whose receipts this one does not know.
    const auto version = LauncherVersionReference::spelled(reference);
    // Reading "hashes" without further checks relies on check_authorization having run before this
    // function.
    const bool known = version && version->other_keys.empty() && is_lower_hex(version->manifest_sha256, 64) &&
                       receipt.at("authorization").at("hashes").contains("sha256");
    if (!known) uncertain("Archive download has no known manifest identity");
    validate_identifier(version->build_id);
}

// Each key, where the text reaches it, is followed by its value or by a cut
// inside that value.
bool pairs_agree(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // With key "schema_version" and value "1", a text ending in "schema_version": or in
    // "schema_version":1 agrees, and so does one that goes on with a comma. "schema_version":12 is
    // refused, because the character after the expected value is not a comma. A key that does not
    // occur is skipped, since the cut may have come before it.
    for (const auto& [key, value] : pairs) {
        const std::string key_text = "\"" + key + "\":";
        const auto at = text.find(key_text);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = text.substr(at + key_text.size());
        if (std::string_view(value).starts_with(rest)) continue;
        if (rest.starts_with(value) && rest.size() > value.size() && rest[value.size()] == ',') continue;
        return false;
    }
    return true;
}

// Tested both ways because the cut may fall inside the head or after it; an empty text therefore
// passes.
bool begins_like(std::string_view text, std::string_view head) {
    return head.starts_with(text) || text.starts_with(head);
}

}  // namespace

void validate_target_download_receipt(const nlohmann::json& receipt) {
    check_shape(receipt);
    const auto& target = receipt.at("target").get_ref<const std::string&>();
    const auto& temporary = receipt.at("temporary").get_ref<const std::string&>();
    validate_relative_path(target, true);
    validate_relative_path(temporary, true);
    // For target "a.zip" and nonce N the only accepted temporary is "a.zip.N.partial", so two
    // nonces cannot share a partial file.
    if (temporary != target + "." + receipt.at("nonce").get<std::string>() + ".partial")
        uncertain("Download temporary path differs from its owned nonce");
    const bool descriptor = target == launcher_manifest_target();
    check_authorization(receipt.at("authorization"), descriptor);
    check_reference(receipt, descriptor);
    // Readers of receipt files stop at this same limit, so a receipt that passes can also be read
    // back.
    require(receipt.dump().size() <= download_receipt_limit, "size_limit", "Download receipt exceeds its bounded format");
}

bool target_download_file_name(std::string_view name, std::string_view nonce) {
    // Checking the nonce here lets a caller pass the first 32 characters of an arbitrary file
    // name.
    if (!is_lower_hex(nonce, 32)) return false;
    const std::string record = std::string(nonce) + ".json";
    return name == record || is_write_temporary(name, record);
}

bool target_download_resume_file_name(std::string_view name, std::string_view partial) {
    const std::string marker = std::string(partial) + ".resume.json";
    return name == marker || is_write_temporary(name, marker);
}

std::string target_download_resume_scope(std::string_view target, const nlohmann::json& reference) {
    return canonical_json({{"kind", download_kind}, {"reference", reference}, {"target", target}});
}

namespace torn_writes {

bool cut_short(std::string_view text) {
    try {
        [[maybe_unused]] const auto parsed = nlohmann::json::parse(text, nullptr, true, false);
        return false;
    } catch (const nlohmann::json::parse_error& error) {
        // The parser counts bytes from 1 and reports size + 1 when it hits the end of the input.
        // The five bytes {"a": fail at byte 6 and count as cut short; {"a"x fails at byte 5 and
        // does not. A text that parses whole is not cut short either.
        return error.byte > text.size();
    } catch (...) {
        return false;
    }
}

bool initial_write_prefix(std::string_view text) {
    return begins_like(text, receipt_head) &&
           pairs_agree(text, {{"kind", nlohmann::json(download_kind).dump()}, {"schema_version", "1"}});
}

CheckpointPrefix checkpoint_write_prefix(std::string_view text, const nlohmann::json& receipt,
                                         std::string_view scope_sha256) {
    // The head includes the receipt's full authorization, so a text that differs there is
    // foreign_head before its other keys are looked at. Dumping the values gives them the quoting
    // and escaping of serialized JSON.
    const std::string head = std::string(receipt_head) + receipt.at("authorization").dump() + ",";
    if (!begins_like(text, head)) return CheckpointPrefix::foreign_head;
    const bool agree = pairs_agree(text, {{"kind", "\"zarnu-target-resume\""},
                                          {"schema_version", "1"},
                                          {"scope_sha256", nlohmann::json(scope_sha256).dump()},
                                          {"target", receipt.at("target").dump()},
                                          {"temporary", receipt.at("temporary").dump()}});
    return agree ? CheckpointPrefix::matches : CheckpointPrefix::different_contract;
}

}  // namespace torn_writes

}  // namespace zarnu
