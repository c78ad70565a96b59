/*
 * Checks the functions that decide whether signed metadata and target files are accepted: expiry
 * times, path patterns, key records, signature thresholds, lengths and hashes. Signature tests
 * work through SignedDocuments: key() gets a key from a signer outside the code under test, sign()
 * has it sign a small body, and the parsed document goes to verify_threshold() with key records
 * and an authority that lists key ids and a threshold. File tests share TargetFile, which writes a
 * fresh target before each test.
 */
#include "tuf/tuf_verification.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "domain/crypto.hpp"
#include "domain/signatures.hpp"
#include "test_support.hpp"
#include "tuf_repository.hpp"

namespace zarnu {
namespace {

using testing::TempDir;
using testing::TufDocument;
using testing::TufKey;
using testing::TufSigner;

// TufTime counts microseconds from 1970, so the expected times below are whole seconds multiplied
// by this.
constexpr TufTime second = 1000000;

struct TimeCase {
    const char* text;
    TufTime expected;
};

TEST(ParseTufTime, ReadsUtcTimesToTheMicrosecond) {
    // Digits past the sixth are dropped, not rounded: .123456789 gives 123456, while .5 is padded
    // to 500000. A fraction moves forward in time before 1970 as well, so 23:59:59.000001 on the
    // last day of 1969 is -1000000 + 1 = -999999.
    const TimeCase cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2030-01-01T00:00:00Z", 1893456000 * second},
        {"2030-01-01T00:00:00.123456789Z", 1893456000 * second + 123456},
        {"2030-01-01T00:00:00.5Z", 1893456000 * second + 500000},
        {"1969-12-31T23:59:59.000001Z", -second + 1},
        {"2024-02-29T00:00:00Z", 1709164800 * second},
        {"2000-02-29T00:00:00Z", 951782400 * second},
        {"0000-01-01T00:00:00Z", -62167219200 * second},
        {"9999-12-31T23:59:59.999999Z", 253402300799 * second + 999999},
    };
    for (const TimeCase& c : cases) EXPECT_EQ(parse_tuf_time(c.text), c.expected) << c.text;
}

struct BadTimeCase {
    const char* text;
    const char* message;
};

TEST(ParseTufTime, RefusesEverythingElseWithItsSentence) {
    const char* form = "Expiry must use a UTC ISO-8601 timestamp";
    const char* digits = "Timestamp fields must contain decimal digits";
    const char* calendar = "Invalid UTC calendar time";
    // Three kinds of refusal: the outline is wrong (separators, the final Z, one to nine fraction
    // digits after a point), a field holds something other than digits, or the digits name no real
    // moment. "+1" and "0 " are here because a lenient number parser would take them. 2100 is
    // divisible by 100 but not by 400, so it has no 29 February. Second 60 is refused too, so a
    // leap second cannot be written.
    const BadTimeCase cases[] = {
        {"2030-01-01T00:00:00.Z", form},
        {"2030-01-01T00:00:00+00:00", form},
        {"2030-01-01 00:00:00Z", form},
        {"2030-01-01T00:00:00.1234567890Z", form},
        {"2030-01-01T00:00:00", form},
        {"", form},
        {"2023-02-29T00:00:00Z", calendar},
        {"2100-02-29T00:00:00Z", calendar},
        {"2030-04-31T00:00:00Z", calendar},
        {"2030-00-10T00:00:00Z", calendar},
        {"2030-13-10T00:00:00Z", calendar},
        {"2030-01-00T00:00:00Z", calendar},
        {"2030-01-01T24:00:00Z", calendar},
        {"2030-01-01T00:60:00Z", calendar},
        {"2030-01-01T00:00:60Z", calendar},
        {"2O30-01-01T00:00:00Z", digits},
        {"2030-+1-01T00:00:00Z", digits},
        {"2030-01-01T0 :00:00Z", digits},
        {"2030-01-01T00:00:00.12a4Z", "Invalid fractional second"},
    };
    for (const BadTimeCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_ZARNU_ERROR(parse_tuf_time(c.text), "invalid_expiry", c.message);
    }
}

struct PatternCase {
    std::string pattern;
    std::string path;
    bool matches;
};

TEST(PathPatternMatches, GlobsNeverCrossASlash) {
    // A star may match nothing, and a negated set does not match a slash either. "]" directly
    // after the opening bracket is a member, "-" at the edge of a set stands for itself, and a
    // bracket with no end is plain text. In the signed ranges 0x80 is -128 and "z" is 122, so "a"
    // at 97 and 0x90 at -112 both fall inside; "a" to 0xFF runs from 97 down to -1 and holds
    // nothing.
    const PatternCase cases[] = {
        {"*", "a", true},
        {"*", "a/b", false},
        {"*", "", true},
        {"*/*.json", "dir/x.json", true},
        {"*/*.json", "dir/sub/x.json", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"[!a]x", "bx", true},
        {"[!a]x", "ax", false},
        {"[!a]x", "/x", false},
        {"[^a]x", "bx", true},
        {"[]]", "]", true},
        {"[]a]", "a", true},
        {"[a", "[a", true},
        {"[a", "a", false},
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"[a-c]", "-", false},
        {"[-a]", "-", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"a\\b", "a\\b", true},
        {"**", "ab", true},
        {"a*", "a/b", false},
        {"a/*", "a/b", true},
        {"*.tar.zst", "launcher.tar.zst", true},
        {"*b", "aab", true},
        // Ranges compare bytes as signed values: from 0x80 up they sort below ASCII.
        {"[\x80-z]", "a", true},
        {"[\x80-z]", "\x90", true},
        {"[a-\xff]", "b", false},
        {"[\x01-\xff]", "a", false},
    };
    for (const PatternCase& c : cases)
        EXPECT_EQ(path_pattern_matches(c.pattern, c.path), c.matches) << c.pattern << " / " << c.path;
}

TEST(PathPatternMatches, RefusesTextsOverFourKilobytes) {
    // 4096 bytes is the last accepted length, for the pattern and the path separately. Beyond it
    // the call throws instead of returning false, so a text that is too long cannot pass for a
    // simple non-match.
    const std::string longest(4096, 'a');
    EXPECT_TRUE(path_pattern_matches("*", longest));
    EXPECT_TRUE(path_pattern_matches(longest, longest));
    EXPECT_ZARNU_ERROR(path_pattern_matches("*", longest + "a"), "size_limit", "Delegation pattern exceeds path limit");
    EXPECT_ZARNU_ERROR(path_pattern_matches(longest + "a", "a"), "size_limit", "Delegation pattern exceeds path limit");
}

// Key records and documents signed by the independent signer.
class SignedDocuments : public ::testing::Test {
protected:
    // The prefix keeps these names apart from other tests' keys in the shared signer. Tests hold
    // several of the returned references at once, so asking for a further key must leave the
    // earlier ones valid.
    const TufKey& key(const std::string& name, const std::string& type = "ed25519") {
        return TufSigner::shared().key("verification-" + name, type);
    }

    // Has the signer write body_ and its signatures to a new file, then parses that file. An entry
    // of signers is a key name, or an object that can add "corrupt" for a spoiled signature or
    // "keyid" to sign under another id. The random file name lets one test sign many documents.
    nlohmann::json sign(const nlohmann::json& signers) {
        const std::filesystem::path file = folder_ / ("document-" + random_id() + ".json");
        TufSigner::shared().sign({TufDocument{file, body_, signers}});
        return nlohmann::json::parse(testing::read_text(file));
    }

    std::string name(const std::string& short_name) const { return "verification-" + short_name; }

    TempDir folder_;
    // Non-ASCII text, a quote, a backslash and a control character are where JSON encoders tend to
    // differ. A signature fits only if both sides turn this body into the same bytes.
    nlohmann::json body_{{"_type", "test"}, {"text", "é \" \\ \x01"}, {"version", 3}};
};

TEST_F(SignedDocuments, KeyIdsMustIdentifyTheirCanonicalRecord) {
    const TufKey& a = key("a");
    nlohmann::json keys{{a.keyid, a.record}};
    EXPECT_NO_THROW(verify_keys(keys));

    // An id is compared as exact text, so the same id in upper case is refused.
    std::string upper = a.keyid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string other = key("b").keyid;
    const char* mismatch = "Signing key ID does not identify its canonical key";
    // An unused key under another id is refused as well.
    EXPECT_ZARNU_ERROR(verify_keys(nlohmann::json{{a.keyid, a.record}, {other, a.record}}), "keyid_mismatch", mismatch);
    EXPECT_ZARNU_ERROR(verify_keys(nlohmann::json{{upper, a.record}}), "keyid_mismatch", mismatch);

    nlohmann::json no_public = a.record;
    no_public["keyval"].erase("public");
    nlohmann::json numeric_scheme = a.record;
    numeric_scheme["scheme"] = 1;
    // None of these altered records belongs to a.keyid any more, yet the error is about shape, so
    // the shape is checked before the id.
    for (const nlohmann::json& record : {no_public, numeric_scheme, nlohmann::json("text")}) {
        SCOPED_TRACE(record.dump());
        EXPECT_ZARNU_ERROR(verify_keys(nlohmann::json{{a.keyid, record}}), "invalid_metadata", "Invalid signing key shape");
    }
    EXPECT_ZARNU_ERROR(verify_keys(nlohmann::json::array()), "invalid_metadata", "Signing keys must be an object");
}

TEST_F(SignedDocuments, PublicKeysAreBoundedAfterTheirIdMatches) {
    nlohmann::json at_bound = key("a").record;
    at_bound["keyval"]["public"] = std::string(16384, 'a');
    nlohmann::json over_bound = at_bound;
    over_bound["keyval"]["public"] = std::string(16385, 'a');
    // The ids are computed from the altered records, so they match and the length decides: 16384
    // characters pass, 16385 do not. Neither text is a usable Ed25519 key, so passing
    // verify_keys() does not mean that a key can be decoded.
    const std::vector<std::string> ids = TufSigner::shared().identify({at_bound, over_bound});
    EXPECT_NO_THROW(verify_keys(nlohmann::json{{ids[0], at_bound}}));
    EXPECT_ZARNU_ERROR(verify_keys(nlohmann::json{{ids[1], over_bound}}), "size_limit",
                       "Signing key exceeds its size limit");
}

// Every accepted pair of key type and scheme, signed by the other side.
TEST_F(SignedDocuments, EveryKeyTypeCountsItsValidSignatureOnly) {
    const std::vector<std::string> types{"ed25519",   "ecdsa-p256", "ecdsa-p384", "ecdsa-p521", "rsa-sha256",
                                         "rsa-sha384", "rsa-sha512", "ml-dsa-44",  "ml-dsa-65",  "ml-dsa-87"};
    std::map<std::string, std::string> wanted;
    for (const std::string& type : types) wanted[name(type)] = type;
    TufSigner::shared().make_keys(wanted);

    nlohmann::json all_keys = nlohmann::json::object();
    nlohmann::json all_ids = nlohmann::json::array();
    nlohmann::json all_signers = nlohmann::json::array();
    for (const std::string& type : types) {
        const TufKey& k = key(type, type);
        all_keys[k.keyid] = k.record;
        all_ids.push_back(k.keyid);
        all_signers.push_back(name(type));
    }
    const nlohmann::json all_signed = sign(all_signers);
    // The threshold equals the number of keys, ten, so a single type that failed to verify would
    // leave nine and fail the call.
    EXPECT_NO_THROW(verify_threshold(all_signed, all_keys, {{"keyids", all_ids}, {"threshold", types.size()}}));

    for (const std::string& type : types) {
        const TufKey& k = key(type, type);
        const nlohmann::json keys{{k.keyid, k.record}};
        const nlohmann::json authority{{"keyids", {k.keyid}}, {"threshold", 1}};
        nlohmann::json spoiled = sign(nlohmann::json::array({{{"key", name(type)}, {"corrupt", true}}}));
        SCOPED_TRACE(type);
        EXPECT_ZARNU_CODE(verify_threshold(spoiled, keys, authority), "signature_threshold");
        // The valid signatures of the ten-key document, taken one at a time.
        nlohmann::json single = all_signed;
        // Keeps just this key's signature from the joint document, so each type also has to pass
        // by itself, with its own record as the sole known key.
        single["signatures"] = nlohmann::json::array();
        for (const auto& signature : all_signed.at("signatures"))
            if (signature.at("keyid") == k.keyid) single["signatures"].push_back(signature);
        EXPECT_NO_THROW(verify_threshold(single, keys, authority)) << type;
    }
}

struct ThresholdCase {
    const char* name;
    std::vector<std::string> listed;  // key names the authority lists
    const char* threshold;  // as a document's text has it
    nlohmann::json signers;
    const char* code;  // empty when the threshold is met
    const char* message;
};

TEST_F(SignedDocuments, ThresholdCountsDistinctAuthorizedKeys) {
    const TufKey& a = key("a");
    const TufKey& b = key("b");
    const TufKey& c = key("c");
    const std::string met;
    const char* short_of = "Metadata does not meet its authorized signature threshold";
    // Two checks are told apart here. The threshold is held against the distinct listed ids: "a"
    // listed twice is one id, so 2 can't be reached and the code is invalid_threshold. Distinct
    // signers are counted as well: with a and b listed and a signing twice, 2 is possible but the
    // count is 1, which gives signature_threshold. A spoiled signature does not use up its key, so
    // a valid one after it still counts.
    const ThresholdCase cases[] = {
        {"one of one", {"a"}, "1", {name("a")}, "", ""},
        {"two of two", {"a", "b"}, "2", {name("a"), name("b")}, "", ""},
        {"two of three", {"a", "b", "c"}, "2", {name("c"), name("a")}, "", ""},
        {"one key signing twice", {"a", "b"}, "2", {name("a"), name("a")}, "signature_threshold", short_of},
        {"one key id listed twice", {"a", "a"}, "2", {name("a")}, "invalid_threshold",
         "Signing threshold exceeds unique authorized keys"},
        {"threshold above the keys", {"a"}, "2", {name("a")}, "invalid_threshold",
         "Signing threshold exceeds unique authorized keys"},
        {"valid signature by an unlisted key", {"a"}, "1", {name("c")}, "signature_threshold", short_of},
        {"spoiled signature", {"a"}, "1", {{{"key", name("a")}, {"corrupt", true}}}, "signature_threshold", short_of},
        {"spoiled then valid", {"a"}, "1", {{{"key", name("a")}, {"corrupt", true}}, name("a")}, "", ""},
        {"threshold zero", {"a"}, "0", {name("a")}, "invalid_version", "Metadata version must be positive"},
        {"negative threshold", {"a"}, "-1", {name("a")}, "invalid_version",
         "Metadata version must be a positive integer"},
        {"unsigned", {"a"}, "1", nlohmann::json::array(), "signature_threshold", short_of},
    };
    // The records of all three keys are supplied in each case, so the signature by c fails for
    // want of authority and not for want of a key.
    const nlohmann::json keys{{a.keyid, a.record}, {b.keyid, b.record}, {c.keyid, c.record}};
    for (const ThresholdCase& t : cases) {
        nlohmann::json ids = nlohmann::json::array();
        for (const std::string& listed : t.listed) ids.push_back(key(listed).keyid);
        const nlohmann::json document = sign(t.signers);
        // Parsing the text gives the number type a real document would have: nlohmann::json reads
        // "0" as unsigned and "-1" as signed, and the two are refused with different sentences.
        const nlohmann::json authority{{"keyids", ids}, {"threshold", nlohmann::json::parse(t.threshold)}};
        if (std::string(t.code).empty()) {
            EXPECT_NO_THROW(verify_threshold(document, keys, authority)) << t.name;
        } else {
            SCOPED_TRACE(t.name);
            EXPECT_ZARNU_ERROR(verify_threshold(document, keys, authority), t.code, t.message);
        }
    }
}

TEST_F(SignedDocuments, ThresholdRefusesMalformedAuthoritiesAndKeys) {
    const TufKey& a = key("a");
    const nlohmann::json document = sign({name("a")});
    const nlohmann::json keys{{a.keyid, a.record}};
    const char* invalid = "Invalid signing authority";
    EXPECT_ZARNU_ERROR(verify_threshold(document, keys, {{"keyids", a.keyid}, {"threshold", 1}}), "invalid_metadata",
                       invalid);
    EXPECT_ZARNU_ERROR(verify_threshold(document, nlohmann::json::array(), {{"keyids", {a.keyid}}, {"threshold", 1}}),
                       "invalid_metadata", invalid);
    // Every key of the delegator is checked, also those the role does not use.
    nlohmann::json misnamed = keys;
    misnamed[key("b").keyid] = a.record;
    EXPECT_ZARNU_CODE(verify_threshold(document, misnamed, {{"keyids", {a.keyid}}, {"threshold", 1}}), "keyid_mismatch");
}

// One public key under two key ids is one signer: its alias record differs
// only by an extra member, so its key id differs, but the key does not.
TEST_F(SignedDocuments, OneKeyUnderTwoKeyIdsCountsOnce) {
    for (const std::string type : {"ed25519", "ecdsa-p256", "rsa-sha256", "ml-dsa-65"}) {
        SCOPED_TRACE(type);
        const TufKey& a = key(type, type);
        const TufKey& b = key("b");
        const nlohmann::json keys{{a.keyid, a.record}, {a.alias_keyid, a.alias_record}, {b.keyid, b.record}};
        // Three distinct ids make a threshold of 2 admissible, so the refusal comes from the
        // count: two signatures under two ids, but from one key, give 1.
        const nlohmann::json authority{{"keyids", {a.keyid, a.alias_keyid, b.keyid}}, {"threshold", 2}};
        const nlohmann::json twice = sign({name(type), {{"key", name(type)}, {"keyid", a.alias_keyid}}});
        EXPECT_ZARNU_ERROR(verify_threshold(twice, keys, authority), "signature_threshold",
                           "Metadata does not meet its authorized signature threshold");
        // With b as the second signer the alias signature counts, 1 + 1 = 2. The alias is
        // therefore valid by itself and was left out above because it repeats a key.
        const nlohmann::json distinct = sign({{{"key", name(type)}, {"keyid", a.alias_keyid}}, name("b")});
        EXPECT_NO_THROW(verify_threshold(distinct, keys, authority)) << type;
    }
}

// A role with a thousand signers verifies, each key decoded once per
// verification; one of them signing a second time under its alias key id
// still counts once.
TEST_F(SignedDocuments, AThousandSignersVerifyAndAnAliasStillCountsOnce) {
    constexpr int signer_count = 1000;
    const auto short_name = [](int index) { return "many-" + std::to_string(index); };
    std::map<std::string, std::string> wanted;
    for (int i = 0; i < signer_count; ++i) wanted[name(short_name(i))] = "ecdsa-p256";
    TufSigner::shared().make_keys(wanted);

    nlohmann::json keys = nlohmann::json::object();
    nlohmann::json ids = nlohmann::json::array();
    nlohmann::json signers = nlohmann::json::array();
    for (int i = 0; i < signer_count; ++i) {
        const TufKey& k = key(short_name(i), "ecdsa-p256");
        keys[k.keyid] = k.record;
        ids.push_back(k.keyid);
        signers.push_back(name(short_name(i)));
    }
    const TufKey& first = key(short_name(0), "ecdsa-p256");
    keys[first.alias_keyid] = first.alias_record;
    ids.push_back(first.alias_keyid);
    signers.push_back({{"key", name(short_name(0))}, {"keyid", first.alias_keyid}});
    const nlohmann::json document = sign(signers);

    EXPECT_NO_THROW(verify_threshold(document, keys, {{"keyids", ids}, {"threshold", signer_count}}));
    // With the alias, 1001 ids are listed, so a threshold of 1001 is admissible; the count of
    // distinct keys stops at 1000 and falls one short.
    EXPECT_ZARNU_ERROR(verify_threshold(document, keys, {{"keyids", ids}, {"threshold", signer_count + 1}}),
                       "signature_threshold", "Metadata does not meet its authorized signature threshold");
}

// The decoded keys decide, never the text of their records.
TEST_F(SignedDocuments, SamePublicKeyComparesDecodedKeys) {
    const TufKey& ed = key("ed25519");
    const TufKey& rsa = key("rsa-sha256", "rsa-sha256");
    const TufKey& other_rsa = key("rsa-sha512", "rsa-sha512");
    nlohmann::json rsa_other_scheme = rsa.record;
    rsa_other_scheme["scheme"] = "rsassa-pss-sha512";
    nlohmann::json rsa_crlf = rsa.record;
    std::string pem = rsa.record.at("keyval").at("public");
    // The search resumes two characters on, behind the inserted pair. A newline at 10 becomes a
    // carriage return at 10 and a newline at 11; resuming at 11 would find that same newline again
    // without end.
    for (std::size_t at = pem.find('\n'); at != std::string::npos; at = pem.find('\n', at + 2)) pem.replace(at, 1, "\r\n");
    rsa_crlf["keyval"]["public"] = pem;
    nlohmann::json ed_upper = ed.record;
    std::string hex_text = ed.record.at("keyval").at("public");
    for (char& c : hex_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ed_upper["keyval"]["public"] = hex_text;
    nlohmann::json broken = ed.record;
    // One byte, where an Ed25519 public key has 32, so it cannot be decoded. Such a record does
    // not even equal itself, since equal text is no evidence of equal keys.
    broken["keyval"]["public"] = "00";

    struct Case {
        const char* name;
        nlohmann::json left, right;
        bool same;
    };
    const Case cases[] = {
        {"a record and its alias", ed.record, ed.alias_record, true},
        {"another scheme for one RSA key", rsa.record, rsa_other_scheme, true},
        {"other line breaks in the PEM text", rsa.record, rsa_crlf, true},
        {"upper-case hexadecimal", ed.record, ed_upper, true},
        {"two RSA keys", rsa.record, other_rsa.record, false},
        {"two key types", ed.record, rsa.record, false},
        {"an undecodable key", broken, broken, false},
        {"a record without a key", nlohmann::json::object(), ed.record, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_public_key(c.left, c.right), c.same);
        EXPECT_EQ(same_public_key(c.right, c.left), c.same);
    }
}

TEST(TufLength, ReadsNonnegativeIntegersOnly) {
    EXPECT_EQ(length({{"length", 0}}), 0u);
    // The largest unsigned 64-bit value, 2^64 - 1, must come through whole, which a signed or
    // floating-point step on the way would prevent.
    EXPECT_EQ(length({{"length", 18446744073709551615ull}}), 18446744073709551615ull);
    const char* invalid = "Length must be a nonnegative integer";
    for (const nlohmann::json& value : {nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("3"), nlohmann::json()}) {
        SCOPED_TRACE(value.dump());
        EXPECT_ZARNU_ERROR(length({{"length", value}}), "invalid_length", invalid);
    }
    // A description without the member, or one that is no object, is an error of the metadata; a
    // length of the wrong type or sign, as above, has its own code.
    const char* missing = "File description must contain a length";
    for (const nlohmann::json& description : {nlohmann::json::object(), nlohmann::json::array(), nlohmann::json(3)}) {
        SCOPED_TRACE(description.dump());
        EXPECT_ZARNU_ERROR(length(description), "invalid_metadata", missing);
    }
}

class TargetFile : public ::testing::Test {
protected:
    void SetUp() override { testing::write_text(file_, content_); }

    nlohmann::json description(const nlohmann::json& hashes) const {
        return {{"length", content_.size()}, {"hashes", hashes}};
    }

    TempDir folder_;
    // Built from folder_, which therefore has to be declared first. SetUp() runs once the members
    // exist and writes content_, 200000 + 3 bytes.
    std::filesystem::path file_ = folder_ / "target.bin";
    std::string content_ = std::string(200000, 'z') + "end";
};

TEST_F(TargetFile, PassesOnlyTheDescribedBytes) {
    const std::string sha256 = digest(content_, "sha256");
    const std::string sha512 = digest(content_, "sha512");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // Notes the reported progress and returns true to go on; the callback in the last check
    // returns false, which ends the work as cancelled.
    const ProgressCallback record = [&](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
        return true;
    };
    EXPECT_TRUE(verify_target_file(file_, description({{"sha256", sha256}, {"sha512", sha512}}), record));
    // Read once per hash, each pass from 0 to the size.
    const auto passes = std::count(calls.begin(), calls.end(), std::pair<std::uint64_t, std::uint64_t>(0, content_.size()));
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>(content_.size(), content_.size())));

    // Hashes are compared as lower-case text, so the right digest in upper case is a mismatch.
    std::string upper = sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_ZARNU_ERROR(verify_target_file(file_, description({{"sha256", upper}}), record), "hash_mismatch",
                       "Target hash does not match signed metadata");
    // One right hash does not make up for a wrong one: both have to match.
    EXPECT_ZARNU_ERROR(verify_target_file(file_, description({{"sha256", sha256}, {"sha512", std::string(128, '0')}}),
                                          record),
                       "hash_mismatch", "Target hash does not match signed metadata");
    // A matching length is not enough; a description without hashes is refused.
    EXPECT_ZARNU_ERROR(verify_target_file(file_, description(nlohmann::json::object()), record), "invalid_hashes",
                       "Target has no authenticated hashes");
    EXPECT_ZARNU_CODE(verify_target_file(file_, description({{"sha256", sha256}}),
                                         [](std::uint64_t, std::uint64_t) { return false; }),
                      "cancelled");
}

TEST_F(TargetFile, RefusesLinksAndWrongLengthsBeforeHashing) {
    const nlohmann::json right{{"length", content_.size()}, {"hashes", {{"sha256", digest(content_, "sha256")}}}};
    bool hashed = false;
    // The assignment also yields true, so hashing would go on if it began. The one flag spans the
    // calls below and shows at the end that none of them reported progress.
    const ProgressCallback notice = [&](std::uint64_t, std::uint64_t) { return hashed = true; };

    std::filesystem::create_symlink(file_, folder_ / "link.bin");
    // The link leads to a file with the right bytes, so it is refused for being a link and not for
    // its content.
    EXPECT_ZARNU_ERROR(verify_target_file(folder_ / "link.bin", right, notice), "unsafe_path",
                       "Target is not an ordinary file");
    EXPECT_ZARNU_ERROR(verify_target_file(folder_.path(), right, notice), "unsafe_path", "Target is not an ordinary file");
    EXPECT_ZARNU_CODE(verify_target_file(folder_ / "missing.bin", right, notice), "unsafe_path");

    // The file now has 200002 bytes against a signed length of 200003, a difference that is found
    // before hashing starts.
    std::filesystem::resize_file(file_, content_.size() - 1);
    EXPECT_ZARNU_ERROR(verify_target_file(file_, right, notice), "length_mismatch",
                       "Target length does not match signed metadata");
    EXPECT_FALSE(hashed);
}

}  // namespace
}  // namespace zarnu
