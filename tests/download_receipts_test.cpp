/*
 * Checks how launcher download receipts are validated, which file names count as belonging to a
 * receipt, and how half-written receipts and checkpoints are recognised. Two valid receipts, one
 * for an archive and one for a descriptor, serve as the base, and the failing cases are made by
 * altering copies of them. The tests of torn writes cut the serialised JSON at each possible
 * length, as an interrupted writer would. They rely on the JSON library writing object keys in
 * sorted order and without spaces. The digest of the resume scope is what links a checkpoint to
 * its receipt.
 */
#include "app/downloads/download_receipts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_folder/launcher_manifest.hpp"
#include "domain/crypto.hpp"
#include "domain/json.hpp"
#include "support/test_support.hpp"

namespace zarnu {
namespace {

// The nonce appears both in its own field and within the temporary name, and the two must agree.
// It is 32 lower-case hexadecimal digits.
const std::string nonce = "0123456789abcdef0123456789abcdef";
const std::string sha256_value(64, 'a');

// A valid archive receipt has exactly these eight keys, a reference to a manifest and a sha256
// hash. The temporary name is the target, the nonce and ".partial" joined by dots, so a test that
// changes only the target or the nonce also breaks that match.
nlohmann::json archive_receipt() {
    return {{"authorization", {{"hashes", {{"sha256", sha256_value}}}, {"length", 1000}}},
            {"kind", "zarnu-launcher-download"},
            {"nonce", nonce},
            {"phase", "prepared"},
            {"reference", {{"build_id", "build-7"}, {"manifest_sha256", std::string(64, 'b')}}},
            {"schema_version", 1},
            {"target", "launcher.tar.zst"},
            {"temporary", "launcher.tar.zst." + nonce + ".partial"}};
}

// A descriptor is the counterpart of an archive: its reference must be null, and a sha512 hash
// alone is enough. The temporary name is rebuilt because it has to follow the new target.
nlohmann::json descriptor_receipt() {
    auto receipt = archive_receipt();
    const auto target = launcher_manifest_target();
    receipt["target"] = target;
    receipt["temporary"] = target + "." + nonce + ".partial";
    receipt["reference"] = nullptr;
    // This replaces the whole hashes object, so the sha256 entry of the archive receipt is gone.
    receipt["authorization"]["hashes"] = {{"sha512", std::string(128, 'c')}};
    return receipt;
}

// A null message means that only the error code is compared, which suits errors whose wording is
// not pinned here.
struct ReceiptCase {
    const char* name;
    nlohmann::json receipt;
    const char* code;  // empty: accepted
    const char* message;
};

// The receipt is taken by value, so each case changes its own copy and no change leaks into the
// next one.
template <typename Change>
nlohmann::json changed(nlohmann::json receipt, Change change) {
    change(receipt);
    return receipt;
}

TEST(DownloadReceipts, ValidationTakesWellFormedReceiptsAndNamesEachFault) {
    // Limits are inclusive and differ by kind of receipt: 524288 for a descriptor and 1073741824
    // for an archive, with one more refused in both. The same message covers a negative length and
    // a wrong number of hashes or authorization keys.
    const char* bounds = "Download authorization exceeds its known bounds";
    // A ninth key gets this message, but replacing "phase" by "stage" keeps the count at eight and
    // is reported as malformed instead. The other uses are known keys with values that are not
    // accepted, such as schema 2 or an upper-case nonce.
    const char* unknown = "Unknown target download receipt was preserved";
    const std::vector<ReceiptCase> cases = {
        {"archive", archive_receipt(), "", ""},
        {"descriptor with sha512 only", descriptor_receipt(), "", ""},
        {"descriptor at its bound", changed(descriptor_receipt(), [](auto& r) { r["authorization"]["length"] = 524288; }), "", ""},
        {"descriptor over its bound", changed(descriptor_receipt(), [](auto& r) { r["authorization"]["length"] = 524289; }),
         "launcher_download_uncertain", bounds},
        {"archive at its bound", changed(archive_receipt(), [](auto& r) { r["authorization"]["length"] = 1073741824; }), "", ""},
        {"archive over its bound", changed(archive_receipt(), [](auto& r) { r["authorization"]["length"] = 1073741825; }),
         "launcher_download_uncertain", bounds},
        {"negative length", changed(archive_receipt(), [](auto& r) { r["authorization"]["length"] = -1; }),
         "launcher_download_uncertain", bounds},
        {"no hashes", changed(archive_receipt(), [](auto& r) { r["authorization"]["hashes"] = nlohmann::json::object(); }),
         "launcher_download_uncertain", bounds},
        {"three hashes",
         changed(archive_receipt(), [](auto& r) { r["authorization"]["hashes"]["sha512"] = std::string(128, 'c');
                                                  // The third hash is what makes this a bounds error.
                                                  // With sha256 and md5 alone the count of two is
                                                  // allowed, and the fault is reported later as an
                                                  // unknown hash contract.
                                                  r["authorization"]["hashes"]["md5"] = std::string(32, 'c'); }),
         "launcher_download_uncertain", bounds},
        {"third authorization key", changed(archive_receipt(), [](auto& r) { r["authorization"]["extra"] = 1; }),
         "launcher_download_uncertain", bounds},
        {"authorization not an object", changed(archive_receipt(), [](auto& r) { r["authorization"] = 5; }),
         "launcher_download_uncertain", "Malformed target download receipt was preserved"},
        {"archive with sha512 only",
         changed(archive_receipt(), [](auto& r) { r["authorization"]["hashes"] = {{"sha512", std::string(128, 'c')}}; }),
         "launcher_download_uncertain", "Archive download has no known manifest identity"},
        {"upper-case hash", changed(archive_receipt(), [](auto& r) { r["authorization"]["hashes"]["sha256"] = std::string(64, 'A'); }),
         "launcher_download_uncertain", "Unknown download hash contract was preserved"},
        {"unknown hash name", changed(archive_receipt(), [](auto& r) { r["authorization"]["hashes"]["md5"] = std::string(32, 'c'); }),
         "launcher_download_uncertain", "Unknown download hash contract was preserved"},
        {"upper-case nonce", changed(archive_receipt(), [](auto& r) { r["nonce"] = "0123456789ABCDEF0123456789abcdef"; }),
         "launcher_download_uncertain", unknown},
        {"ninth key", changed(archive_receipt(), [](auto& r) { r["extra"] = true; }), "launcher_download_uncertain", unknown},
        {"phase replaced by another key", changed(archive_receipt(), [](auto& r) { r.erase("phase"); r["stage"] = "prepared"; }),
         "launcher_download_uncertain", "Malformed target download receipt was preserved"},
        {"unknown phase", changed(archive_receipt(), [](auto& r) { r["phase"] = "failed"; }), "launcher_download_uncertain", unknown},
        {"schema 2", changed(archive_receipt(), [](auto& r) { r["schema_version"] = 2; }), "launcher_download_uncertain", unknown},
        {"other kind", changed(archive_receipt(), [](auto& r) { r["kind"] = "zarnu-target-resume"; }), "launcher_download_uncertain", unknown},
        {"escaping target", changed(archive_receipt(), [](auto& r) { r["target"] = "../launcher.tar.zst"; }), "unsafe_path", nullptr},
        {"temporary of another nonce",
         changed(archive_receipt(), [](auto& r) { r["temporary"] = "launcher.tar.zst." + std::string(32, 'f') + ".partial"; }),
         "launcher_download_uncertain", "Download temporary path differs from its owned nonce"},
        {"descriptor with a reference",
         changed(descriptor_receipt(), [](auto& r) { r["reference"] = archive_receipt()["reference"]; }),
         "launcher_download_uncertain", "Descriptor download must not invent an installed reference"},
        {"archive without a reference", changed(archive_receipt(), [](auto& r) { r["reference"] = nullptr; }),
         "launcher_download_uncertain", "Archive download has no known manifest identity"},
        {"reference with a third key", changed(archive_receipt(), [](auto& r) { r["reference"]["extra"] = 1; }),
         "launcher_download_uncertain", "Archive download has no known manifest identity"},
        {"build ID that is no identifier", changed(archive_receipt(), [](auto& r) { r["reference"]["build_id"] = "a b/c"; }),
         "invalid_identity", nullptr},
    };
    // The order of checks matters for the expected errors. The escaping target, for one, no longer
    // fits its temporary name either, yet it must be reported as an unsafe path.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        if (std::string(item.code).empty()) {
            EXPECT_NO_THROW(validate_target_download_receipt(item.receipt));
        } else if (item.message == nullptr) {
            // This branch has to come before the full comparison, which would otherwise be handed
            // a null message.
            EXPECT_ZARNU_CODE(validate_target_download_receipt(item.receipt), item.code);
        } else {
            EXPECT_ZARNU_ERROR(validate_target_download_receipt(item.receipt), item.code, item.message);
        }
    }
}

TEST(DownloadReceipts, FileNamesAreTheRecordAndItsExactTemporaries) {
    const std::string record = nonce + ".json";
    // The suffix of a temporary is separate from the nonce, so any 32 lower-case digits will do.
    // Using a value different from the nonce makes sure that the two are not confused.
    const std::string hex32 = "fedcba9876543210fedcba9876543210";
    // The refused rows have 31 or 33 digits, upper-case digits, another ending or another nonce.
    // In the last row the name does agree with its nonce, but a nonce of 31 digits is refused all
    // the same.
    const struct {
        std::string name;
        std::string nonce_text;
        bool owned;
    } cases[] = {
        {record, nonce, true},
        {record + "." + hex32 + ".tmp", nonce, true},
        {record + ".FEDCBA9876543210fedcba9876543210.tmp", nonce, false},
        {record + "." + hex32.substr(1) + ".tmp", nonce, false},
        {record + "." + hex32 + "0.tmp", nonce, false},
        {record + "." + hex32 + ".tmq", nonce, false},
        {nonce + ".txt", nonce, false},
        {record, nonce.substr(1), false},
        {nonce.substr(1) + ".json", nonce.substr(1), false},
    };
    for (const auto& item : cases) EXPECT_EQ(target_download_file_name(item.name, item.nonce_text), item.owned) << item.name;

    // The directory is part of the name on both sides, so the resume marker is matched against the
    // full relative path of the partial file.
    const std::string partial = "sub/launcher.tar.zst." + nonce + ".partial";
    const std::string marker = partial + ".resume.json";
    EXPECT_TRUE(target_download_resume_file_name(marker, partial));
    EXPECT_TRUE(target_download_resume_file_name(marker + "." + hex32 + ".tmp", partial));
    // One digit more than 32 is enough to disown the file.
    EXPECT_FALSE(target_download_resume_file_name(marker + "." + hex32 + "a.tmp", partial));
    EXPECT_FALSE(target_download_resume_file_name(marker + ".FEDCBA9876543210fedcba9876543210.tmp", partial));
    // The partial download itself is not a resume file, although each resume name starts with it.
    EXPECT_FALSE(target_download_resume_file_name(partial, partial));
}

TEST(DownloadReceipts, ResumeScopeBindsKindReferenceAndTarget) {
    const auto reference = archive_receipt()["reference"];
    // The text is compared byte for byte because its digest is stored in checkpoints. Other
    // spacing or another key order would change the digest, and earlier checkpoints would no
    // longer match.
    EXPECT_EQ(target_download_resume_scope("launcher.tar.zst", reference),
              "{\"kind\":\"zarnu-launcher-download\",\"reference\":{\"build_id\":\"build-7\",\"manifest_sha256\":\"" +
                  std::string(64, 'b') + "\"},\"target\":\"launcher.tar.zst\"}");
    // A missing reference is written as null and not left out, so the scope of a descriptor has
    // the same three keys.
    EXPECT_EQ(target_download_resume_scope("d.json", nullptr),
              "{\"kind\":\"zarnu-launcher-download\",\"reference\":null,\"target\":\"d.json\"}");
    auto other = reference;
    // One changed build ID gives another scope, which keeps a checkpoint of one build from being
    // resumed for another.
    other["build_id"] = "build-8";
    EXPECT_NE(target_download_resume_scope("launcher.tar.zst", reference),
              target_download_resume_scope("launcher.tar.zst", other));
}

TEST(DownloadReceipts, TornReceiptWritesAreProperPrefixesOfTheWritersText) {
    const std::string text = archive_receipt().dump();
    // Cuts start at 0, an empty file, and stop one short of the full text. The full text is left
    // out because it is complete JSON and so is no longer cut short.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        const auto prefix = text.substr(0, cut);
        EXPECT_TRUE(torn_writes::cut_short(prefix)) << cut;
        EXPECT_TRUE(torn_writes::initial_write_prefix(prefix)) << cut;
    }
    EXPECT_FALSE(torn_writes::cut_short(text));
    const auto after_kind = text.substr(0, text.find("\"nonce\""));
    // This guards the test itself: it shows that the cut falls right after the comma behind the
    // kind, at the border between two members.
    EXPECT_TRUE(after_kind.ends_with("\"zarnu-launcher-download\","));
    EXPECT_TRUE(torn_writes::initial_write_prefix(after_kind));

    // The two answers are independent. One says whether the JSON merely ends too early, the other
    // whether the bytes could be the start of a receipt. An unfinished array is cut short but no
    // receipt, while a missing value after "authorization" is a syntax error within the text and
    // still fits the start of a receipt.
    const struct {
        std::string text;
        bool cut_short;
        bool receipt_prefix;
    } others[] = {
        {"{\"kind\":", true, false},                                         // another first key
        {"{\"authorization\":{},\"kind\":\"zarnu-launcher-downloads\"", true, false},  // kind followed by another byte
        {"{\"authorization\":{},\"kind\":\"zarnu-launcher-download\",\"nonce\":\"a\",\"phase\":\"p\",\"reference\":null,"
         "\"schema_version\":2,",
         true, false},
        {"{\"authorization\":}", false, true},  // the parser stops inside the text
        {"[1,2", true, false},
    };
    for (const auto& item : others) {
        EXPECT_EQ(torn_writes::cut_short(item.text), item.cut_short) << item.text;
        EXPECT_EQ(torn_writes::initial_write_prefix(item.text), item.receipt_prefix) << item.text;
    }
}

TEST(DownloadReceipts, TornCheckpointWritesFollowTheReceiptsContract) {
    const auto receipt = archive_receipt();
    // The scope is built from the same target and reference as the receipt, so the checkpoint
    // below truly belongs to it.
    const std::string scope_sha256 =
        digest(target_download_resume_scope("launcher.tar.zst", receipt["reference"]), "sha256");
    // Authorization and temporary are copied from the receipt, because a checkpoint is compared
    // with the receipt it continues. Received is 0, as in a checkpoint for a download that has not
    // stored anything yet.
    const nlohmann::json checkpoint = {{"authorization", receipt["authorization"]},
                                       {"identity", {2049, 77}},
                                       {"kind", "zarnu-target-resume"},
                                       {"prefix_sha256", std::string(64, 'e')},
                                       {"received", 0},
                                       {"schema_version", 1},
                                       {"scope_sha256", scope_sha256},
                                       {"target", "launcher.tar.zst"},
                                       {"temporary", receipt["temporary"]}};
    const std::string text = checkpoint.dump();
    using torn_writes::CheckpointPrefix;
    // Even the empty prefix counts as a match, since nothing in it contradicts the receipt.
    for (std::size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_EQ(torn_writes::checkpoint_write_prefix(text.substr(0, cut), receipt, scope_sha256), CheckpointPrefix::matches)
            << cut;
    // The cut lies ten digits into the scope digest. That part alone already contradicts the other
    // digest passed in, so a mismatch is found without waiting for the complete value.
    const auto inside_scope = text.substr(0, text.find(scope_sha256) + 10);
    EXPECT_EQ(torn_writes::checkpoint_write_prefix(inside_scope, receipt, std::string(64, '0')),
              CheckpointPrefix::different_contract);
    auto other_length = receipt;
    // Only the length differs, 1001 against the 1000 in the checkpoint text.
    other_length["authorization"]["length"] = 1001;
    // Authorization sorts first, so it is all that stands before "identity". A difference there is
    // reported as a foreign head, whereas a difference in the later scope digest is a different
    // contract.
    EXPECT_EQ(torn_writes::checkpoint_write_prefix(text.substr(0, text.find("\"identity\"")), other_length, scope_sha256),
              CheckpointPrefix::foreign_head);
}

}  // namespace
}  // namespace zarnu
