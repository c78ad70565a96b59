/*
 * Checks the rules by which validate_sdk_record accepts or refuses a JSON record against the
 * session binding the caller expects and the last sequence number seen. The tests start from one
 * valid record, change a field or two, and look at either the returned document or the error code
 * and message. Record and binding deliberately carry the same identity values, so a refusal can be
 * traced to the change a case made. Limits are probed on both sides, with the largest legal size
 * accepted and one more refused. The last test fixes the order in which rules are applied, which
 * decides the error reported for a record broken twice.
 */
#include "platform/processes/sdk_session.hpp"

#include <functional>

#include "broken_documents.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using nlohmann::json;
using testing::BrokenCase;

// Covers the schema version as well as the five identity fields, and also a field that is present
// with the wrong type: a pid of "4242" is a mismatch, while a missing pid is malformed.
constexpr const char* mismatch = "Readiness record does not match the expected game/process/session";
// Also the answer for a sequence that is not a usable number, such as -1, 3.5 or null. Leaving the
// field out gives the malformed error instead.
constexpr const char* replay = "Readiness sequence went backwards";
// Expected mainly when a required member is absent or a container element is not an object. Some
// wrongly typed values land here too, such as a numeric attachment kind or capture identity.
constexpr const char* malformed = "SDK record fields are missing or malformed";

// Values are positional and must stay equal to session_id, nonce, game_id, build_id and pid in
// record(); if one side changes alone, the accepted cases fail with a mismatch.
SessionBinding binding() { return {"session-7f3a", "0c4e1d2b9a8f7e6d5c4b3a2910fedcba", "demo-game", "build-2", 4242}; }

// Builds a fresh valid document on each call, so a case can damage its copy freely. The state is
// "ready" and there is no exit_code, so clean-exit cases must set both. No case touches
// frame_rate; it rides along to show that such a member is neither refused nor dropped.
json record() {
    // The u suffixes store unsigned numbers, which is also what the JSON parser produces for
    // non-negative integers. Signed storage gets cases of its own.
    return {{"schema_version", 1u},
            {"session_id", "session-7f3a"},
            {"nonce", "0c4e1d2b9a8f7e6d5c4b3a2910fedcba"},
            {"game_id", "demo-game"},
            {"build_id", "build-2"},
            {"pid", 4242u},
            {"sequence", 3u},
            {"ready_seen", true},
            {"state", "ready"},
            {"breadcrumbs", json::array({{{"category", "boot"}, {"message", "renderer up"}, {"at", 12u}}})},
            {"attachments", json::array({{{"kind", "log"}, {"path", "logs/game.log"}}})},
            {"native_capture_id", "0123456789abcdef0123456789abcdef"},
            {"native_capture_problem", ""},
            {"frame_rate", 60u}};
}

// Makes minimal entries without the "at" member that record() has. Since 64 of them are accepted,
// "at" is shown to be optional.
json breadcrumbs(std::size_t count) {
    // Starting from an explicit array keeps a count of 0 an empty array; a default json value
    // would be null.
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"category", "c"}, {"message", "m"}});
    return list;
}

// A portable relative path of exactly `length` bytes made of 200-byte components.
std::string path_of_length(std::size_t length) {
    // For 1024 the loop stops after five rounds at 1005 bytes, and 19 bytes of 'q' complete the
    // path; for 1025 it is 20.
    std::string path;
    while (path.size() + 201 < length) path += std::string(200, 'p') + "/";
    // The strict comparison in the loop leaves at least one byte for this last component when
    // length is above 0, so the path never ends in a slash.
    return path + std::string(length - path.size(), 'q');
}

// Binds the shared case runner to this record and a previous sequence of 2. The record's own 3
// passes that, so a case has to lower the sequence itself to see a replay error.
void expect_refused(const std::vector<BrokenCase>& cases) {
    testing::expect_refused(cases, record, [](const json& document) { validate_sdk_record(document, binding(), 2); });
}

// Counterpart of expect_refused: each mutated record must come back equal to what was passed in,
// not merely pass without an error.
void expect_accepted(const std::vector<std::pair<const char*, std::function<void(json&)>>>& cases) {
    for (const auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        json document = record();
        mutate(document);
        // json equality compares numbers by value, so a signed 1 equals an unsigned 1 and a change
        // of storage type alone would not show here.
        EXPECT_EQ(validate_sdk_record(document, binding(), 2), document);
    }
}

TEST(SdkSession, ReturnsTheRecordUnchanged) {
    const json document = record();
    // Going from 0 to the record's 3 also shows that gaps in the sequence are allowed.
    EXPECT_EQ(validate_sdk_record(document, binding(), 0), document);

    expect_accepted({
        {"signed schema and pid",
         [](json& r) {
             // Plain int literals are stored as signed numbers, so this guards against a check
             // that accepts unsigned storage alone.
             r["schema_version"] = 1;
             r["pid"] = 4242;
         }},
        {"starting without readiness",
         [](json& r) {
             // The demand for ready_seen to be true belongs to the "ready" state; a starting
             // record may say false.
             r["state"] = "starting";
             r["ready_seen"] = false;
         }},
        {"clean exit with status 0",
         [](json& r) {
             r["state"] = "clean_exit";
             r["exit_code"] = 0u;
         }},
        {"clean exit with a negative status",
         [](json& r) {
             // The exit status may be negative, so it must not be held to the unsigned rule that
             // applies to pid and sequence.
             r["state"] = "clean_exit";
             r["exit_code"] = -11;
         }},
        {"64 breadcrumbs at their bounds",
         [](json& r) {
             r["breadcrumbs"] = breadcrumbs(64);
             // Replaces one of the 64 entries, so the count limit and both text limits are reached
             // in the same record.
             r["breadcrumbs"][0] = {{"category", std::string(64, 'c')}, {"message", std::string(512, 'm')}};
         }},
        {"no breadcrumbs", [](json& r) { r["breadcrumbs"] = json::array(); }},
        {"no attachments", [](json& r) { r.erase("attachments"); }},
        {"empty attachments", [](json& r) { r["attachments"] = json::array(); }},
        {"four attachments, a 1024-byte path",
         [](json& r) {
             // Reaches the count limit of four, uses each of the three accepted kinds, and puts
             // the longest legal path last. Repeating a kind is allowed.
             r["attachments"] = json::array({{{"kind", "log"}, {"path", "a.log"}},
                                             {{"kind", "screenshot"}, {"path", "shots/1.png"}},
                                             {{"kind", "video"}, {"path", "clips/1.mp4"}},
                                             {{"kind", "log"}, {"path", path_of_length(1024)}}});
         }},
        {"no capture identity or problem",
         [](json& r) {
             r.erase("native_capture_id");
             r.erase("native_capture_problem");
         }},
        {"capture problem of 128 bytes", [](json& r) { r["native_capture_problem"] = std::string(128, 'x'); }},
    });
}

// Accepts a whole number that is at least 1 and not below the previous one. Repeating the previous
// value is fine, so the same record can be read twice: 5 after 5 passes, 4 after 5 does not.
TEST(SdkSession, SequenceOnlyMovesForward) {
    struct SequenceCase {
        std::uint64_t previous;
        // Held as json rather than an integer so that the table can also carry text, a fraction, a
        // negative number and null.
        json sequence;
        bool accepted;
    };
    // 0 after 0 is refused although it does not go backwards, because sequences start at 1. The
    // last row repeats the largest 64-bit value, which a check written as previous + 1 would get
    // wrong by wrapping to 0.
    const std::vector<SequenceCase> cases = {
        {0, 1u, true},
        {0, 0u, false},
        {5, 5u, true},
        {5, 6u, true},
        {5, 4u, false},
        {0, -1, false},
        {0, 3.5, false},
        {0, "3", false},
        {2, 3, true},
        {0, nullptr, false},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), true},
    };
    for (const auto& sequence_case : cases) {
        SCOPED_TRACE(sequence_case.sequence.dump() + " after " + std::to_string(sequence_case.previous));
        json document = record();
        document["sequence"] = sequence_case.sequence;
        if (sequence_case.accepted) {
            EXPECT_NO_THROW(validate_sdk_record(document, binding(), sequence_case.previous));
        } else {
            // The code differs from the invalid_session used for other broken fields, so callers
            // can tell a stale record from a wrong one.
            EXPECT_ZARNU_ERROR(validate_sdk_record(document, binding(), sequence_case.previous), "session_replay",
                               replay);
        }
    }
}

// Breaks one rule per case, apart from the one that also drops the nonce. Both code and message
// are compared, as many rules share invalid_session. Unsafe attachment paths are the exception and
// report unsafe_path.
TEST(SdkSession, RefusesEachBrokenRule) {
    expect_refused({
        {"not an object", [](json& r) { r = json::array(); }, "invalid_session", malformed},
        {"schema 2", [](json& r) { r["schema_version"] = 2; }, "invalid_session", mismatch},
        {"schema as text", [](json& r) { r["schema_version"] = "1"; }, "invalid_session", mismatch},
        {"another session, nonce missing",
         [](json& r) {
             // The session id is compared before the nonce is needed, so the result is a mismatch;
             // checking for missing members up front would turn it into malformed.
             r["session_id"] = "session-0000";
             r.erase("nonce");
         },
         "invalid_session", mismatch},
        {"session id a number", [](json& r) { r["session_id"] = 7; }, "invalid_session", mismatch},
        {"another nonce", [](json& r) { r["nonce"] = "ffffffffffffffffffffffffffffffff"; }, "invalid_session",
         mismatch},
        {"another game", [](json& r) { r["game_id"] = "other-game"; }, "invalid_session", mismatch},
        {"another build", [](json& r) { r["build_id"] = "build-1"; }, "invalid_session", mismatch},
        {"another process", [](json& r) { r["pid"] = 4243u; }, "invalid_session", mismatch},
        {"process as text", [](json& r) { r["pid"] = "4242"; }, "invalid_session", mismatch},
        {"no nonce", [](json& r) { r.erase("nonce"); }, "invalid_session", malformed},
        {"no pid", [](json& r) { r.erase("pid"); }, "invalid_session", malformed},
        {"no sequence", [](json& r) { r.erase("sequence"); }, "invalid_session", malformed},
        {"readiness as text", [](json& r) { r["ready_seen"] = "true"; }, "invalid_session",
         "Unknown SDK session state"},
        {"unknown state", [](json& r) { r["state"] = "running"; }, "invalid_session", "Unknown SDK session state"},
        {"state a number", [](json& r) { r["state"] = 1; }, "invalid_session", "Unknown SDK session state"},
        {"no state", [](json& r) { r.erase("state"); }, "invalid_session", malformed},
        {"no breadcrumbs", [](json& r) { r.erase("breadcrumbs"); }, "invalid_session", malformed},
        {"65 breadcrumbs", [](json& r) { r["breadcrumbs"] = breadcrumbs(65); }, "invalid_session",
         "SDK record has too many breadcrumbs"},
        {"breadcrumbs an object", [](json& r) { r["breadcrumbs"] = json::object(); }, "invalid_session",
         "SDK record has too many breadcrumbs"},
        {"category of 65 bytes", [](json& r) { r["breadcrumbs"][0]["category"] = std::string(65, 'c'); },
         "invalid_session", "SDK breadcrumb exceeds record bounds"},
        {"message of 513 bytes", [](json& r) { r["breadcrumbs"][0]["message"] = std::string(513, 'm'); },
         "invalid_session", "SDK breadcrumb exceeds record bounds"},
        {"category a number", [](json& r) { r["breadcrumbs"][0]["category"] = 1; }, "invalid_session",
         "SDK breadcrumb exceeds record bounds"},
        {"breadcrumb without message", [](json& r) { r["breadcrumbs"][0].erase("message"); }, "invalid_session",
         malformed},
        {"breadcrumb not an object", [](json& r) { r["breadcrumbs"][0] = "boot"; }, "invalid_session", malformed},
        {"ready without readiness", [](json& r) { r["ready_seen"] = false; }, "invalid_session",
         "Ready state lacks readiness evidence"},
        {"five attachments",
         [](json& r) {
             // record() already holds one attachment, so four more make five, one above the limit.
             // The added entries are valid in themselves, leaving the count as the sole reason for
             // refusal.
             for (int i = 0; i < 4; ++i) r["attachments"].push_back({{"kind", "log"}, {"path", "a.log"}});
         },
         "invalid_session", "SDK record has too many attachments"},
        {"attachments an object", [](json& r) { r["attachments"] = json::object(); }, "invalid_session",
         "SDK record has too many attachments"},
        {"attachment with a third member", [](json& r) { r["attachments"][0]["size"] = 10u; }, "invalid_session",
         "SDK attachment is invalid"},
        {"attachment of kind image", [](json& r) { r["attachments"][0]["kind"] = "image"; }, "invalid_session",
         "SDK attachment is invalid"},
        {"attachment path of 1025 bytes", [](json& r) { r["attachments"][0]["path"] = path_of_length(1025); },
         "invalid_session", "SDK attachment is invalid"},
        {"attachment path climbs out", [](json& r) { r["attachments"][0]["path"] = "logs/../../secret"; },
         "unsafe_path", "Path contains an unsafe component"},
        {"attachment path absolute", [](json& r) { r["attachments"][0]["path"] = "/etc/passwd"; }, "unsafe_path",
         "Path must be a safe relative path"},
        {"attachment kind a number", [](json& r) { r["attachments"][0]["kind"] = 1; }, "invalid_session", malformed},
        {"attachment without path", [](json& r) { r["attachments"][0].erase("path"); }, "invalid_session", malformed},
        {"attachment not an object", [](json& r) { r["attachments"][0] = "logs/game.log"; }, "invalid_session",
         malformed},
        {"capture identity upper case", [](json& r) { r["native_capture_id"] = "0123456789ABCDEF0123456789ABCDEF"; },
         "invalid_session", "Native capture identity is invalid"},
        {"capture identity of 31", [](json& r) { r["native_capture_id"] = std::string(31, 'a'); }, "invalid_session",
         "Native capture identity is invalid"},
        {"capture identity of 33", [](json& r) { r["native_capture_id"] = std::string(33, 'a'); }, "invalid_session",
         "Native capture identity is invalid"},
        {"capture identity a number", [](json& r) { r["native_capture_id"] = 7; }, "invalid_session", malformed},
        {"capture problem of 129 bytes", [](json& r) { r["native_capture_problem"] = std::string(129, 'x'); },
         "invalid_session", "Native capture problem exceeds its bound"},
        {"capture problem a number", [](json& r) { r["native_capture_problem"] = 1; }, "invalid_session",
         "Native capture problem exceeds its bound"},
        {"clean exit without status", [](json& r) { r["state"] = "clean_exit"; }, "invalid_session", malformed},
        {"clean exit with status as text",
         [](json& r) {
             r["state"] = "clean_exit";
             // A status of the wrong type has its own message, whereas the case above, with no
             // exit_code at all, is reported as malformed.
             r["exit_code"] = "0";
         },
         "invalid_session", "Clean exit lacks an exit status"},
    });
}

// Converted to an unsigned 64-bit number, -1 becomes 18446744073709551615, exactly the pid placed
// in this binding. The sign must therefore be checked before the values are compared, while the
// real maximum still has to match.
TEST(SdkSession, ProcessIdsCompareWithoutWrapping) {
    SessionBinding large = binding();
    large.pid = std::numeric_limits<std::uint64_t>::max();
    json document = record();
    document["pid"] = -1;
    EXPECT_ZARNU_ERROR(validate_sdk_record(document, large, 0), "invalid_session", mismatch);
    document["pid"] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_NO_THROW(validate_sdk_record(document, large, 0));
}

// Each case breaks two neighbouring rules and expects the error of the earlier one. Together they
// fix the order: binding, sequence, state, breadcrumbs, readiness, attachments, capture identity,
// capture problem, exit status. Moving a check in the validator shows up here even when the
// single-fault cases still pass.
TEST(SdkSession, EarlierRuleWinsWhenTwoAreBroken) {
    expect_refused({
        {"binding before sequence",
         [](json& r) {
             r["build_id"] = "build-9";
             r["sequence"] = 0u;
         },
         "invalid_session", mismatch},
        {"sequence before state",
         [](json& r) {
             // 1 is below the previous value of 2 that expect_refused passes in, so this counts as
             // a replay.
             r["sequence"] = 1u;
             r["state"] = "crashed";
         },
         "session_replay", replay},
        {"state before breadcrumbs",
         [](json& r) {
             r["state"] = "crashed";
             r["breadcrumbs"] = breadcrumbs(65);
         },
         "invalid_session", "Unknown SDK session state"},
        {"breadcrumbs before readiness",
         [](json& r) {
             r["breadcrumbs"][0]["message"] = std::string(513, 'm');
             // The state is still "ready", so clearing this flag is what breaks the readiness
             // rule.
             r["ready_seen"] = false;
         },
         "invalid_session", "SDK breadcrumb exceeds record bounds"},
        {"readiness before attachments",
         [](json& r) {
             r["ready_seen"] = false;
             r["attachments"][0]["kind"] = "image";
         },
         "invalid_session", "Ready state lacks readiness evidence"},
        {"attachments before capture identity",
         [](json& r) {
             r["attachments"][0]["kind"] = "image";
             r["native_capture_id"] = "x";
         },
         "invalid_session", "SDK attachment is invalid"},
        {"capture identity before capture problem",
         [](json& r) {
             r["native_capture_id"] = "x";
             r["native_capture_problem"] = std::string(129, 'x');
         },
         "invalid_session", "Native capture identity is invalid"},
        {"capture problem before exit status",
         [](json& r) {
             r["native_capture_problem"] = std::string(129, 'x');
             r["state"] = "clean_exit";
             // Text is present but not a number, so without the oversized capture problem this
             // record would fail on its exit status.
             r["exit_code"] = "0";
         },
         "invalid_session", "Native capture problem exceeds its bound"},
    });
}

}  // namespace
}  // namespace zarnu
