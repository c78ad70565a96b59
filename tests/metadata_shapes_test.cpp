/*
 * Runs shape() over JSON documents of the four top-level TUF metadata types and checks which ones
 * pass and which error code and sentence each broken rule gives. The fixture builds one
 * well-formed document per type around a single key from the shared test signer. Tests edit those
 * documents, or copies of them, and hand them to shape() with the type name the caller expects.
 * GoogleTest builds a new fixture for each test, so an edit to a member stays inside its test. The
 * documents that pass carry empty signature arrays, because only the structure is under test.
 */
#include "tuf/metadata_shapes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tuf_repository.hpp"

namespace zarnu {
namespace {

using testing::TufKey;
using testing::TufSigner;

// 64 hexadecimal digits is the length of a SHA-256 digest in text. The value need not be the hash
// of any real file, since shape() is given only the document and has no file to compare it with.
const std::string sha256_hex(64, 'a');
// The sentence expected where a field is missing or has the wrong JSON type and no narrower
// sentence applies, such as a numeric spec_version, a document without "signed" or a root without
// its snapshot role.
const std::string generic = "Metadata is missing a required field or has an invalid field type";

// Gives the members that the types share; SetUp() then adds what is particular to each type. The
// result is already complete for a type without rules of its own, as the "mirror" document in
// EdgesThatPass shows.
nlohmann::json envelope(const std::string& type) {
    // nlohmann::json turns a braced list of pairs that start with a string into an object, and
    // other lists into arrays. The empty signature list is therefore spelled as json::array(), so
    // that its type does not depend on that deduction.
    return {{"signatures", nlohmann::json::array()},
            {"signed", {{"_type", type}, {"spec_version", "1.0.31"}, {"version", 1}, {"expires", "2030-01-01T00:00:00Z"}}}};
}

// Well-formed documents of each type; each case breaks one rule.
class MetadataShapes : public ::testing::Test {
protected:
    // The same key signs for all top-level roles and for the first delegation. A role is accepted
    // only if the "keys" object of the same document holds each key ID it lists, so root and
    // targets both get a copy of the key record.
    void SetUp() override {
        const TufKey& key = TufSigner::shared().key("shapes-a");
        keyid_ = key.keyid;
        root_ = envelope("root");
        // The record must stand under its own key ID. The case "root key under another id" copies
        // it to an ID of 64 b's and expects keyid_mismatch.
        root_["signed"]["keys"] = {{key.keyid, key.record}};
        // A root needs its top-level roles: EachRuleFailsWithItsCodeAndSentence erases only
        // "snapshot" from this object and the document is refused.
        for (const char* role : {"root", "timestamp", "snapshot", "targets"})
            root_["signed"]["roles"][role] = {{"keyids", {key.keyid}}, {"threshold", 1}};
        timestamp_ = envelope("timestamp");
        timestamp_["signed"]["meta"] = {{"snapshot.json", {{"version", 1}}}};
        snapshot_ = envelope("snapshot");
        // One reference carries a length and hashes, the other only a version, so both forms are
        // covered whenever this document passes. The break cases rely on these two names: they
        // erase "targets.json" as a whole and the version of "a/b.json".
        snapshot_["signed"]["meta"] = {{"targets.json", {{"version", 1}, {"length", 10}, {"hashes", {{"sha256", sha256_hex}}}}},
                                       {"a/b.json", {{"version", 3}}}};
        targets_ = envelope("targets");
        targets_["signed"]["targets"] = {{"dir/file.bin", {{"length", 3}, {"hashes", {{"sha256", sha256_hex}}}}}};
        // The two delegations cover the two selectors: "a/b" chooses targets by path pattern and
        // "c" by hash prefix. Their order matters, because the break cases reach them by index, 0
        // for the patterns and 1 for the prefixes. Role "c" lists no keys beside a threshold of 1,
        // and the document still passes the shape check.
        targets_["signed"]["delegations"] = {
            {"keys", {{key.keyid, key.record}}},
            {"roles",
             {{{"name", "a/b"}, {"keyids", {key.keyid}}, {"threshold", 1}, {"terminating", false}, {"paths", {"*"}}},
              {{"name", "c"}, {"keyids", nlohmann::json::array()}, {"threshold", 1}, {"terminating", true},
               {"path_hash_prefixes", {"0a"}}}}}};
    }

    // Hands out the member itself, not a copy, so a caller that wants to break a document and keep
    // the fixture intact has to copy it first. Any name other than the first three yields the
    // targets document.
    nlohmann::json& document(const std::string& type) {
        if (type == "root") return root_;
        if (type == "timestamp") return timestamp_;
        if (type == "snapshot") return snapshot_;
        return targets_;
    }

    std::string keyid_;
    nlohmann::json root_, timestamp_, snapshot_, targets_;
};

// The unedited fixture has to pass before the break cases mean anything: if it failed by itself, a
// case could report an error that its edit did not cause.
TEST_F(MetadataShapes, WellFormedDocumentsPass) {
    for (const char* type : {"root", "timestamp", "snapshot", "targets"}) {
        SCOPED_TRACE(type);
        EXPECT_NO_THROW(shape(document(type), type));
    }
    // Optional parts may be left out.
    root_["signed"]["roles"]["mirrors"] = {{"keyids", nlohmann::json::array()}, {"threshold", 1}};
    // The optional mirrors role was added above with an empty key list; this flag must be a real
    // boolean when present, as the case with the text "true" shows.
    root_["signed"]["consistent_snapshot"] = true;
    EXPECT_NO_THROW(shape(root_, "root"));
    // A targets document without delegations is complete, although "delegations" must contain its
    // roles once it is present.
    targets_["signed"].erase("delegations");
    // Exercises several limits at once: a length of 0 is allowed, a SHA-512 digest has 128
    // hexadecimal digits, upper-case digits are accepted, and "custom" may hold an object with
    // contents of its own.
    targets_["signed"]["targets"]["x"] = {{"length", 0}, {"hashes", {{"sha512", std::string(128, 'F')}}},
                                           {"custom", {{"k", 1}}}};
    EXPECT_NO_THROW(shape(targets_, "targets"));
}

// The accepted form is 1.x or 1.x.y in plain decimal numbers. A lone 0 is a valid part, but a
// leading zero is not: "1.0.0" passes and "1.01" fails. A fourth part, a suffix, a prefix or a
// trailing newline is refused too.
TEST_F(MetadataShapes, SpecificationVersionsAreStableOneX) {
    for (const char* version : {"1.0", "1.0.31", "1.20", "1.0.0"}) {
        SCOPED_TRACE(version);
        timestamp_["signed"]["spec_version"] = version;
        EXPECT_NO_THROW(shape(timestamp_, "timestamp"));
    }
    // The text has the form 1.x with a very long x, so its length is the only thing that can get
    // it refused.
    const std::string too_long = "1." + std::string(30, '1') + "1";
    // The elements must share one type for the list to be deduced, hence c_str() on the only
    // std::string among literals. Each one is then converted to the std::string of the loop.
    for (const std::string version : {"1", "1.01", "2.0", "1.0.0-rc1", "v1.0", "1.0.0.0", "1.0\n", "", too_long.c_str()}) {
        SCOPED_TRACE(version);
        timestamp_["signed"]["spec_version"] = version;
        EXPECT_ZARNU_ERROR(shape(timestamp_, "timestamp"), "unsupported_spec",
                           "Metadata must name a stable 1.x[.y] format version");
    }
    // 2 characters of "1.", 30 ones and 1 more make 33. The check guards the case above against an
    // edit that would shorten the text unnoticed.
    EXPECT_EQ(too_long.size(), 33u);
    // A number is a wrong field type, not an unsupported version, so it must give the general code
    // instead of unsupported_spec.
    timestamp_["signed"]["spec_version"] = 1;
    EXPECT_ZARNU_ERROR(shape(timestamp_, "timestamp"), "invalid_metadata", generic);
}

// One row of the table below: the edit is applied to a copy of the well-formed document of the
// given type, and shape() must then fail with exactly this code and sentence. The name only labels
// the failure output.
struct BreakCase {
    const char* name;
    const char* type;
    // The rows give generic lambdas with an auto& parameter; storing them here instantiates them
    // for nlohmann::json. The reference lets an edit replace the whole document, as "not an
    // object" does.
    std::function<void(nlohmann::json&)> edit;
    const char* code;
    std::string message;
};

// An edit normally breaks a single rule, so the expected sentence identifies the check that fired.
// A new rule in shape() that runs earlier can change the sentence of a row whose document breaks
// both rules.
TEST_F(MetadataShapes, EachRuleFailsWithItsCodeAndSentence) {
    const std::string key_absent = "Role references a key absent from its delegator";
    const std::string selection = "Timestamp must describe only snapshot.json; snapshot must describe targets.json";
    const std::string unique_names = "Delegated role names must be unique and non-top-level";
    const std::string one_selector = "Delegation needs exactly one path selector and a terminating boolean";
    const std::string bad_prefix = "Invalid delegation hash prefix";
    const std::string bad_hex = "Hash has an invalid length or hexadecimal encoding";
    // Returns the first delegation, "a/b". The explicit reference return type is needed: a deduced
    // one would drop the reference and return a copy, and the edits made through it would be lost.
    auto delegation = [](nlohmann::json& d) -> nlohmann::json& { return d["signed"]["delegations"]["roles"][0]; };
    // Zeros are written as 0u because nlohmann::json stores signed and unsigned integers as
    // different types, and its parser reads nonnegative numbers as unsigned. A zero threshold
    // expects the sentence about versions, so both values are held to the same rule. Size cases
    // sit one past a limit: 4097 bytes for names and patterns, 65 digits for a prefix. The
    // duplicate name comes from renaming the first delegation to "c", which the second already
    // has.
    const std::vector<BreakCase> cases = {
        // Envelope and common members.
        {"not an object", "root", [](auto& d) { d = nlohmann::json::array(); }, "invalid_metadata",
         "Metadata must contain a signed object and signature array"},
        {"signatures an object", "root", [](auto& d) { d["signatures"] = nlohmann::json::object(); }, "invalid_metadata",
         "Metadata must contain a signed object and signature array"},
        {"no signed part", "root", [](auto& d) { d.erase("signed"); }, "invalid_metadata", generic},
        {"signature without sig", "root", [](auto& d) { d["signatures"] = {{{"keyid", "a"}}}; }, "invalid_metadata",
         "Signature must contain a key ID and signature string"},
        {"repeated signature key id", "root",
         [](auto& d) { d["signatures"] = {{{"keyid", "a"}, {"sig", "00"}}, {{"keyid", "a"}, {"sig", "11"}}}; },
         "invalid_metadata", "Metadata repeats a signature key ID"},
        {"other type, before the \"spec_version\"", "snapshot",
         [](auto& d) {
             // Both members are wrong here on purpose. Expecting metadata_type instead of
             // unsupported_spec proves that the type is compared before the format version is
             // read.
             d["signed"]["_type"] = "targets";
             d["signed"]["spec_version"] = "9";
         },
         "metadata_type", "Unexpected metadata type"},
        {"version zero", "targets", [](auto& d) { d["signed"]["version"] = 0u; }, "invalid_version",
         "Metadata version must be positive"},
        {"version text", "targets", [](auto& d) { d["signed"]["version"] = "1"; }, "invalid_version",
         "Metadata version must be a positive integer"},
        {"expiry with offset", "targets", [](auto& d) { d["signed"]["expires"] = "2030-01-01T00:00:00+01:00"; },
         "invalid_expiry", "Expiry must use a UTC ISO-8601 timestamp"},
        // Root.
        {"root without snapshot role", "root", [](auto& d) { d["signed"]["roles"].erase("snapshot"); },
         "invalid_metadata", generic},
        {"root roles an array", "root", [](auto& d) { d["signed"]["roles"] = nlohmann::json::array(); },
         "invalid_metadata", "Root roles must be an object"},
        {"consistent_snapshot text", "root", [](auto& d) { d["signed"]["consistent_snapshot"] = "true"; },
         "invalid_metadata", "consistent_snapshot must be a boolean"},
        {"root key under another id", "root",
         [](auto& d) { d["signed"]["keys"][std::string(64, 'b')] = d["signed"]["keys"].begin().value(); },
         "keyid_mismatch", "Signing key ID does not identify its canonical key"},
        {"role with an absent key", "root",
         [](auto& d) { d["signed"]["roles"]["targets"]["keyids"].push_back(std::string(64, 'c')); }, "invalid_metadata",
         key_absent},
        {"mirrors with an absent key", "root",
         [](auto& d) { d["signed"]["roles"]["mirrors"] = {{"keyids", {"x"}}, {"threshold", 1}}; }, "invalid_metadata",
         key_absent},
        {"authority without threshold", "root", [](auto& d) { d["signed"]["roles"]["root"].erase("threshold"); },
         "invalid_metadata", "Invalid signing authority"},
        {"authority threshold zero", "root", [](auto& d) { d["signed"]["roles"]["root"]["threshold"] = 0u; },
         "invalid_version", "Metadata version must be positive"},
        // Timestamp and snapshot.
        {"timestamp with two files", "timestamp",
         [](auto& d) { d["signed"]["meta"]["targets.json"] = {{"version", 1}}; }, "invalid_metadata", selection},
        {"timestamp naming another file", "timestamp",
         [](auto& d) { d["signed"]["meta"] = {{"targets.json", {{"version", 1}}}}; }, "invalid_metadata", selection},
        {"snapshot without targets", "snapshot", [](auto& d) { d["signed"]["meta"].erase("targets.json"); },
         "invalid_metadata", selection},
        {"meta an array", "snapshot", [](auto& d) { d["signed"]["meta"] = nlohmann::json::array(); },
         "invalid_metadata", "Metadata references must be an object"},
        {"reference without version", "snapshot", [](auto& d) { d["signed"]["meta"]["a/b.json"].erase("version"); },
         "invalid_metadata", "Metadata reference must contain a version"},
        {"reference length -1", "snapshot", [](auto& d) { d["signed"]["meta"]["targets.json"]["length"] = -1; },
         "invalid_length", "Length must be a nonnegative integer"},
        {"reference hashes empty", "timestamp",
         [](auto& d) { d["signed"]["meta"]["snapshot.json"]["hashes"] = nlohmann::json::object(); }, "invalid_hashes",
         "Hashes must be a nonempty object"},
        // Targets.
        {"targets an array", "targets", [](auto& d) { d["signed"]["targets"] = nlohmann::json::array(); },
         "invalid_metadata", "Targets must be an object"},
        {"target path with ..", "targets",
         [](auto& d) { d["signed"]["targets"]["a/../b"] = {{"length", 1}, {"hashes", {{"sha256", std::string(64, 'a')}}}}; },
         "unsafe_path", "Path contains an unsafe component"},
        {"target without hashes", "targets", [](auto& d) { d["signed"]["targets"]["dir/file.bin"].erase("hashes"); },
         "invalid_hashes", "Target has no authenticated hashes"},
        {"target without length", "targets", [](auto& d) { d["signed"]["targets"]["dir/file.bin"].erase("length"); },
         "invalid_metadata", "File description must contain a length"},
        {"custom text", "targets", [](auto& d) { d["signed"]["targets"]["dir/file.bin"]["custom"] = "x"; },
         "invalid_metadata", "Target custom data must be an object"},
        {"sha1 hash", "targets",
         [](auto& d) { d["signed"]["targets"]["dir/file.bin"]["hashes"]["sha1"] = std::string(40, 'a'); },
         "unsupported_hash", "Only SHA-256 and SHA-512 hashes are supported"},
        {"63-character hash", "targets",
         [](auto& d) { d["signed"]["targets"]["dir/file.bin"]["hashes"]["sha256"] = std::string(63, 'a'); },
         "invalid_hashes", bad_hex},
        {"non-hex hash", "targets",
         [](auto& d) { d["signed"]["targets"]["dir/file.bin"]["hashes"]["sha256"] = std::string(63, 'a') + "g"; },
         "invalid_hashes", bad_hex},
        {"numeric hash", "targets", [](auto& d) { d["signed"]["targets"]["dir/file.bin"]["hashes"]["sha256"] = 1; },
         "invalid_hashes", "Hash must be a hexadecimal string"},
        // Delegations.
        {"delegations without roles", "targets", [](auto& d) { d["signed"]["delegations"].erase("roles"); },
         "invalid_metadata", "Invalid delegations"},
        {"delegation without name", "targets", [&](auto& d) { delegation(d).erase("name"); }, "invalid_metadata",
         "Delegation must have a role name"},
        {"empty name", "targets", [&](auto& d) { delegation(d)["name"] = ""; }, "size_limit",
         "Delegated role name exceeds its bound"},
        {"name of 4097 bytes", "targets", [&](auto& d) { delegation(d)["name"] = std::string(4097, 'n'); }, "size_limit",
         "Delegated role name exceeds its bound"},
        {"delegation named targets", "targets", [&](auto& d) { delegation(d)["name"] = "targets"; }, "invalid_metadata",
         unique_names},
        {"two delegations with one name", "targets", [&](auto& d) { delegation(d)["name"] = "c"; }, "invalid_metadata",
         unique_names},
        {"delegation with an absent key", "targets", [&](auto& d) { delegation(d)["keyids"] = {"0"}; },
         "invalid_metadata", key_absent},
        {"both selectors", "targets", [&](auto& d) { delegation(d)["path_hash_prefixes"] = {"ab"}; },
         "invalid_metadata", one_selector},
        {"no selector", "targets", [&](auto& d) { delegation(d).erase("paths"); }, "invalid_metadata", one_selector},
        {"no terminating", "targets", [&](auto& d) { delegation(d).erase("terminating"); }, "invalid_metadata",
         one_selector},
        {"terminating text", "targets", [&](auto& d) { delegation(d)["terminating"] = "no"; }, "invalid_metadata",
         one_selector},
        {"paths a text", "targets", [&](auto& d) { delegation(d)["paths"] = "*"; }, "invalid_metadata",
         "Delegation selector must be an array"},
        {"numeric pattern", "targets", [&](auto& d) { delegation(d)["paths"] = {1}; }, "invalid_metadata",
         "Delegation selector must contain strings"},
        {"pattern of 4097 bytes", "targets", [&](auto& d) { delegation(d)["paths"] = {std::string(4097, '*')}; },
         "size_limit", "Delegation pattern exceeds path limit"},
        {"upper-case prefix", "targets",
         [](auto& d) { d["signed"]["delegations"]["roles"][1]["path_hash_prefixes"] = {"0A"}; }, "invalid_metadata",
         bad_prefix},
        {"prefix of 65", "targets",
         [](auto& d) { d["signed"]["delegations"]["roles"][1]["path_hash_prefixes"] = {std::string(65, 'a')}; },
         "invalid_metadata", bad_prefix},
        {"empty prefix", "targets", [](auto& d) { d["signed"]["delegations"]["roles"][1]["path_hash_prefixes"] = {""}; },
         "invalid_metadata", bad_prefix},
    };
    for (const BreakCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy lets each row start from the well-formed document; without it the edits would
        // pile up and a later row could fail for an earlier reason.
        nlohmann::json broken = document(c.type);
        c.edit(broken);
        // The type passed in is the one the caller expects, so it stays the same even when the
        // edit rewrites "_type" inside the document.
        EXPECT_ZARNU_ERROR(shape(broken, c.type), c.code, c.message);
    }
}

// These are the allowed neighbours of refused values, and they keep a limit from being tightened
// by accident.
TEST_F(MetadataShapes, EdgesThatPass) {
    // An empty pattern list and an empty pattern; a 64-character prefix; an
    // upper-case target hash (the shape allows it, the file check does not).
    targets_["signed"]["delegations"]["roles"][0]["paths"] = nlohmann::json::array({""});
    // 64 digits spell a whole SHA-256 digest, so a prefix may name exactly one hash; 65 digits are
    // refused in the table above.
    targets_["signed"]["delegations"]["roles"][1]["path_hash_prefixes"] = {std::string(64, 'f')};
    targets_["signed"]["targets"]["dir/file.bin"]["hashes"]["sha256"] = std::string(64, 'A');
    // 4096 bytes is the longest name allowed, as 4097 gives size_limit. The name also stays
    // different from "c", which the uniqueness rule needs.
    targets_["signed"]["delegations"]["roles"][0]["name"] = std::string(4096, 'n');
    EXPECT_NO_THROW(shape(targets_, "targets"));
    // An empty list still counts as the one selector a delegation must have; erasing "paths"
    // altogether is what fails.
    targets_["signed"]["delegations"]["roles"][0]["paths"] = nlohmann::json::array();
    EXPECT_NO_THROW(shape(targets_, "targets"));
    // A reference needs neither a length nor hashes.
    snapshot_["signed"]["meta"]["targets.json"] = {{"version", 1}};
    // The version alone is enough even for targets.json, whose entry had a length and hashes until
    // the line above replaced it.
    EXPECT_NO_THROW(shape(snapshot_, "snapshot"));
    // Any other type name runs only the common rules.
    nlohmann::json other = envelope("mirror");
    EXPECT_NO_THROW(shape(other, "mirror"));
}

}  // namespace
}  // namespace zarnu
