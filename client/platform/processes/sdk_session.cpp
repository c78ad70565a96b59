/*
 * Validates one session record reported by a game's SDK before the rest of the client may rely on
 * it. A record first has to carry the session, nonce, game, build and process the receiver
 * expects, then a sequence that has not gone backwards, and only then are its state, breadcrumbs
 * and optional members looked at. The first rule that fails throws. Nothing is stored between
 * calls, so the caller has to keep the last accepted sequence and pass it in again.
 */
#include "platform/processes/sdk_session.hpp"

#include "domain/error.hpp"
#include "domain/manifest_values.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace {

constexpr std::size_t max_breadcrumbs = 64;
constexpr std::size_t max_category = 64;
constexpr std::size_t max_breadcrumb_message = 512;
constexpr std::size_t max_attachments = 4;
constexpr std::size_t max_attachment_path = 1024;
constexpr std::size_t capture_id_length = 32;
constexpr std::size_t max_capture_problem = 128;

void invalid(bool ok, const char* message) { require(ok, "invalid_session", message); }

bool bounded_string(const nlohmann::json& value, std::size_t bound) {
    return value.is_string() && value.get_ref<const std::string&>().size() <= bound;
}

// A missing member makes at() throw, which validate_sdk_record turns into a session error, so
// absence never counts as a match.
bool matches_binding(const nlohmann::json& record, const SessionBinding& binding) {
    // Each member is looked at only after the ones before it matched.
    return integer_equals(record.at("schema_version"), 1) && record.at("session_id") == binding.session_id &&
           record.at("nonce") == binding.nonce && record.at("game_id") == binding.game_id &&
           record.at("build_id") == binding.build_id && integer_equals(record.at("pid"), binding.pid);
}

void check_attachments(const nlohmann::json& attachments) {
    invalid(attachments.is_array() && attachments.size() <= max_attachments, "SDK record has too many attachments");
    for (const auto& attachment : attachments) {
        const auto kind = attachment.at("kind").get<std::string>();
        const auto path = attachment.at("path").get<std::string>();
        // Exactly two members means kind and path alone; an attachment with an additional member
        // is refused.
        invalid(attachment.size() == 2 && (kind == "log" || kind == "screenshot" || kind == "video") &&
                    path.size() <= max_attachment_path,
                "SDK attachment is invalid");
        validate_relative_path(path, true);
    }
}

void check_record(const nlohmann::json& record, const SessionBinding& binding, std::uint64_t previous_sequence) {
    invalid(matches_binding(record, binding), "Readiness record does not match the expected game/process/session");

    const auto& sequence = record.at("sequence");
    // Parsed JSON holds non-negative integers as unsigned, while a value built in code may be
    // signed, so both forms are accepted. Fractions and negative numbers are not.
    const bool counted =
        sequence.is_number_unsigned() || (sequence.is_number_integer() && sequence.get<std::int64_t>() >= 0);
    // Zero is refused even for the first record. After an accepted 5, both 5 and 6 pass and 4 is a
    // replay.
    require(counted && sequence.get<std::uint64_t>() != 0 && sequence.get<std::uint64_t>() >= previous_sequence,
            "session_replay", "Readiness sequence went backwards");

    const auto& ready_seen = record.at("ready_seen");
    const auto& state = record.at("state");
    invalid(ready_seen.is_boolean() && (state == "starting" || state == "ready" || state == "clean_exit"),
            "Unknown SDK session state");

    const auto& breadcrumbs = record.at("breadcrumbs");
    invalid(breadcrumbs.is_array() && breadcrumbs.size() <= max_breadcrumbs, "SDK record has too many breadcrumbs");
    for (const auto& breadcrumb : breadcrumbs) {
        invalid(bounded_string(breadcrumb.at("category"), max_category) &&
                    bounded_string(breadcrumb.at("message"), max_breadcrumb_message),
                "SDK breadcrumb exceeds record bounds");
    }

    // Only the ready state depends on ready_seen; a starting or clean_exit record may carry either
    // value.
    invalid(state != "ready" || ready_seen.get<bool>(), "Ready state lacks readiness evidence");

    if (record.contains("attachments")) check_attachments(record.at("attachments"));

    if (record.contains("native_capture_id")) {
        const auto capture_id = record.at("native_capture_id").get<std::string>();
        invalid(is_lower_hex(capture_id, capture_id_length), "Native capture identity is invalid");
    }
    if (record.contains("native_capture_problem")) {
        invalid(bounded_string(record.at("native_capture_problem"), max_capture_problem),
                "Native capture problem exceeds its bound");
    }

    // An exit status is demanded only here; in other states the member is not looked at.
    if (state == "clean_exit") {
        invalid(record.at("exit_code").is_number_integer(), "Clean exit lacks an exit status");
    }
}

}  // namespace

nlohmann::json validate_sdk_record(const nlohmann::json& record, const SessionBinding& binding,
                                   std::uint64_t previous_sequence) {
    // Lookups and conversions in check_record throw the JSON library's own exceptions; callers get
    // them as invalid_session, while errors from require pass through unchanged.
    try {
        check_record(record, binding, previous_sequence);
    } catch (const nlohmann::json::exception&) {
        throw Error("invalid_session", "SDK record fields are missing or malformed");
    }
    return record;
}

}  // namespace zarnu
