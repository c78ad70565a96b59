// Download receipts on disk: the scans that group them with their checkpoints,
// the observer that writes them during a download, and their retirement.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/downloads/download_receipts.hpp"
#include "app/data_folder/launcher_manifest.hpp"
#include "app/downloads/launcher_downloads.hpp"
#include "app/downloads/receipt_keeper.hpp"
#include "app/downloads/receipt_scans.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "https_test_server.hpp"
#include "launcher_fixture.hpp"
#include "program_run.hpp"
#include "support/test_support.hpp"
#include "tuf/target_resume.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf_client_fixture.hpp"

namespace {

using namespace zarnu;
using namespace zarnu::testing;
namespace fs = std::filesystem;

// Staging names append a dot, a 32-character nonce and ".partial" to the target, so with these 24
// characters the nonce starts at index 25. The folder in the name puts the archive and its partial
// files in downloads/launcher.
const std::string archive_target = "launcher/build-7.tar.zst";

// Every file below a folder with the SHA-256 of its bytes: a refusal must leave it so.
std::map<std::string, std::string> listing(const fs::path& folder) {
    // The sorted map makes two listings comparable whatever order the iterator visits the files
    // in. Folders are entered too, so a refusal that creates or removes an empty folder also
    // shows. Times are not recorded, so a rewrite with equal bytes goes unnoticed.
    std::map<std::string, std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names[fs::relative(entry.path(), folder).string()] =
            entry.is_regular_file() ? digest(read_text(entry.path()), "sha256") : "folder";
    return names;
}

// Equal bytes give equal authorizations, so a test can ask twice and still describe one signed
// target. Bytes of the same length but other content differ in the hash alone.
nlohmann::json authorization_of(const std::string& bytes) {
    return {{"hashes", {{"sha256", digest(bytes, "sha256")}}}, {"length", bytes.size()}};
}

// No manifest is stored under this digest. That is enough for the scans and the observer, which
// are tested without one, while the retirement tests take their reference from Staged.
nlohmann::json some_reference() { return {{"build_id", "build-7"}, {"manifest_sha256", std::string(64, 'b')}}; }

// A launcher root in its own temporary folder with a keeper bound to it. The order of the members
// matters: root is built from dir, so dir must be declared first.
struct Store {
    TempDir dir;
    fs::path root = dir.path() / "launcher";
    LauncherDownloads keeper;

    // Both folders must exist before the first scan, because the scan throws on a missing
    // download-intents rather than treating it as empty.
    Store() {
        fs::create_directories(root / "download-intents");
        fs::create_directories(root / "downloads" / "launcher");
        keeper.root = root;
    }

    // A call without a nonce names a new download. Passing the nonce of an earlier one rebuilds
    // the path of its existing partial file. Callers get the nonce back with substr(target.size()
    // + 1, 32).
    std::string staging_for(const std::string& target, const std::string& nonce = random_id()) const {
        return target + "." + nonce + ".partial";
    }

    fs::path intent(const std::string& nonce) const { return root / "download-intents" / (nonce + ".json"); }

    // A download interrupted after `received` bytes: its receipt in "prepared",
    // its partial file and the checkpoint the project's own writer leaves.
    std::string interrupted(const std::string& target, const nlohmann::json& reference, const std::string& bytes,
                            std::size_t received, TargetDownloads& writer) const {
        // The writer decides who remembers the receipt. With the store's keeper the download is
        // the keeper's own; with a separate TargetDownloads the keeper meets it as something an
        // earlier run left on disk. The returned nonce names the receipt.
        const std::string staging = staging_for(target);
        writer.observer(target, reference)("prepared", authorization_of(bytes), staging);
        // The scope digest comes from the same target and reference as the receipt. A checkpoint
        // made under another scope would be refused as differing from its owning receipt.
        ResumableStaging partial(root / "downloads", target, staging, authorization_of(bytes),
                                 digest(target_download_resume_scope(target, reference), "sha256"));
        partial.create();
        // The same prefix goes to the file and to on_bytes, so the checkpoint written afterwards
        // describes exactly the bytes on disk. For 1200 of 5000 bytes, both stand at 1200. The
        // files stay when the local object goes out of scope.
        partial.file().write(std::string_view(bytes).substr(0, received));
        partial.on_bytes(std::string_view(bytes).substr(0, received));
        partial.write_checkpoint();
        return staging.substr(target.size() + 1, 32);
    }
};

TEST(ReceiptScans, AnEmptyFolderHasNoGroupsAndAMissingOneFails) {
    Store store;
    EXPECT_TRUE(target_download_receipts(store.root).empty());
    // A missing folder has to surface as an error: an empty result would make a lost store look
    // like one without interrupted downloads.
    fs::remove(store.root / "download-intents");
    EXPECT_THROW(target_download_receipts(store.root), fs::filesystem_error);
}

TEST(ReceiptScans, GroupsHoldTheReceiptItsTemporariesAndItsCheckpoints) {
    Store store;
    const std::string bytes(5000, 'x');
    const auto nonce = store.interrupted(archive_target, some_reference(), bytes, 1200, store.keeper);
    const std::string receipt_text = read_text(store.intent(nonce));
    auto complete = nlohmann::json::parse(receipt_text);
    // The settled receipt still says "prepared" while its temporary already says "complete", which
    // is the state of a write stopped between finishing the temporary and renaming it.
    complete["phase"] = "complete";
    const std::string temporary_name = nonce + ".json." + random_id() + ".tmp";
    write_text(store.root / "download-intents" / temporary_name, complete.dump());
    const std::string lone = random_id();
    // An empty temporary under a nonce that has no settled receipt: the write stopped before its
    // first byte.
    write_text(store.root / "download-intents" / (lone + ".json." + random_id() + ".tmp"), "");

    const auto groups = target_download_receipts(store.root);
    // Grouping goes by the nonce at the start of the file name: the receipt and its temporary fall
    // together, and the lone temporary makes the second group.
    ASSERT_EQ(groups.size(), 2u);
    const auto& group = groups.at(nonce);
    // The finished temporary wins over the settled file, and the digest below is therefore taken
    // over the temporary's bytes, not over those of the .json file.
    EXPECT_EQ(group.at("receipt"), complete);
    EXPECT_EQ(group.at("receipt_sha256"), digest(complete.dump(), "sha256"));
    // The phase of the group is separate from the phase inside the receipt: here the group is
    // "partial" although its receipt reads "complete".
    EXPECT_EQ(group.at("phase"), "partial");
    EXPECT_EQ(group.at("files").size(), 2u);
    ASSERT_EQ(group.at("resume_files").size(), 1u);
    // The checkpoint's name is the receipt's "temporary" plus ".resume.json", so it keeps the
    // "launcher/" folder in front.
    EXPECT_EQ(group.at("resume_files")[0].at("name"), complete.at("temporary").get<std::string>() + ".resume.json");
    const auto& metadata = groups.at(lone);
    // Without a readable receipt the group still lists its file with length and digest, so the
    // leftover stays accounted for although nothing says which download it belonged to.
    EXPECT_EQ(metadata.at("phase"), "metadata");
    EXPECT_TRUE(metadata.at("receipt").is_null());
    EXPECT_TRUE(metadata.at("receipt_sha256").is_null());
    EXPECT_EQ(metadata.at("files")[0].at("length"), 0);
    EXPECT_EQ(metadata.at("files")[0].at("sha256"), digest("", "sha256"));
}

TEST(ReceiptScans, TornWritesPassOnlyUnderATemporarysName) {
    Store store;
    const std::string bytes(5000, 'x');
    const auto nonce = store.interrupted(archive_target, some_reference(), bytes, 1200, store.keeper);
    const std::string receipt_text = read_text(store.intent(nonce));
    const auto receipt = nlohmann::json::parse(receipt_text);
    const std::string temporary_name = nonce + ".json." + random_id() + ".tmp";
    // Tries every strict prefix, from the empty one to the text without its last byte. The
    // complete text is left out because it is a valid receipt and not a torn one.
    for (std::size_t cut = 0; cut < receipt_text.size(); ++cut) {
        const auto prefix = receipt_text.substr(0, cut);
        // A torn temporary is accepted beside the settled receipt and, in the next check, also
        // alone, since a first write can stop before any settled receipt exists.
        EXPECT_NO_THROW(parse_target_download_receipt_group(nonce, {{nonce + ".json", receipt_text}, {temporary_name, prefix}}))
            << cut;
        EXPECT_NO_THROW(parse_target_download_receipt_group(nonce, {{temporary_name, prefix}})) << cut;
        // The same prefix under the receipt's own name is refused even when empty. Writes go to a
        // temporary and are renamed when finished, so a torn file under the final name cannot come
        // from a stopped write.
        EXPECT_ZARNU_ERROR(parse_target_download_receipt_group(nonce, {{nonce + ".json", prefix}}),
                           "launcher_download_uncertain", "Unrecognized receipt-write bytes were preserved");
    }
    // Changes the first character of the nonce to another one and keeps the length: "f" becomes
    // "e", and anything else becomes "f". Cutting before "phase" leaves the whole wrong nonce in
    // view, so the prefix visibly belongs to another download although it is torn.
    auto other_nonce = receipt_text;
    other_nonce.replace(other_nonce.find(nonce), 1, nonce[0] == 'f' ? "e" : "f");
    EXPECT_ZARNU_ERROR(parse_target_download_receipt_group(
                           nonce, {{nonce + ".json", receipt_text},
                                   {temporary_name, other_nonce.substr(0, other_nonce.find("\"phase\""))}}),
                       "launcher_download_uncertain", "Torn receipt write does not match its known download");
    // Target and temporary change together, so this receipt is consistent in itself. What is
    // refused is the disagreement between two complete receipts under one nonce.
    auto other_target = receipt;
    other_target["target"] = "launcher/build-8.tar.zst";
    other_target["temporary"] = "launcher/build-8.tar.zst." + nonce + ".partial";
    EXPECT_ZARNU_ERROR(parse_target_download_receipt_group(
                           nonce, {{nonce + ".json", receipt_text}, {temporary_name, other_target.dump()}}),
                       "launcher_download_uncertain", "Atomic receipt writes disagree about their owned download");

    const std::string marker = receipt.at("temporary").get<std::string>() + ".resume.json";
    const std::string checkpoint = read_text(store.root / "downloads" / marker);
    const std::string marker_temporary = marker + "." + random_id() + ".tmp";
    // The rule for receipts holds for checkpoints too: a prefix passes under a temporary's name
    // and is refused under the marker's own name, at every cut.
    for (std::size_t cut = 0; cut < checkpoint.size(); ++cut) {
        const auto prefix = checkpoint.substr(0, cut);
        EXPECT_NO_THROW(parse_target_download_resume_files(receipt, {{marker_temporary, prefix}})) << cut;
        EXPECT_ZARNU_ERROR(parse_target_download_resume_files(receipt, {{marker, prefix}}), "launcher_download_uncertain",
                           "Unknown resume-write bytes were preserved");
    }
    // The digest the checkpoint carries for its target and reference. It is computed here again so
    // that its place in the text can be found.
    const auto scope_sha256 = digest(target_download_resume_scope(archive_target, some_reference()), "sha256");
    auto other_scope = checkpoint;
    // Replacing 64 characters by 64 keeps the rest of the checkpoint in place, so nothing but the
    // scope differs.
    other_scope.replace(other_scope.find(scope_sha256), 64, std::string(64, '0'));
    // The cut leaves 20 characters of the other scope. A torn value is compared as far as it goes,
    // so a tear cannot hide that the write was for something else.
    EXPECT_ZARNU_ERROR(
        parse_target_download_resume_files(receipt, {{marker_temporary, other_scope.substr(0, other_scope.find(std::string(64, '0')) + 20)}}),
        "launcher_download_uncertain", "Torn resume write shows a different or future contract");
    // Complete and under the marker's name, the same text gets past the check for torn writes and
    // fails on the comparison with the receipt, hence the other message.
    EXPECT_ZARNU_ERROR(parse_target_download_resume_files(receipt, {{marker, other_scope}}), "launcher_download_uncertain",
                       "Resume metadata differs from its owning receipt");
    // One letter of the fixed "kind" value is changed, and the cut comes after it because object
    // keys are written in sorted order: "kind" stands before "nonce". A prefix passes as torn only
    // if all it shows could begin a real receipt.
    auto changed_byte = receipt_text;
    changed_byte[changed_byte.find("zarnu-launcher-download")] = 'Z';
    EXPECT_ZARNU_ERROR(parse_target_download_receipt_group(nonce, {{temporary_name, changed_byte.substr(0, changed_byte.find("\"nonce\""))}}),
                       "launcher_download_uncertain", "Unrecognized receipt-write bytes were preserved");
}

// The checkpoint and a finished temporary of an earlier checkpoint, as a write
// cut off before its rename leaves them: they differ in progress only.
TEST(ReceiptScans, CheckpointsOfOnePartialFileNameOneFileAndBelongToAReceipt) {
    Store store;
    const std::string bytes(5000, 'x');
    // The download is set up by hand instead of through interrupted(), because two checkpoints of
    // one open partial file are needed.
    const std::string staging = store.staging_for(archive_target);
    store.keeper.observer(archive_target, some_reference())("prepared", authorization_of(bytes), staging);
    ResumableStaging partial(store.root / "downloads", archive_target, staging, authorization_of(bytes),
                             digest(target_download_resume_scope(archive_target, some_reference()), "sha256"));
    partial.create();
    const fs::path marker = partial.marker_path();
    const fs::path earlier = marker.string() + "." + random_id() + ".tmp";
    // Each round writes from the current position up to the new end: bytes 0 to 1199 first, then
    // 1200 to 2999. The file and on_bytes get the same chunk, so both checkpoints are true of the
    // file.
    for (const std::size_t end : {1200, 3000}) {
        const auto chunk = std::string_view(bytes).substr(partial.running(), end - partial.running());
        partial.file().write(chunk);
        partial.on_bytes(chunk);
        partial.write_checkpoint();
        // Saves the first checkpoint before the second round replaces it. Afterwards the temporary
        // records 1200 bytes and the marker 3000, both for the same file.
        if (end == 1200) fs::copy_file(marker, earlier);
    }
    const std::string nonce = staging.substr(archive_target.size() + 1, 32);
    EXPECT_EQ(target_download_receipts(store.root).at(nonce).at("resume_files").size(), 2u);

    // One number of the recorded identity is raised by one, so the two checkpoints no longer name
    // the same file. Their different progress was accepted just before, which leaves the identity
    // as the cause of the refusal.
    auto other = nlohmann::json::parse(read_text(earlier));
    other["identity"][1] = other["identity"][1].get<std::uint64_t>() + 1;
    write_text(earlier, other.dump());
    const auto before = listing(store.root);
    EXPECT_ZARNU_ERROR(target_download_receipts(store.root), "launcher_download_uncertain",
                       "Resume checkpoints disagree about native file ownership");
    EXPECT_EQ(listing(store.root), before);

    // The folder scan looks for checkpoints only beside a receipt's partial
    // file, so only a direct judgement can meet checkpoints without one.
    EXPECT_ZARNU_ERROR(parse_target_download_resume_files(nullptr, {{"launcher/" + marker.filename().string(),
                                                                     read_text(marker)}}),
                       "launcher_download_uncertain", "Unowned resume evidence was preserved");
    // Null stands for "no receipt". Without any checkpoint there is nothing unowned, so the result
    // is empty instead of a refusal.
    EXPECT_TRUE(parse_target_download_resume_files(nullptr, {}).empty());
}

TEST(ReceiptScans, BoundsRefuseAtTheirEdgesAndLeaveTheFoldersAsTheyWere) {
    Store store;
    const std::string bytes(5000, 'x');
    // A writer apart from the store's keeper, so the download counts as left by an earlier run.
    TargetDownloads writer{store.root, {}};
    const auto nonce = store.interrupted(archive_target, some_reference(), bytes, 1200, writer);
    // 64 entries in "download-intents" scan; the 65th is refused whatever it is.
    for (int i = 1; i < 64; ++i) write_text(store.root / "download-intents" / (random_id() + ".json." + random_id() + ".tmp"), "");
    // The interrupted download's receipt is the first entry and the loop adds 63. Each temporary
    // has a nonce of its own, so 64 files give 64 groups.
    EXPECT_EQ(target_download_receipts(store.root).size(), 64u);
    // The content is no receipt either, yet the error reported is the count: the bound is applied
    // before this file's content is judged.
    write_text(store.root / "download-intents" / (random_id() + ".json"), "{}");
    auto before = listing(store.root);
    EXPECT_ZARNU_ERROR(target_download_receipts(store.root), "size_limit", "Target download receipt count exceeds its scan bound");
    EXPECT_EQ(listing(store.root), before);
    // Keeps the files of the interrupted download, so that the next refusal is due to the foreign
    // name and not to the count.
    for (const auto& entry : fs::directory_iterator(store.root / "download-intents"))
        if (!entry.path().filename().string().starts_with(nonce)) fs::remove(entry.path());
    write_text(store.root / "download-intents" / "notes.txt", "by hand");
    before = listing(store.root);
    EXPECT_ZARNU_ERROR(target_download_receipts(store.root), "launcher_download_uncertain",
                       "Unknown download receipt names preserve the target store");
    EXPECT_EQ(listing(store.root), before);
    fs::remove(store.root / "download-intents" / "notes.txt");

    // The checkpoint folder holds the partial file and its checkpoint: 96 entries in all scan.
    const fs::path folder = store.root / "downloads" / "launcher";
    // The partial file and its checkpoint are two entries and the loop adds 94, which makes 96.
    for (int i = 2; i < 96; ++i) write_text(folder / ("other-" + std::to_string(i)), "");
    // The other names in the folder count towards the bound but are not taken for checkpoints of
    // this download.
    EXPECT_EQ(target_download_receipts(store.root).at(nonce).at("resume_files").size(), 1u);
    // The 97th entry. The file belongs to no receipt, but the bound is on what has to be scanned,
    // not on what matches.
    write_text(folder / "other-96", "");
    before = listing(store.root);
    EXPECT_ZARNU_ERROR(target_download_receipts(store.root), "size_limit", "Target resume metadata scan exceeds its bound");
    EXPECT_EQ(listing(store.root), before);
    for (int i = 2; i <= 96; ++i) fs::remove(folder / ("other-" + std::to_string(i)));

    // A receipt file of exactly 16384 bytes is read (and judged); one byte more is not.
    const auto temporary = store.root / "download-intents" / (nonce + ".json." + random_id() + ".tmp");
    // At the bound the size passes and the content is what fails, so the message is the one for
    // unrecognized bytes. With one byte more, the code changes to "size_limit".
    write_text(temporary, std::string(16384, ' '));
    before = listing(store.root);
    EXPECT_ZARNU_ERROR(target_download_receipts(store.root), "launcher_download_uncertain",
                       "Unrecognized receipt-write bytes were preserved");
    write_text(temporary, std::string(16385, ' '));
    before = listing(store.root);
    EXPECT_ZARNU_CODE(target_download_receipts(store.root), "size_limit");
    EXPECT_EQ(listing(store.root), before);
}

TEST(ReceiptScans, PartialFilesAndOwnershipMustStayTheirOwn) {
    Store store;
    const std::string bytes(5000, 'x');
    const auto nonce = store.interrupted(archive_target, some_reference(), bytes, 1200, store.keeper);
    // Read before the files are changed, because the receipt supplies both the path of the partial
    // file and the target for the overlapping receipt below.
    const auto receipt = nlohmann::json::parse(read_text(store.intent(nonce)));
    const fs::path partial = store.root / "downloads" / receipt.at("temporary").get<std::string>();
    const std::string kept = read_text(partial);
    // Another file for the same name, made while the first still exists so it cannot reuse its inode.
    write_text(store.dir.path() / "replacement", kept);
    // A checkpoint whose partial file is gone is still a state the scan accepts. A file that is
    // there but is not the recorded one is not.
    fs::remove(partial);
    EXPECT_NO_THROW(target_download_receipts(store.root));
    // The bytes are equal to those of the first file, so a comparison of content would find
    // nothing. The refusal comes from the file identity recorded in the checkpoint.
    fs::rename(store.dir.path() / "replacement", partial);
    EXPECT_ZARNU_ERROR(target_download_receipts(store.root), "allocation_changed", "Owned partial file identity or bounds changed");
    // Back to the accepted state without a partial file. Otherwise the identity error could come
    // before the overlap checked next.
    fs::remove(partial);

    // Another receipt whose target is this download's partial file.
    const std::string overlap_nonce = random_id();
    const std::string overlap_target = receipt.at("temporary").get<std::string>();
    // The receipt is well formed in itself: its temporary is its own target plus its own nonce.
    // Only next to the first receipt does it conflict, because one path would be both a finished
    // target of one download and the partial file of another.
    const nlohmann::json overlap = {{"authorization", authorization_of(bytes)},
                                    {"kind", "zarnu-launcher-download"},
                                    {"nonce", overlap_nonce},
                                    {"phase", "complete"},
                                    {"reference", some_reference()},
                                    {"schema_version", 1},
                                    {"target", overlap_target},
                                    {"temporary", overlap_target + "." + overlap_nonce + ".partial"}};
    write_text(store.intent(overlap_nonce), overlap.dump());
    const auto before = listing(store.root);
    EXPECT_ZARNU_ERROR(target_download_receipts(store.root), "launcher_download_uncertain",
                       "Download target and partial ownership overlap; preserve them");
    EXPECT_EQ(listing(store.root), before);
}

TEST(DownloadObserver, AFreshDownloadIsPreparedThenCompleted) {
    Store store;
    const std::string bytes(3000, 'y');
    const std::string staging = store.staging_for(archive_target);
    const std::string nonce = staging.substr(archive_target.size() + 1, 32);
    // One handler serves several downloads of the target: the staging name passed with each call
    // says which receipt is meant.
    auto handler = store.keeper.observer(archive_target, some_reference());
    handler("prepared", authorization_of(bytes), staging);
    auto receipt = nlohmann::json::parse(read_text(store.intent(nonce)));
    EXPECT_EQ(receipt.at("phase"), "prepared");
    EXPECT_EQ(receipt.at("temporary"), staging);
    // The file holds exactly the compact dump, without spaces or a final newline. Later steps
    // compare the file's bytes, so the form of the text is part of the contract.
    EXPECT_EQ(read_text(store.intent(nonce)), receipt.dump());
    // A nonce stands for one download, so preparing the same staging name again is refused instead
    // of overwriting the first receipt.
    EXPECT_ZARNU_ERROR(handler("prepared", authorization_of(bytes), staging), "launcher_download_uncertain",
                       "Download ownership changed before verification completed");
    handler("complete", authorization_of(bytes), staging);
    // Completion changes the phase and nothing else. File and memory are compared with the same
    // object, which ties the two together.
    receipt["phase"] = "complete";
    EXPECT_EQ(read_text(store.intent(nonce)), receipt.dump());
    EXPECT_EQ(store.keeper.receipts, (std::map<std::string, nlohmann::json>{{nonce, receipt}}));
    // Completing needs a receipt that is still prepared, so a repeated call fails instead of
    // passing silently.
    EXPECT_ZARNU_ERROR(handler("complete", authorization_of(bytes), staging), "launcher_download_uncertain",
                       "Download ownership changed before verification completed");

    // An edited receipt file stops the completion of another download.
    const std::string second = store.staging_for(archive_target);
    handler("prepared", authorization_of(bytes), second);
    const auto second_path = store.intent(second.substr(archive_target.size() + 1, 32));
    // The same JSON value written with indentation. A comparison of parsed values would accept it;
    // the refusal shows that the bytes on disk must be the ones the keeper wrote.
    write_text(second_path, nlohmann::json::parse(read_text(second_path)).dump(1));
    EXPECT_ZARNU_ERROR(handler("complete", authorization_of(bytes), second), "launcher_download_uncertain",
                       "Download ownership changed before verification completed");
}

TEST(DownloadObserver, RefusalsWriteNothing) {
    Store store;
    const std::string bytes(3000, 'y');
    auto handler = store.keeper.observer(archive_target, some_reference());
    const auto before = listing(store.root);
    // Each row breaks one condition: a phase the observer does not know, a nonce of three
    // characters, a nonce of the right length in capital letters, and a resumption for which no
    // receipt exists.
    const struct {
        const char* phase;
        std::string staging;
        const char* message;
    } cases[] = {
        {"failed", store.staging_for(archive_target), "Unknown target download receipt was preserved"},
        {"prepared", archive_target + ".abc.partial", "TUF download did not supply its exact owned staging name"},
        {"prepared", store.staging_for(archive_target, std::string(32, 'A')), "Unknown target download receipt was preserved"},
        {"resumed", store.staging_for(archive_target), "Resume requires the unchanged prepared receipt and matching checkpoint"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.staging);
        EXPECT_ZARNU_ERROR(handler(item.phase, authorization_of(bytes), item.staging), "launcher_download_uncertain",
                           item.message);
        EXPECT_EQ(listing(store.root), before);
        // The keeper's memory must stay empty as well. A receipt remembered without its file would
        // make later calls on that nonce disagree with the disk.
        EXPECT_TRUE(store.keeper.receipts.empty());
    }
    // The request itself is valid here. The unknown file in the receipt folder is enough to refuse
    // it, because the folder is scanned before a receipt is created.
    write_text(store.root / "download-intents" / "left-by-hand.txt", "x");
    EXPECT_ZARNU_ERROR(handler("prepared", authorization_of(bytes), store.staging_for(archive_target)),
                       "launcher_download_uncertain", "Unknown download receipt names preserve the target store");
}

TEST(DownloadObserver, ResumptionNeedsTheUnchangedReceiptAndItsCheckpoint) {
    Store store;
    const std::string bytes(5000, 'x');
    // Stands for the run that was interrupted. The store's keeper starts with empty memory, as a
    // new process does, and has to learn of the receipt from disk.
    TargetDownloads earlier{store.root, {}};
    const auto nonce = store.interrupted(archive_target, some_reference(), bytes, 1200, earlier);
    const std::string staging = archive_target + "." + nonce + ".partial";
    auto handler = store.keeper.observer(archive_target, some_reference());
    const fs::path marker = store.root / "downloads" / (staging + ".resume.json");
    const std::string checkpoint = read_text(marker);
    // Moved out of the store altogether, so the scan sees the prepared receipt and the partial
    // file but no checkpoint.
    fs::rename(marker, store.dir.path() / "aside");
    EXPECT_ZARNU_ERROR(handler("resumed", authorization_of(bytes), staging), "launcher_download_uncertain",
                       "Resume requires the unchanged prepared receipt and matching checkpoint");
    fs::rename(store.dir.path() / "aside", marker);
    // Resuming loads the receipt from disk into the keeper without changing its phase. That memory
    // is what the following "complete" is checked against.
    handler("resumed", authorization_of(bytes), staging);
    EXPECT_EQ(store.keeper.receipts.at(nonce).at("phase"), "prepared");
    handler("complete", authorization_of(bytes), staging);
    EXPECT_EQ(nlohmann::json::parse(read_text(store.intent(nonce))).at("phase"), "complete");
    // The observer completes the receipt and leaves the checkpoint as it was: removing the marker
    // is not part of its work.
    EXPECT_EQ(read_text(marker), checkpoint);
}

TEST(DownloadObserver, ACurrentCopyAdoptsAnEarlierReceiptOnlyOnceItsPartialFileIsGone) {
    Store store;
    const std::string bytes(5000, 'x');
    TargetDownloads earlier{store.root, {}};
    const auto nonce = store.interrupted(archive_target, some_reference(), bytes, 1200, earlier);
    const fs::path partial = store.root / "downloads" / (archive_target + "." + nonce + ".partial");

    // A "complete" without a "prepared" before it reports a copy that was already in place, so
    // there is no receipt for the staging name yet.
    TargetDownloads while_partial{store.root, {}};
    const std::string fresh = store.staging_for(archive_target);
    while_partial.observer(archive_target, some_reference())("complete", authorization_of(bytes), fresh);
    const std::string fresh_nonce = fresh.substr(archive_target.size() + 1, 32);
    // While the earlier partial file exists, that download could still go on. Its receipt stays
    // "prepared" and the current copy gets a new receipt of its own.
    EXPECT_EQ(nlohmann::json::parse(read_text(store.intent(fresh_nonce))).at("phase"), "complete");
    EXPECT_EQ(nlohmann::json::parse(read_text(store.intent(nonce))).at("phase"), "prepared");
    // Leaves the earlier receipt as the only one, so that the second half differs from the first
    // just in the missing partial file and checkpoint.
    fs::remove(store.intent(fresh_nonce));

    fs::remove(partial);
    fs::remove(partial.string() + ".resume.json");
    const std::string other = store.staging_for(archive_target);
    // Now the earlier receipt is completed in place of a new one. Nothing is written under the
    // nonce passed in, and the keeper remembers the adopted nonce, which is the one later steps
    // must use.
    store.keeper.observer(archive_target, some_reference())("complete", authorization_of(bytes), other);
    EXPECT_FALSE(fs::exists(store.intent(other.substr(archive_target.size() + 1, 32))));
    EXPECT_EQ(nlohmann::json::parse(read_text(store.intent(nonce))).at("phase"), "complete");
    ASSERT_EQ(store.keeper.receipts.size(), 1u);
    EXPECT_EQ(store.keeper.receipts.begin()->first, nonce);
}

// An earlier download of the target whose partial file is gone, or whose
// only checkpoint files are temporaries of writes a stop cut short, can
// never be continued: the next download of the target takes its place.
TEST(DownloadObserver, ADownloadNothingCanContinueMakesWayForTheNext) {
    const std::string bytes(3000, 'z');
    for (const std::string left : {"checkpoint without its file", "file with a checkpoint temporary"}) {
        SCOPED_TRACE(left);
        Store store;
        TargetDownloads earlier{store.root, {}};
        const std::string nonce = store.interrupted(archive_target, some_reference(), bytes, 1000, earlier);
        // Passing the known nonce rebuilds the name of the existing partial file instead of making
        // a new one.
        const fs::path partial = store.root / "downloads" / store.staging_for(archive_target, nonce);
        const fs::path checkpoint = partial.string() + ".resume.json";
        if (left == "checkpoint without its file") {
            fs::remove(partial);
        } else {
            // The partial file stays, but its only checkpoint now bears a temporary's name, as if
            // the write had stopped before its rename.
            fs::rename(checkpoint, checkpoint.string() + "." + random_id() + ".tmp");
        }
        // Makes sure that in both variants one checkpoint file is left for the scan, so the checks
        // below prove a removal and not an absence.
        ASSERT_EQ(target_download_receipts(store.root).at(nonce).at("resume_files").size(), 1u);
        store.keeper.observer(archive_target, some_reference())("prepared", authorization_of(bytes),
                                                               store.staging_for(archive_target));
        EXPECT_FALSE(fs::exists(store.intent(nonce)));
        // The folder is empty because the old partial file and checkpoint are gone and "prepared"
        // by itself creates no file for the new download. The one remaining group is the new
        // receipt.
        EXPECT_TRUE(folder_names(store.root / "downloads" / "launcher").empty());
        EXPECT_EQ(target_download_receipts(store.root).size(), 1u);
    }
}

// Interrupted downloads are a cache. A new download that would pass the
// group cap makes room instead of refusing: first for a group that nothing
// can continue any more or that the repository now signs otherwise, and
// failing that for the oldest group.
TEST(DownloadObserver, AFullCacheMakesRoomForANewDownload) {
    const std::string bytes(3000, 'y');
    // Same length as the other bytes but another hash: an authorization made from these is what
    // the repository no longer signs for the target.
    const std::string other_bytes(3000, 'w');
    struct Case {
        const char* name;
        int spoiled;  // the group that can no longer continue, or -1
        bool partial_gone;
    };
    const Case cases[] = {
        {"all of them can continue: the oldest goes", -1, false},
        {"one partial file is gone", 17, true},
        {"one is of the target, signed otherwise", 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        std::vector<std::string> nonces;
        // Taken once for all 32 receipts, so their ages relative to each other do not depend on
        // how long the loop runs.
        const auto now = fs::file_time_type::clock::now();
        // 32 groups are exactly the cap, so the next download has to make room for one.
        for (int i = 0; i < 32; ++i) {
            TargetDownloads earlier{store.root, {}};
            // True in the third case alone, for group 9: it gets the target about to be
            // downloaded, with bytes that differ from the new authorization.
            const bool same_target = i == c.spoiled && !c.partial_gone;
            const std::string target = same_target ? archive_target : "launcher/build-" + std::to_string(100 + i) + ".tar.zst";
            nonces.push_back(store.interrupted(target, some_reference(), same_target ? other_bytes : bytes, 1, earlier));
            // Newest last, whatever the clock's resolution.
            fs::last_write_time(store.intent(nonces.back()), now - std::chrono::hours(32 - i));
        }
        // Group 17 has the target numbered 100 + 17. Its receipt and checkpoint stay, which makes
        // it a download that nothing can continue.
        if (c.partial_gone) fs::remove(store.root / "downloads" / store.staging_for("launcher/build-117.tar.zst", nonces[17]));
        // Expected to go are group 0 when all can continue, and otherwise group 17 or group 9.
        // Older groups exist in both of the latter cases, which shows that age decides last.
        const std::string gone = nonces[c.spoiled < 0 ? 0 : c.spoiled];
        store.keeper.observer(archive_target, some_reference())("prepared", authorization_of(bytes),
                                                               store.staging_for(archive_target));
        const auto groups = target_download_receipts(store.root);
        // 31 earlier groups and the new one. Exactly one group was given up, and no more than the
        // new download needed.
        EXPECT_EQ(groups.size(), 32u);
        EXPECT_FALSE(groups.contains(gone));
        EXPECT_EQ(store.keeper.receipts.size(), 1u);
        for (const std::string& nonce : nonces) {
            if (nonce != gone) {
                EXPECT_TRUE(groups.contains(nonce)) << nonce;
            }
        }
        // Nothing of the group that made room is left in downloads/.
        for (const auto& entry : fs::recursive_directory_iterator(store.root / "downloads"))
            EXPECT_EQ(entry.path().filename().string().find(gone), std::string::npos) << entry.path();
    }
}

// Only groups of the keeper's own are never taken: 32 of them refuse a 33rd.
TEST(DownloadObserver, ThirtyTwoGroupsOfTheKeepersOwnStopNewDownloads) {
    Store store;
    const std::string bytes(3000, 'y');
    for (int i = 0; i < 32; ++i) {
        const std::string target = "launcher/build-" + std::to_string(100 + i) + ".tar.zst";
        // One keeper prepares all of them and therefore remembers them all. None has a partial
        // file, so groups left by another run in this state would have been taken to make room.
        store.keeper.observer(target, some_reference())("prepared", authorization_of(bytes), store.staging_for(target));
    }
    EXPECT_EQ(target_download_receipts(store.root).size(), 32u);
    const auto before = listing(store.root);
    // Caught by hand because the suggested next step is checked besides code and message.
    try {
        store.keeper.observer(archive_target, some_reference())("prepared", authorization_of(bytes),
                                                               store.staging_for(archive_target));
        ADD_FAILURE() << "a 33rd group was created";
    } catch (const Error& error) {
        // This code is distinct from "launcher_download_uncertain": nothing on disk is in doubt,
        // there is just no group that may be given up.
        EXPECT_EQ(error.code, "launcher_storage_full");
        EXPECT_EQ(std::string(error.what()), "Retained download receipts reached their capacity");
        EXPECT_EQ(error.next_steps, std::vector<std::string>{"self cleanup"});
    }
    EXPECT_EQ(listing(store.root), before);
}

// A staging that stored descriptor and archive: both downloads published in
// "downloads" and completed by the keeper.
struct Staged : Store {
    std::string archive;
    std::string descriptor_text;
    nlohmann::json reference;
    std::string descriptor_nonce;
    std::string archive_nonce;

    // The order is fixed by the data: the descriptor is made from the payload and the archive,
    // storing it yields the reference, and the archive's receipt needs that reference. The
    // descriptor's own receipt has none and carries null.
    Staged() {
        const auto payload = launcher_payload("one");
        archive = launcher_archive(payload);
        fs::create_directories(root / "manifests");
        fs::create_directories(root / "versions");
        descriptor_text = launcher_descriptor("build-7", payload, archive).dump();
        reference = store_launcher_version(root, "build-7", descriptor_text);
        descriptor_nonce = publish(launcher_manifest_target(), nullptr, descriptor_text);
        archive_nonce = publish(archive_target, reference, archive);
    }

    // Writes the finished bytes first and then reports both phases. No partial file is ever made,
    // which matters because retirement refuses a completed receipt whose temporary exists.
    std::string publish(const std::string& target, const nlohmann::json& ref, const std::string& bytes) {
        write_text(root / "downloads" / target, bytes);
        const std::string staging = staging_for(target);
        auto handler = keeper.observer(target, ref);
        handler("prepared", authorization_of(bytes), staging);
        handler("complete", authorization_of(bytes), staging);
        return staging.substr(target.size() + 1, 32);
    }
};

TEST(LauncherDownloadRetirement, RemovesFinishedReceiptsAndKeepsTheDownloads) {
    Staged staged;
    staged.keeper.retire(staged.reference);
    // The folder itself must survive: is_empty would throw if retirement had removed it along with
    // the receipts.
    EXPECT_TRUE(fs::is_empty(staged.root / "download-intents"));
    EXPECT_TRUE(staged.keeper.receipts.empty());
    EXPECT_EQ(read_text(staged.root / "downloads" / archive_target), staged.archive);
    staged.keeper.retire(staged.reference);  // nothing remembered: only the descriptor is checked
    auto other = staged.reference;
    // The digest still names the stored manifest, but the build differs from the one in it. The
    // refusal comes although no receipt is left to retire.
    other["build_id"] = "build-8";
    EXPECT_ZARNU_ERROR(staged.keeper.retire(other), "launcher_download_uncertain",
                       "Download retirement requires durable matching native manifest authority");
}

TEST(LauncherDownloadRetirement, RefusesWhatLostItsAuthorityAndDeletesNothingItRefuses) {
    // The rows below keep pointers into this string, so it has to live as long as the table.
    const std::string durable = "Download retirement requires durable matching native manifest authority";
    // Each change is applied to a new, valid Staged before the one call to retire, so every row
    // shows a single cause of refusal.
    const struct {
        const char* name;
        std::function<void(Staged&)> change;
        bool descriptor;  // the descriptor's receipt is refused, not the archive's
        const char* message;
    } cases[] = {
        {"durable descriptor whose text is not its digest",
         [](Staged& s) {
             // Writes the same JSON with indentation under the old name. The value is unchanged,
             // but the text no longer hashes to the digest in the file's name.
             write_text(s.root / "manifests" / (s.reference.at("manifest_sha256").get<std::string>() + ".json"),
                        nlohmann::json::parse(s.descriptor_text).dump(2));
         },
         false, durable.c_str()},
        {"durable descriptor of another platform",
         [](Staged& s) {
             // Stored the regular way, so text and digest agree, and the reference is replaced to
             // point to it. The digest check therefore passes and the platform is left as the
             // reason.
             auto other = nlohmann::json::parse(s.descriptor_text);
             other["platform"] = "linux-x86_64";
             s.reference = store_launcher_version(s.root, "build-7", other.dump());
         },
         false, durable.c_str()},
        {"prepared receipt", [](Staged& s) { s.keeper.receipts.at(s.archive_nonce)["phase"] = "prepared"; }, false,
         "Download retirement lost its immutable authority"},
        {"reference with another key", [](Staged& s) { s.keeper.receipts.at(s.archive_nonce)["reference"]["extra"] = 1; },
         false, "Download retirement lost its immutable authority"},
        {"descriptor length off by one",
         [](Staged& s) {
             // Changes the receipt in memory only. The cached descriptor is still the staged one,
             // one byte shorter than the receipt now claims.
             auto& length = s.keeper.receipts.at(s.descriptor_nonce)["authorization"]["length"];
             length = length.get<std::uint64_t>() + 1;
         },
         true, "Download retirement lost its immutable authority"},
        {"partial file reappeared",
         [](Staged& s) {
             // An empty file is enough: what counts is that something exists under the temporary's
             // name after completion.
             write_text(s.root / "downloads" / s.keeper.receipts.at(s.archive_nonce).at("temporary").get<std::string>(), "");
         },
         false, "A completed download temporary file reappeared"},
        // A descriptor of the same length that the receipt authorized, in the
        // cache where the staged one should be.
        {"descriptor cache of other signed bytes",
         [](Staged& s) {
             // One capital letter keeps the length, and the receipt's hash is updated to the new
             // bytes. Cache and receipt thus agree with each other, and the comparison with the
             // durable manifest is the one that fails.
             std::string other = s.descriptor_text;
             other[other.find("build-7")] = 'B';
             write_text(s.root / "downloads" / launcher_manifest_target(), other);
             s.keeper.receipts.at(s.descriptor_nonce)["authorization"]["hashes"]["sha256"] = digest(other, "sha256");
         },
         true, "Descriptor cache differs from its durable manifest"},
        {"receipt rewritten in another key order",
         [](Staged& s) {
             std::string text = read_text(s.intent(s.archive_nonce));
             // The leading comma belongs to the piece that moves. Taking it out and putting it
             // back before the closing brace leaves valid JSON both times.
             const auto kind = std::string(",\"kind\":\"zarnu-launcher-download\"");
             text.erase(text.find(kind), kind.size());
             // Parsing sorts the keys again and would give an equal value. That this is refused
             // shows that the receipt file is compared by its bytes before it is deleted.
             text.insert(text.size() - 1, kind);
             write_text(s.intent(s.archive_nonce), text);
         },
         false, "Download receipt changed before retirement"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Staged staged;
        item.change(staged);
        // Only the refused receipt's file is looked for. Receipts go in nonce order and nonces are
        // random, so the other one may or may not have been deleted before the refusal.
        const auto refused = item.descriptor ? staged.descriptor_nonce : staged.archive_nonce;
        EXPECT_ZARNU_ERROR(staged.keeper.retire(staged.reference), "launcher_download_uncertain", item.message);
        EXPECT_TRUE(fs::exists(staged.intent(refused)));
        // Memory keeps both receipts whichever files are gone by then: the keeper forgets them
        // when the whole retirement has succeeded.
        EXPECT_EQ(staged.keeper.receipts.size(), 2u);
    }
}

// A stop can leave the temporary of a write beside a finished download: of
// its receipt, or of a checkpoint whose run never retired it. Neither serves
// anything once the download is published; both go with the receipt.
TEST(LauncherDownloadRetirement, GoesInNonceOrderAndTakesWhatFinishedWritesLeftAlong) {
    Staged staged;
    // The pair holds references to the two strings inside staged, so the names stay valid while
    // staged lives and its nonces are not changed.
    const auto [first, second] = std::minmax(staged.archive_nonce, staged.descriptor_nonce);
    // A finished temporary with the same bytes as the settled receipt, so the group agrees with
    // itself and may be retired whole.
    write_text(staged.root / "download-intents" / (second + ".json." + random_id() + ".tmp"),
               read_text(staged.intent(second)));
    const std::string archive_checkpoint =
        staged.staging_for(archive_target, staged.archive_nonce) + ".resume.json." + random_id() + ".tmp";
    // The beginning of a checkpoint, cut after its first key. Under a temporary's name the scan
    // accepts it, as the check below confirms before retirement runs.
    write_text(staged.root / "downloads" / archive_checkpoint, "{\"authorization\":");
    ASSERT_EQ(target_download_receipts(staged.root).at(staged.archive_nonce).at("resume_files").size(), 1u);
    staged.keeper.retire(staged.reference);
    EXPECT_TRUE(fs::is_empty(staged.root / "download-intents"));
    EXPECT_EQ(folder_names(staged.root / "downloads" / "launcher"), std::vector<std::string>{"build-7.tar.zst"});

    Staged failing;
    const auto [early, late] = std::minmax(failing.archive_nonce, failing.descriptor_nonce);
    // Spoils the receipt that comes second in nonce order, so that the first has been dealt with
    // when the refusal happens.
    failing.keeper.receipts.at(late)["phase"] = "prepared";
    EXPECT_ZARNU_ERROR(failing.keeper.retire(failing.reference), "launcher_download_uncertain",
                       "Download retirement lost its immutable authority");
    // Retirement works receipt by receipt and does not restore what it already deleted: the early
    // receipt's file is gone, the late one's stays, and the keeper still remembers both.
    EXPECT_FALSE(fs::exists(failing.intent(early)));
    EXPECT_TRUE(fs::exists(failing.intent(late)));
    EXPECT_EQ(failing.keeper.receipts.size(), 2u);
}

// One file call of a download run as staging runs it (receipts kept by the
// keeper, what a failure cannot resume released) fails with EIO; then the
// disk is healthy again and the next download of the target finishes. Every
// fault point: nothing of the failed run may be left beside the finished
// one. With other bytes from the server, a clean-up step that fails after
// the hash pass never hides the mismatch.
TEST(DownloadFaults, NothingOfAFailedCallOutlivesTheNextDownload) {
    TufClientFixture tuf{false};
    std::string content(300000, '\0');
    // A fixed seed gives the same content in every run, which keeps the recorded list of file
    // calls comparable between runs.
    std::mt19937 generator(41);
    for (char& c : content) c = static_cast<char>(generator() & 0xff);
    tuf.repository.add_target("targets", archive_target, content);
    tuf.start();
    MemoryTransport targets(tuf.served);
    // 300000 bytes span four full chunks of 65536 and a rest of 37856, so the download passes
    // several chunk boundaries before it ends.
    targets.resumable_chunk = 65536;
    targets.answer(archive_target, 200, content);
    // One client for the whole table: its trust cache is settled by the first
    // download, so every later call makes the same file calls.
    TufClient client(tuf.trust, tuf.transport, targets, tuf.limits, [] {
        // The clock stands still at the fixture's time, so the signed metadata cannot expire
        // however long the table takes.
        return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(tuf_test_now));
    });
    TempDir scratch;
    const fs::path root = scratch.path() / "launcher";
    // Empties the store but leaves out downloads/launcher, so creating that folder is among the
    // calls of a download that can fail.
    const auto fresh = [&] {
        fs::remove_all(root);
        fs::create_directories(root / "download-intents");
        fs::create_directories(root / "downloads");
    };
    const nlohmann::json reference = some_reference();
    // A new keeper for each run, as in a new process: whatever the failed run left has to be found
    // on disk.
    const auto download = [&] {
        TargetDownloads keeper{root, {}};
        try {
            client.download(archive_target, root / "downloads", {}, keeper.observer(archive_target, reference),
                            {target_download_resume_scope(archive_target, reference)});
        } catch (...) {
            // Runs on every failure, before the error goes on to the caller. Without it, files
            // that no later run could continue would stay until another download cleared them
            // away.
            keeper.release_unresumable();
            throw;
        }
    };
    // The finished download's receipt and its file, and nothing else.
    const auto expect_only_the_finished_download = [&] {
        EXPECT_EQ(read_text(root / "downloads" / archive_target), content);
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root / "downloads"))
            if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root / "downloads").string());
        EXPECT_EQ(files, std::vector<std::string>{archive_target});
        const auto groups = target_download_receipts(root);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups.begin()->second.at("receipt").at("phase"), "complete");
        // One file means the settled receipt alone, without a temporary of its own write beside
        // it.
        EXPECT_EQ(groups.begin()->second.at("files").size(), 1u);
    };
    // The first download settles the client's trust cache. Were it recorded instead, its list
    // would contain calls that later runs do not make, and the fault positions would not fit.
    fresh();
    download();
    std::string wrong = content;
    // Flips one bit of the last byte. The length stays right, so the mismatch can come to light
    // only once the whole content is hashed.
    wrong.back() = static_cast<char>(wrong.back() ^ 1);
    for (const bool other_bytes : {false, true}) {
        SCOPED_TRACE(other_bytes ? "other bytes" : "right bytes");
        fresh();
        targets.answer(archive_target, 200, other_bytes ? wrong : content);
        std::vector<host::RecordedCall> calls;
        {
            // The inner block ends the recording before any fault is set up, so the list describes
            // one undisturbed run.
            host::FileCallRecorder recorder;
            if (other_bytes) {
                EXPECT_ZARNU_CODE(download(), "hash_mismatch");
            } else {
                download();
            }
            calls = recorder.calls();
        }
        // Ends up as the index of the last pread, which the test takes for the end of the hash
        // pass. Without any pread it would stay 0, which the assertion after the loop rules out.
        std::size_t hash_pass = 0;
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].call == host::FileCall::pread) hash_pass = i;
        ASSERT_GT(hash_pass, 0u);
        std::map<host::FileCall, std::uint64_t> earlier;
        std::size_t faults = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const host::FileCall kind = calls[i].call;
            // Counts earlier calls of the same kind, so the third write gets skip 2. The count
            // must also advance for the calls passed over below, or later faults would hit the
            // wrong call.
            const std::uint64_t skip = earlier[kind]++;
            // With other bytes, only the steps after the hash pass are new.
            if (other_bytes && i <= hash_pass) continue;
            ++faults;
            SCOPED_TRACE(std::string(host::file_call_name(kind)) + " #" + std::to_string(skip) + " " +
                         (calls[i].files.empty() ? std::string() : calls[i].files.back()));
            fresh();
            targets.answer(archive_target, 200, other_bytes ? wrong : content);
            std::string code;
            {
                // Lets the given number of calls of this kind pass and then fails a single one.
                // The block ends the fault before the second download, which has to find a healthy
                // disk.
                host::FileFault fault(kind, EIO, skip, 1);
                // Not every failed call fails the download: the code stays empty when the run
                // recovers by itself, and that is accepted for the right bytes.
                try {
                    download();
                } catch (const Error& error) {
                    code = error.code;
                }
                // Confirms that the run reached the chosen call. With none hit, the row would have
                // tested an ordinary download.
                EXPECT_EQ(fault.failures(), 1u);
            }
            // A failed file call must not be reported as a change made to the partial download
            // from outside the run.
            EXPECT_NE(code, "download_resume_changed");
            if (other_bytes) {
                EXPECT_EQ(code, "hash_mismatch");
            }
            // The server gives the signed bytes again, so that what the second run achieves
            // depends on the leftovers alone.
            targets.answer(archive_target, 200, content);
            download();
            expect_only_the_finished_download();
        }
        // A lower limit on the number of faults, so the test cannot pass because recording or
        // filtering left almost nothing to try.
        EXPECT_GE(faults, other_bytes ? 4u : 30u);
    }

    // Killed at a step of a checkpoint's write, a download leaves the write's
    // temporary; once the next download has finished, nothing of it is left.
    targets.answer(archive_target, 200, content);
    // Added up over all kills. A single kill may come before the temporary exists or after it was
    // renamed, so the check at the end asks for at least one.
    std::size_t left = 0;
    const auto calls = crash_at_every_call(
        fresh, download,
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " " + call.files.back());
            // Counts before the next download runs, since that download is expected to remove
            // these files.
            for (const auto& entry : fs::recursive_directory_iterator(root / "downloads"))
                left += entry.path().filename().string().find(".resume.json.") != std::string::npos ? 1 : 0;
            download();
            expect_only_the_finished_download();
        },
        [](const host::RecordedCall& call) {
            // Selects the calls that touch a checkpoint's temporary. The dot after "json"
            // separates it from the settled marker, whose name ends there.
            return std::any_of(call.files.begin(), call.files.end(), [](const std::string& file) {
                return file.find(".resume.json.") != std::string::npos;
            });
        });
    EXPECT_GT(left, 0u);
}

// One download run by the helper program as staging is to run it, killed at a
// point and then run again to the end, over a signed 20 MiB target served by
// the loopback HTTPS server at about 20 MiB/s.
class KilledDownloads {
public:
    static constexpr std::uint64_t length = 20 << 20;
    // The same number as the length, so a transfer takes about one second. The random kills
    // between 0 and 1500 ms can thus come before, during or after it.
    static constexpr std::uint64_t rate = 20 << 20;
    const std::string target = archive_target;

    // Signs the content, then starts the repository, and then copies everything it serves to the
    // HTTPS server: the target under its own name, the metadata below "meta/". The copy has to
    // come after the start, which is what fills the served folder.
    KilledDownloads() {
        content.resize(length);
        std::mt19937 generator(20);
        for (char& c : content) c = static_cast<char>(generator() & 0xff);
        tuf.repository.add_target("targets", target, content);
        tuf.start();
        server.put_file(target, content);
        for (const auto& entry : fs::recursive_directory_iterator(tuf.served))
            if (entry.is_regular_file())
                server.put_file("meta/" + fs::relative(entry.path(), tuf.served).string(), read_text(entry.path()));
    }

    struct Outcome {
        std::optional<std::uint64_t> marker;  // "received" of the marker the kill left
        bool published = false;               // the kill came after the signed bytes were in place
        std::vector<std::string> phases;      // of the receipts left at the end, in nonce order
        fs::path root;
    };

    // Kills one download at `point` (or from outside after `outside`), checks
    // what the run to the end does, and returns what the kill left.
    Outcome kill_and_finish(const std::string& name, const std::vector<std::string>& point,
                            std::optional<std::chrono::milliseconds> outside = std::nullopt) {
        // Every name gets its own store, trust folder and output folders, so the cases share just
        // the server and the signed content.
        const fs::path folder = scratch / name;
        Outcome outcome;
        outcome.root = folder / "store";
        fs::create_directories(folder / "killed");
        fs::create_directories(folder / "finished");
        // A copy, so that trust updated by one case does not carry over into the next.
        fs::copy(tuf.trust, folder / "trust", fs::copy_options::recursive);
        const auto arguments = [&](const std::vector<std::string>& at) {
            std::vector<std::string> all = {outcome.root.string(),   (folder / "trust").string(),
                                            server.origin(),          server.ca_bundle().string(),
                                            target,                   reference.dump(),
                                            std::to_string(rate)};
            // The kill point comes last, as one word or as two such as "bytes" and "1". Both runs
            // share all other arguments.
            all.insert(all.end(), at.begin(), at.end());
            return all;
        };

        ProgramRun killed(helper_program("download_until_killed"), arguments(point), {}, folder / "killed");
        if (outside) {
            std::this_thread::sleep_for(*outside);
            ::kill(killed.pid(), SIGKILL);
        }
        const int status = killed.wait();
        // A kill from outside may come too late, and status 0 then means that the run had already
        // finished. In every other case the status must be 128 + 9 = 137.
        if (!outside || status != 0) {
            EXPECT_EQ(status, 128 + SIGKILL) << killed.standard_output() << killed.standard_error();
        }

        const fs::path folder_of_target = outcome.root / "downloads" / "launcher";
        if (fs::exists(folder_of_target))
            for (const auto& entry : fs::directory_iterator(folder_of_target))
                if (entry.path().string().ends_with(".resume.json")) {
                    // One target has one download in progress, so a second settled marker would
                    // leave open which file the next run is to continue.
                    EXPECT_FALSE(outcome.marker) << "a second marker " << entry.path();
                    const auto record = parse_json(read_text(entry.path()), 16384);
                    outcome.marker = record.at("received").get<std::uint64_t>();
                    // It vouches for exactly the first "received" bytes of its
                    // staging file, or that file is already the published target.
                    const fs::path staging_path =
                        folder_of_target.parent_path() / record.at("temporary").get<std::string>();
                    const fs::path published_path = outcome.root / "downloads" / target;
                    // After the move into place the staging name no longer exists, and the same
                    // bytes are found under the target's name.
                    const std::string staging =
                        read_text(fs::exists(staging_path) ? staging_path : published_path);
                    EXPECT_LE(*outcome.marker, staging.size());
                    // Hashes the prefix again from the file. The file may hold more bytes than the
                    // marker says, but never fewer, since resuming starts from "received".
                    EXPECT_EQ(record.at("prefix_sha256"),
                              digest(std::string_view(staging).substr(0, *outcome.marker), "sha256"));
                }

        const fs::path destination = outcome.root / "downloads" / target;
        // The bytes are compared too, because the existence of the target's file alone would not
        // prove that the signed content was in place.
        outcome.published = fs::exists(destination) && read_text(destination) == content;

        // Marks where the killed run's requests end, so that only those of the second run are
        // judged.
        const std::size_t seen = server.requests().size();
        ProgramRun finished(helper_program("download_until_killed"), arguments({"none"}), {}, folder / "finished");
        EXPECT_EQ(finished.wait(), 0) << finished.standard_error();
        // Compared inside EXPECT_TRUE, so that a failure prints the short message instead of 20
        // MiB of bytes.
        EXPECT_TRUE(read_text(destination) == content) << "the published bytes differ";

        // The rest, and only the rest, was asked for.
        std::vector<std::optional<std::string>> ranges;
        const auto requests = server.requests();
        // Requests for metadata are left out, as every run may make them. An entry without a value
        // is a request for the whole file.
        for (std::size_t i = seen; i < requests.size(); ++i)
            if (requests[i].path == "/files/" + target) ranges.push_back(requests[i].range);
        const std::uint64_t from = outcome.marker.value_or(0);
        // With all bytes received, or with the target already in place, what is left is checking
        // and bookkeeping, and no byte is requested again.
        if (from == length || outcome.published) {
            EXPECT_TRUE(ranges.empty());
        } else if (from == 0) {
            // No marker and a marker at 0 mean the same here: a single request without a range.
            EXPECT_EQ(ranges, std::vector<std::optional<std::string>>{std::nullopt});
        } else {
            // The end of a range is inclusive. A marker at 8 MiB gives "bytes=8388608-20971519",
            // the last byte of the 20971520.
            EXPECT_EQ(ranges, std::vector<std::optional<std::string>>{"bytes=" + std::to_string(from) + "-" +
                                                                      std::to_string(length - 1)});
        }

        // What the two runs left is accounted for, the finished download's receipt completed.
        std::map<std::string, nlohmann::json> groups;
        EXPECT_NO_THROW(groups = target_download_receipts(outcome.root));
        bool completed = false;
        for (const auto& [nonce, group] : groups) {
            const auto& receipt = group.at("receipt");
            // A group made of a torn temporary alone has no receipt and thus no phase to report.
            if (receipt.is_null()) continue;
            EXPECT_EQ(receipt.at("target"), target);
            outcome.phases.push_back(receipt.at("phase").get<std::string>());
            completed = completed || receipt.at("phase") == "complete";
        }
        // Whatever point the kill came at, one receipt has to record the finished download,
        // because retirement later works from completed receipts.
        EXPECT_TRUE(completed);
        return outcome;
    }

    TufClientFixture tuf{false};
    HttpsTestServer server;
    TempDir scratch;
    std::string content;
    nlohmann::json reference = some_reference();
};

// The seed of a test's random kills, printed so a failing run can be repeated
// with ZARNU_KILL_SEED.
std::uint32_t kill_seed() {
    // A given seed must be a number: stoul throws on other text, which fails the test instead of
    // running with a seed nobody chose.
    const char* given = std::getenv("ZARNU_KILL_SEED");
    const std::uint32_t seed = given ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device()();
    // Printed before the test uses the seed and flushed at once, so it is known even if the run
    // ends abruptly.
    std::cout << "kill seed " << seed << std::endl;
    ::testing::Test::RecordProperty("kill_seed", std::to_string(seed));
    return seed;
}

TEST(DownloadKills, KilledAtEachPointTheNextRunFinishesFromTheMarker) {
    KilledDownloads downloads;
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::uint64_t length = KilledDownloads::length;
    std::mt19937 generator(kill_seed());
    // Both ends are included, so the kill can fall on the first byte as well as on the last.
    const std::uint64_t random_bytes = std::uniform_int_distribution<std::uint64_t>(1, length)(generator);
    const std::vector<std::string> resumed = {"complete"};
    // The ranges follow from checkpoints made about every 8 MiB. A kill just under 8 MiB finds the
    // marker at 0, and one shortly after finds it between 8388608 and 8404992. At the whole length
    // it is still near 16 MiB, and it reaches the full length only for the hash pass.
    const struct {
        std::string name;
        std::vector<std::string> point;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> marker;  // the range the kill's marker lies in
        std::vector<std::string> phases;  // of the receipts at the end
    } cases[] = {
        // The next run of the target takes the place of a receipt whose
        // download never made a checkpoint, and of the file it reserved.
        {"prepared", {"prepared"}, std::nullopt, resumed},
        {"staging file reserved", {"reserved"}, std::nullopt, resumed},
        {"first byte", {"bytes", "1"}, std::pair{0, 0}, resumed},
        {"just under 8 MiB", {"bytes", std::to_string(8 * mib - 1)}, std::pair{0, 0}, resumed},
        // The transport hands over at most 16 KiB at once, so the chunk that
        // brings this byte comes after the one that made the first checkpoint.
        {"one write past 8 MiB", {"bytes", std::to_string(8 * mib + 16384 + 1)}, std::pair{8 * mib, 8 * mib + 16384},
         resumed},
        {"the whole length", {"bytes", std::to_string(length)}, std::pair{16 * mib, 16 * mib + 32768}, resumed},
        {"random byte " + std::to_string(random_bytes), {"bytes", std::to_string(random_bytes)},
         std::pair{std::uint64_t{0}, random_bytes - 1}, resumed},
        {"in the final hash pass", {"hash-pass"}, std::pair{length, length}, resumed},
        // The verified copy in place retires the marker its publication left.
        {"moved into place", {"renamed"}, std::pair{length, length}, resumed},
        // The copy in place adopts the killed run's receipt.
        {"before the observer sees complete", {"before-complete"}, std::nullopt, {"complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = downloads.kill_and_finish(c.name, c.point);
        // Presence is checked apart from the range: a marker that is missing, or one that should
        // not exist, fails here and would otherwise skip the comparison below.
        EXPECT_EQ(outcome.marker.has_value(), c.marker.has_value());
        if (outcome.marker && c.marker) {
            EXPECT_GE(*outcome.marker, c.marker->first);
            EXPECT_LE(*outcome.marker, c.marker->second);
        }
        // The phases arrive in the order of random nonces, so they are sorted before they are
        // compared with the fixed list.
        std::sort(outcome.phases.begin(), outcome.phases.end());
        EXPECT_EQ(outcome.phases, c.phases);
        // After the second run the folder holds the target alone: partial file, marker and
        // temporaries of both runs are gone.
        EXPECT_EQ(folder_names(outcome.root / "downloads" / "launcher"), std::vector<std::string>{"build-7.tar.zst"});
    }
}

TEST(DownloadKills, KilledFromOutsideAtRandomTimesTheNextRunFinishes) {
    KilledDownloads downloads;
    std::mt19937 generator(kill_seed());
    // The upper end lies beyond the transfer of about one second, so some delays let the first run
    // finish, which kill_and_finish accepts.
    std::uniform_int_distribution<int> delay(0, 1500);
    for (int i = 0; i < 3; ++i) {
        const std::chrono::milliseconds after(delay(generator));
        SCOPED_TRACE("killed after " + std::to_string(after.count()) + " ms");
        // With "none" the helper does not stop itself, so the signal is the only thing that ends
        // it early. The result is not needed, as the checks on marker, ranges and receipts are
        // made inside the call.
        downloads.kill_and_finish("outside-" + std::to_string(i), {"none"}, after);
    }
}

}  // namespace
