/*
 * Seeds the first launcher version into a store that is still being set up, and checks what is on
 * disk after success, refusal and interruption. The fixture builds a payload, its archive and a
 * descriptor that agree with each other; each test then hands them to the seeding or spoils one of
 * them first. The order of work shows in the leftovers: a descriptor refused early leaves the
 * store new, while a failure from extraction onwards leaves the stored descriptor behind, which
 * bars another seeding. The record naming the candidate is written last.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "domain/crypto.hpp"
#include "domain/json.hpp"
#include "launcher_fixture.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::launcher_archive;
using testing::launcher_descriptor;
using testing::launcher_payload;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// One message serves every store that is not new, whether a record, a stored file or an earlier
// failed seeding is the reason.
const std::string no_candidate_message = "Initial launcher seeding requires a new owned profile";

// The installer's view: a store below a staging root that is not an
// installation yet.
class LauncherSeedingTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path staging = dir / "staging";
    // prepare() runs inside this initialiser, so the folder and its marker exist before the store
    // opens them. The members after it are built in order too: the descriptor needs both the
    // payload and the archive bytes.
    LauncherStore store{prepare(staging), true};
    testing::LauncherPayload payload = launcher_payload("first");
    std::string archive_bytes = launcher_archive(payload);
    fs::path archive = dir / "launcher.tar.zst";
    // Kept as text because the digest of these exact bytes becomes the version's identity; parsing
    // and dumping it differently would name another version.
    std::string descriptor = launcher_descriptor("build-1", payload, archive_bytes).dump();

    void SetUp() override { write_text(archive, archive_bytes); }

    // Static because it is called while the fixture's members are still being initialised. Only
    // the last folder is created, so the parent must exist already.
    static fs::path prepare(const fs::path& root) {
        fs::create_directory(root);
        write_text(root / ".zarnu-setup-incomplete", "");
        return root;
    }

    // Directory order is unspecified, so compare the result only where at most one entry is
    // expected, or by its size. A missing folder throws.
    std::vector<std::string> entries(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store.launcher / folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // After a failed seeding: the record still names no candidate, and the
    // store can never be seeded again.
    void expect_no_candidate_and_no_second_seeding() {
        // No record file exists at all; load() on such a store still answers, with a record that
        // has no candidate. The second seeding is then refused because of what the first one left,
        // not because of its input.
        EXPECT_FALSE(fs::exists(store.launcher / "installation.json"));
        EXPECT_FALSE(store.load().candidate);
        EXPECT_ZARNU_ERROR(store.seed_initial(descriptor, archive, {}), "already_installed", no_candidate_message);
    }
};

TEST_F(LauncherSeedingTest, SeedsAVerifiedCandidate) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    // Returning true lets the work go on; a false return cancels it.
    const auto reference = store.seed_initial(descriptor, archive, [&](std::uint64_t done, std::uint64_t total) {
        reports.emplace_back(done, total);
        return true;
    });

    const auto sha = digest(descriptor, "sha256");
    EXPECT_EQ(reference, (nlohmann::json{{"build_id", "build-1"}, {"manifest_sha256", sha}}));

    const auto record = store.load();
    // Generation 1 means that the record was saved exactly once.
    EXPECT_EQ(record.generation, 1u);
    EXPECT_EQ(json_or_null(record.candidate), reference);
    for (const auto& slot : {json_or_null(record.active), json_or_null(record.attempt),
                             json_or_null(record.failed_candidate), json_or_null(record.rollback)})
        EXPECT_TRUE(slot.is_null());
    // Seeding fills the candidate slot only. With no active version the store does not count as
    // installed.
    EXPECT_EQ(store.status().installed(), false);

    // Stored byte for byte, as its file name is the digest of that text.
    EXPECT_EQ(read_text(store.launcher / "manifests" / (sha + ".json")), descriptor);
    EXPECT_EQ(store.manifest(reference).build_id, "build-1");
    const auto version = store.payload(reference);
    for (const auto& [path, file] : payload) {
        SCOPED_TRACE(path);
        EXPECT_EQ(read_text(version / path), file.content);
        const bool executable = (fs::status(version / path).permissions() & fs::perms::owner_exec) != fs::perms::none;
        EXPECT_EQ(executable, file.executable);
    }
    EXPECT_TRUE(fs::exists(store.launcher / "bootstrap.lock"));

    const auto expanded = store.manifest(reference).expanded_length;
    ASSERT_FALSE(reports.empty());
    // The final report has done equal to total, and both are the expanded length from the manifest
    // rather than the size of the compressed archive.
    EXPECT_EQ(reports.back(), std::make_pair(expanded, expanded));

    // Text that can't be parsed still gets the already-installed refusal, so the state of the
    // store is checked before the descriptor is looked at.
    EXPECT_ZARNU_ERROR(store.seed_initial("not even JSON", archive, {}), "already_installed", no_candidate_message);
}

// Every kind of used record is tried first, then stray files without a record, so each reason for
// a refusal stands alone.
TEST_F(LauncherSeedingTest, OnlyABrandNewStoreIsSeeded) {
    const std::string sha(64, 'a');
    const std::string reference = R"({"build_id":"b","manifest_sha256":")" + sha + R"("})";
    const auto record = [&](const std::string& slot_values, int generation) {
        return R"({"format":"zarnu-launcher-store-v1","generation":)" + std::to_string(generation) + "," +
               slot_values + R"(,"schema_version":1})";
    };
    // Writes all five slots and fills the one that is named. slots("active") puts the plain
    // reference there and null in the other four; an attempt also needs a nonce, and a failed
    // candidate is an object even when its reference is null. A name that matches no slot leaves
    // all five null.
    const auto slots = [&](const std::string& changed) {
        std::string text;
        for (const auto* slot : {"active", "attempt", "candidate", "failed_candidate", "rollback"}) {
            if (!text.empty()) text += ",";
            std::string value = "null";
            if (changed == slot) value = reference;
            if (changed == slot && changed == "attempt")
                value = R"({"nonce":")" + std::string(32, '1') + R"(","reference":)" + reference + "}";
            if (changed == slot && changed == "failed_candidate") value = R"({"reference":null})";
            text += std::string("\"") + slot + "\":" + value;
        }
        return text;
    };

    const std::vector<std::pair<const char*, std::string>> used_records = {
        {"saved once", record(slots(""), 1)},
        {"active", record(slots("active"), 1)},
        {"attempt", record(slots("attempt"), 3)},
        {"rollback", record(slots("rollback"), 2)},
        {"failed candidate", record(slots("failed_candidate"), 2)},
    };
    for (const auto& [what, text] : used_records) {
        SCOPED_TRACE(what);
        write_text(store.launcher / "installation.json", text);
        EXPECT_ZARNU_ERROR(store.seed_initial(descriptor, archive, {}), "already_installed", no_candidate_message);
        // The refusal must leave the existing record untouched, down to the byte.
        EXPECT_EQ(read_text(store.launcher / "installation.json"), text);
    }
    // Without this the last record would go on causing the refusal and hide whether a stray file
    // is enough.
    fs::remove(store.launcher / "installation.json");

    for (const auto* folder : {"manifests", "versions"}) {
        SCOPED_TRACE(folder);
        write_text(store.launcher / folder / "stray", "");
        EXPECT_ZARNU_ERROR(store.seed_initial(descriptor, archive, {}), "already_installed", no_candidate_message);
        // Removed before the next round so that each folder is tested with the other one empty.
        fs::remove(store.launcher / folder / "stray");
    }
    EXPECT_TRUE(entries("manifests").empty());
    EXPECT_FALSE(fs::exists(store.launcher / "installation.json"));
}

// The cases run on one store without a reset. That works only because each refusal comes before
// the first write, which the successful seeding at the end confirms.
TEST_F(LauncherSeedingTest, RefusedDescriptorsWriteNothing) {
    const auto linux_descriptor = launcher_descriptor("build-1", payload, archive_bytes, "linux-x86_64").dump();
    EXPECT_ZARNU_ERROR(store.seed_initial(linux_descriptor, archive, {}), "launcher_incompatible",
                       "Initial launcher targets another native platform");
    EXPECT_ZARNU_CODE(store.seed_initial("{\"schema_version\":1", archive, {}), "invalid_json");
    // Trailing spaces are valid JSON, so the length alone is what gets this text refused.
    EXPECT_ZARNU_ERROR(store.seed_initial(descriptor + std::string(524288, ' '), archive, {}), "size_limit",
                       "JSON exceeds its size limit");
    auto other_kind = nlohmann::json::parse(descriptor);
    other_kind["kind"] = "zarnu-bootstrap-release";
    EXPECT_ZARNU_CODE(store.seed_initial(other_kind.dump(), archive, {}), "unsupported_schema");

    EXPECT_TRUE(entries("manifests").empty());
    EXPECT_TRUE(entries("versions").empty());
    EXPECT_FALSE(fs::exists(store.launcher / "installation.json"));

    // Nothing was written, so the store is still new.
    EXPECT_EQ(store.seed_initial(descriptor, archive, {})["build_id"], "build-1");
}

TEST_F(LauncherSeedingTest, CancelledExtractionKeepsTheDescriptorAndNamesNoCandidate) {
    // The callback agrees while nothing is done and cancels at the first report of real progress,
    // which is after the descriptor was stored.
    EXPECT_ZARNU_CODE(store.seed_initial(descriptor, archive, [](std::uint64_t done, std::uint64_t) { return done == 0; }),
                      "cancelled");
    EXPECT_EQ(entries("manifests"), std::vector<std::string>{digest(descriptor, "sha256") + ".json"});
    expect_no_candidate_and_no_second_seeding();
}

TEST_F(LauncherSeedingTest, ArchiveThatIsNotTheDescriptorsNamesNoCandidate) {
    // The replacement is a well-formed archive of another payload, so it fails by comparison with
    // the descriptor and not by being unreadable.
    write_text(archive, launcher_archive(launcher_payload("second")));
    EXPECT_ZARNU_CODE(store.seed_initial(descriptor, archive, {}), "content_mismatch");
    EXPECT_EQ(entries("manifests").size(), 1u);
    expect_no_candidate_and_no_second_seeding();
}

TEST_F(LauncherSeedingTest, TreeChangedAfterExtractionIsCaughtByTheLastVerification) {
    // Extraction reports its writing and its own verification; the seeding's
    // last verification starts the third run of progress from the beginning.
    const auto notes = store.launcher / "versions" / digest(descriptor, "sha256") / "share" / "notes.txt";
    std::uint64_t last = 0;
    int runs = 1;
    const auto tamper = [&](std::uint64_t done, std::uint64_t) {
        // A drop in the count marks a new run. With reports 5, 10, 5, 10, 5 the first drop makes
        // runs 2 and the second makes it 3, which is when the file is changed. The && keeps ++runs
        // from counting ordinary progress, and the == keeps the write to a single time.
        if (done < last && ++runs == 3) write_text(notes, "changed after extraction\n");
        last = done;
        return true;
    };
    EXPECT_ZARNU_CODE(store.seed_initial(descriptor, archive, tamper), "content_mismatch");
    // Confirms that the change was made in the third run; if extraction reported fewer runs, the
    // file would never have been touched.
    EXPECT_EQ(runs, 3);
    expect_no_candidate_and_no_second_seeding();
}

}  // namespace
}  // namespace zarnu
