// The store's side of a candidate start, driven by hand: the attempt's life in
// the record, its files and leases. Real launchers are in candidate_protocol_test.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/store_candidate_start.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/crypto.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "launcher_fixture.hpp"
#include "lock_holders.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/files.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::LockHolder;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A store seeded with a small version as its candidate.
class CandidateStartTest : public ::testing::Test {
protected:
    // The order of these members matters: data is built from dir, the archive from the payload,
    // and the descriptor from both. The store comes last and is therefore destroyed first, while
    // the temporary folder still exists.
    TempDir dir;
    fs::path data = dir / "data";
    testing::LauncherPayload payload = testing::launcher_payload("one");
    std::string archive = testing::launcher_archive(payload);
    // The descriptor is kept as text because its exact bytes count: a later test adds one space to
    // the stored copy and the version is no longer recognised.
    std::string descriptor = testing::launcher_descriptor("build-1", payload, archive).dump();
    // Identifies the seeded version by JSON value; the tests compare it with the record's
    // candidate, attempt, active and failed entries to see where the version has moved.
    nlohmann::json reference;
    std::unique_ptr<LauncherStore> store;

    void SetUp() override {
        fs::create_directory(data);
        write_text(dir / "one.tar.zst", archive);
        store = std::make_unique<LauncherStore>(data);
        // Seeding leaves the record at generation 1 with this version as its candidate, which is
        // where the tests begin.
        reference = store->seed_initial(descriptor, dir / "one.tar.zst", {});
    }

    fs::path record_path() const { return store->launcher / "installation.json"; }
    // The raw text lets a test show that a refused call wrote nothing, since even a save with
    // equal content would be seen if it raised the generation.
    std::string record_text() const { return read_text(record_path()); }

    // Writes what a launcher of this attempt writes: its acknowledgement and health record.
    nlohmann::json write_launcher_files(const nlohmann::json& attempt, std::uint64_t pid, const std::string& interface) {
        const auto manifest = store->manifest(attempt["reference"]);
        // Only the acknowledgement goes to disk here. The health record is returned, so a test can
        // pass it to the store directly, alter it first or write it itself.
        atomic_create(store->startup_ack_path(attempt), lease_document(manifest, attempt, pid, interface).dump());
        // The last argument says whether the console channel is reported, which a "cli" launcher
        // must do to be confirmed.
        return manifest.startup_health(attempt, pid, interface, interface == "cli");
    }
};

TEST_F(CandidateStartTest, BeginMovesTheCandidateIntoANewAttemptOnce) {
    // The version leaves the candidate place and enters the attempt in one save, as the generation
    // going from 1 to 2 shows; no record in between names it twice or not at all.
    const auto attempt = store->begin_candidate();
    const std::string nonce = attempt.at("nonce");
    EXPECT_TRUE(is_lower_hex(nonce, 32)) << nonce;
    EXPECT_EQ(attempt.at("reference"), reference);
    auto record = store->load();
    EXPECT_EQ(json_or_null(record.attempt), attempt);
    EXPECT_FALSE(record.candidate);
    EXPECT_EQ(record.generation, 2u);

    // An attempt already recorded is refused even beside a candidate, and nothing is written.
    const auto before = record_text();
    // The record holds one attempt at a time. Starting over it would lose the nonce that leads to
    // the first launcher's lease and documents.
    EXPECT_ZARNU_ERROR(store->begin_candidate(), "busy", "Another launcher startup needs recovery");
    EXPECT_EQ(record_text(), before);

    // A second attempt of the same version, after a rejection and a new offer, has its own nonce.
    store->reject_candidate(attempt, "startup_failed");
    record = store->load();
    // The rejection took the version out of the record, so it is put back by hand, as a new offer
    // would do.
    record.candidate = LauncherVersionReference::from_json(reference);
    store->save(record);
    const auto again = store->begin_candidate();
    // The lease, the acknowledgement and the health record are named after the nonce. A fresh one
    // keeps the documents of the first attempt from being taken for those of the second.
    EXPECT_NE(again.at("nonce"), attempt.at("nonce"));
    EXPECT_TRUE(is_lower_hex(again.at("nonce").get<std::string>(), 32));
    EXPECT_EQ(again.at("reference"), reference);
}

TEST_F(CandidateStartTest, BeginWithoutCandidateWritesNothing) {
    // Starting uses up the candidate and rejecting clears the attempt, so neither is left when the
    // next call is made.
    store->reject_candidate(store->begin_candidate(), "startup_failed");
    const auto before = record_text();
    // Having nothing to start is an ordinary answer, given as null and not as an error.
    EXPECT_TRUE(store->begin_candidate().is_null());
    EXPECT_EQ(record_text(), before) << "the generation stays";
}

// Whatever ends an attempt without a confirmation leaves a marker beside the
// releases, also when the record can no longer be read; the version's
// confirmation removes it.
TEST_F(CandidateStartTest, AFailedVersionIsMarkedBesideTheReleasesUntilItIsConfirmed) {
    // The marker is found by the manifest digest, so it can be looked up for a version without
    // reading the record.
    const fs::path marker = store->failure_marker(reference.at("manifest_sha256").get<std::string>());
    const auto attempt = store->begin_candidate();
    // The whole text is compared. JSON objects keep their keys sorted, so the order in which they
    // are written here does not matter.
    const auto marked = [&](const std::string& problem) {
        return read_text(marker) ==
               nlohmann::json{{"nonce", attempt["nonce"]}, {"problem", problem}, {"reference", reference}}.dump();
    };
    const std::string kept = record_text();
    write_text(record_path(), "{\"attempt\": ");
    // The call fails on the torn record, yet the marker is there afterwards. It must have been
    // written before the record was read, or the decision would be lost together with the record.
    EXPECT_ZARNU_CODE(store->reject_candidate(attempt, "startup_failed"), "invalid_json");
    EXPECT_TRUE(marked("startup_failed"));

    write_text(record_path(), kept);
    // The marker of the rejection is removed so that the one found after the recovery can only
    // have come from the recovery.
    fs::remove(marker);
    store->recover_attempt();
    EXPECT_TRUE(marked("startup_interrupted"));

    auto record = store->load();
    record.candidate = LauncherVersionReference::from_json(reference);
    store->save(record);
    const auto again = store->begin_candidate();
    const auto health = write_launcher_files(again, 4242, "gui");
    // The same version that failed before is now confirmed, which is what takes its marker away; a
    // marker left behind would go on naming a working version as failed.
    store->confirm_candidate(again, health, 4242, "gui");
    // The status is taken without following links, so even a dangling link at this path would
    // count as a marker still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    EXPECT_EQ(json_or_null(store->load().active), reference);
}

TEST_F(CandidateStartTest, RecoveryWithoutAttemptTakesNoLock) {
    // Lock files stay behind once they are made, so the empty folder shows that no lease was
    // touched, and the unchanged generation that nothing was saved.
    store->recover_attempt();
    EXPECT_TRUE(fs::is_empty(store->launcher / "leases" / "attempts"));
    EXPECT_EQ(store->load().generation, 1u);
}

TEST_F(CandidateStartTest, RecoveryWaitsForTheAttemptsLauncherThenRecordsTheInterruption) {
    const auto attempt = store->begin_candidate();
    const auto lease = store->startup_lease_path(attempt);
    {
        // The holder plays the running launcher, which keeps a shared lock on the lease of its
        // attempt. An empty outcome means that the lock was obtained; without it the refusal below
        // would prove nothing.
        LockHolder launcher(testing::take_file_lock(lease, LockMode::shared));
        ASSERT_EQ(launcher.outcome(), "");
        const auto before = record_text();
        try {
            // The lease and not the record tells whether the launcher still lives. While it is
            // held, the attempt must stay recorded, or a second launcher could be started beside
            // the first.
            store->recover_attempt();
            ADD_FAILURE() << "recovered while the launcher runs";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "launcher_running");
            // Nothing of the launcher's names its process yet.
            EXPECT_EQ(std::string(error.what()),
                      "The unfinished launcher is still using its startup attempt; close it before restarting: Zarnu "
                      "starts again once that launcher has closed");
            EXPECT_EQ(error.next_steps, std::vector<std::string>{"self status"});
        }
        EXPECT_EQ(record_text(), before);
    }

    // The holder went away at the end of the block, so the same call now finds the lease free and
    // settles the attempt.
    store->recover_attempt();
    const auto record = store->load();
    EXPECT_EQ(json_or_null(record.failed_candidate),
              (nlohmann::json{{"problem", "startup_interrupted"}, {"reference", reference}}));
    EXPECT_FALSE(record.attempt);
    EXPECT_FALSE(record.candidate) << "an interrupted version is not offered again by itself";
    EXPECT_TRUE(fs::is_regular_file(lease)) << "lock files stay";
    // The probe was let go: the lease is free for anyone now.
    EXPECT_NO_THROW(FileLock(lease, false, LockMode::exclusive));
}

// An attempt nobody holds whose launcher had reported its health and
// acknowledged its leases lost only its bootstrap: its release is given back
// once and judged afresh; a second such loss, or an attempt that came less
// far, is recorded as interrupted.
TEST_F(CandidateStartTest, AnInterruptedStartThatReportedItsHealthIsGivenBackOnce) {
    // Two markers are involved: the interruption marker remembers a loss that was forgiven, and
    // the failure marker a version that was decided against.
    const std::string sha = reference.at("manifest_sha256");
    const fs::path failure = store->failure_marker(sha);
    const fs::path interruption = store->interruption_marker(sha);
    const auto interrupted = nlohmann::json{{"problem", "startup_interrupted"}, {"reference", reference}};
    struct Case {
        const char* what;
        std::string interface;
        bool acknowledged;
        bool health;
        std::uint64_t health_pid;  // the health record's, the acknowledgement names 4242
        bool console;              // a "cli" health record with the console channel
        bool given_back;
    };
    // Just the first two rows are given back. In the others a document is missing, the two
    // documents name different processes, or a "cli" report lacks the console channel, so they do
    // not show one launcher that started properly.
    for (const auto& c : {Case{"cli, both documents", "cli", true, true, 4242, true, true},
                          Case{"gui, both documents", "gui", true, true, 4242, false, true},
                          Case{"nothing written", "gui", false, false, 4242, false, false},
                          Case{"acknowledged, never reported", "gui", true, false, 4242, false, false},
                          Case{"reported, never acknowledged", "gui", false, true, 4242, false, false},
                          Case{"documents of two processes", "gui", true, true, 4343, false, false},
                          Case{"cli report without the console channel", "cli", true, true, 4242, false, false}}) {
        SCOPED_TRACE(c.what);
        auto record = store->load();
        // Each row starts again from a candidate without a failure on record. The interruption
        // marker needs no clearing, because the last check of a row expects it to be gone.
        record.candidate = LauncherVersionReference::from_json(reference);
        record.failed_candidate.reset();
        store->save(record);
        fs::remove(failure);
        const auto attempt = store->begin_candidate();
        const auto manifest = store->manifest(reference);
        // The acknowledgement names process 4242 in every row, so the row with 4343 in its health
        // record is the one whose documents disagree.
        if (c.acknowledged)
            atomic_create(store->startup_ack_path(attempt),
                          lease_document(manifest, attempt, 4242, c.interface).dump());
        if (c.health)
            atomic_create(store->health_path(attempt),
                          manifest.startup_health(attempt, c.health_pid, c.interface, c.console).dump());

        // No holder has the lease here, so recovery goes straight on to judge the documents on
        // disk.
        store->recover_attempt();
        record = store->load();
        EXPECT_FALSE(record.attempt);
        // A given-back version is a candidate again and carries no failure in the record or beside
        // the releases. The one trace of the loss is the interruption marker, which holds the
        // nonce and the reference but no problem.
        if (c.given_back) {
            EXPECT_EQ(json_or_null(record.candidate), reference);
            EXPECT_FALSE(record.failed_candidate);
            EXPECT_FALSE(fs::exists(failure));
            EXPECT_EQ(read_text(interruption),
                      (nlohmann::json{{"nonce", attempt["nonce"]}, {"reference", reference}}).dump());

            // Lost a second time, it is held against the release.
            const auto again = store->begin_candidate();
            atomic_create(store->startup_ack_path(again), lease_document(manifest, again, 4242, c.interface).dump());
            atomic_create(store->health_path(again),
                          manifest.startup_health(again, 4242, c.interface, c.console).dump());
            store->recover_attempt();
            record = store->load();
        }
        EXPECT_FALSE(record.attempt);
        EXPECT_FALSE(record.candidate);
        EXPECT_EQ(json_or_null(record.failed_candidate), interrupted);
        auto marker = parse_json(read_text(failure), 4096);
        // The nonce is dropped before comparing, since it belongs to the second attempt in the
        // rows that were given back and to the first in the others.
        marker.erase("nonce");
        EXPECT_EQ(marker, interrupted);
        EXPECT_FALSE(fs::exists(interruption)) << "the failure is what remembers it now";
    }
}

// The bootstrap's own give-back, of a launcher the user ended after its
// report, judges the documents as a confirmation does and counts toward the
// same once; a confirmation forgets it.
TEST_F(CandidateStartTest, AGivenBackReleaseIsJudgedAfreshAndForgottenOnceConfirmed) {
    const std::string sha = reference.at("manifest_sha256");
    const auto attempt = store->begin_candidate();
    const auto health = write_launcher_files(attempt, 4242, "gui");
    const auto before = record_text();
    // Process 4343 is not the one in the health record and 0 is no valid process at all. Both are
    // refused before anything is written, so the attempt can still be given back afterwards.
    EXPECT_ZARNU_ERROR(store->interrupt_candidate(attempt, health, 4343, "gui"), "launcher_health",
                       "Launcher health does not match its build, process, mode, interrupt contract and attempt");
    EXPECT_ZARNU_ERROR(store->interrupt_candidate(attempt, health, 0, "gui"), "launcher_health",
                       "Startup PID is invalid");
    EXPECT_EQ(record_text(), before);

    // A true result tells the caller that the version was given back; the record then offers it as
    // the candidate again.
    EXPECT_TRUE(store->interrupt_candidate(attempt, health, 4242, "gui"));
    EXPECT_EQ(json_or_null(store->load().candidate), reference);
    // The first call already ended the attempt, so repeating it finds nothing that this nonce owns
    // and cannot give the version back twice.
    EXPECT_ZARNU_ERROR(store->interrupt_candidate(attempt, health, 4242, "gui"), "launcher_state",
                       "Launcher startup ownership changed");

    const auto again = store->begin_candidate();
    const auto confirmed_health = write_launcher_files(again, 4242, "gui");
    store->confirm_candidate(again, confirmed_health, 4242, "gui");
    // With the marker gone, the earlier loss no longer counts against this version.
    EXPECT_FALSE(fs::exists(store->interruption_marker(sha)));

    // A later release of the same version (staged again after a rollback) gets its own once.
    auto record = store->load();
    // The version is taken out of the active place and offered again by hand, which sets up a new
    // start of a release that had been confirmed before.
    record.active.reset();
    record.candidate = LauncherVersionReference::from_json(reference);
    store->save(record);
    const auto later = store->begin_candidate();
    // The acknowledgement is on disk before the call begins, because writing it is part of
    // building the arguments. The true result depends on the confirmation having removed the
    // marker; otherwise this would be the second loss.
    EXPECT_TRUE(store->interrupt_candidate(later, write_launcher_files(later, 4242, "gui"), 4242, "gui"));
}

TEST_F(CandidateStartTest, RejectionChecksItsProblemCodeBeforeReadingTheRecord) {
    const auto attempt = store->begin_candidate();
    const auto good_record = record_text();
    // A record that cannot be read shows that the code was refused first.
    write_text(record_path(), "{");
    // The refused codes are an empty one, one of 81 characters, and ones with a capital letter, a
    // space, a dot or a character outside ASCII.
    for (const std::string& problem : {std::string(), std::string(81, 'a'), std::string("Startup_failed"),
                                       std::string("startup failed"), std::string("startup.failed"),
                                       std::string("\xc3\xa9")}) {
        SCOPED_TRACE(problem);
        EXPECT_ZARNU_ERROR(store->reject_candidate(attempt, problem), "launcher_state",
                           "Launcher startup problem code is invalid");
    }
    // A valid code gets as far as the torn record and fails there. The contrast with the loop
    // shows that the code is checked first.
    EXPECT_ZARNU_CODE(store->reject_candidate(attempt, "startup_failed"), "invalid_json");

    write_text(record_path(), good_record);
    // These are 78 + 2 = 80 characters, the longest code accepted, and they include the underscore
    // and the hyphen, which are allowed beside letters.
    const std::string longest = std::string(78, 'z') + "_-";
    store->reject_candidate(attempt, longest);
    const auto record = store->load();
    EXPECT_EQ(json_or_null(record.failed_candidate), (nlohmann::json{{"problem", longest}, {"reference", reference}}));
    EXPECT_FALSE(record.attempt);
    // The only version was rejected and none was ever confirmed, so the record now names nothing
    // to start or to return to.
    EXPECT_FALSE(record.active);
    EXPECT_FALSE(record.rollback);
    EXPECT_FALSE(record.candidate);
}

TEST_F(CandidateStartTest, ConfirmationRefusalsLeaveTheRecordAsItWas) {
    const auto attempt = store->begin_candidate();
    const std::uint64_t pid = 4242;
    const auto health = write_launcher_files(attempt, pid, "cli");
    auto off_by_one = attempt;
    std::string nonce = attempt["nonce"];
    // Changing the last digit to another hex digit keeps the nonce well formed, so the refusal is
    // about who owns the attempt and not about the form of the nonce.
    nonce[31] = nonce[31] == '0' ? '1' : '0';
    off_by_one["nonce"] = nonce;
    auto without_console = health;
    without_console.erase("console_interrupt_abi");
    // This health record fits a "gui" start even with the console flag set. It passes the health
    // check and is stopped only by the acknowledgement on disk, which was written for "cli".
    const auto gui_health = store->manifest(reference).startup_health(attempt, pid, "gui", true);
    const auto ownership = "Launcher startup ownership changed";
    const auto mismatch = "Launcher health does not match its build, process, mode, interrupt contract and attempt";

    struct Case {
        const char* what;
        nlohmann::json attempt;
        nlohmann::json health;
        std::uint64_t pid;
        std::string interface;
        std::string code;
        std::string message;
    };
    // The rows follow the order of the checks: ownership of the attempt, then the health record,
    // then the acknowledgement. A row for a later check passes the ones before it.
    const std::vector<Case> cases = {
        {"nonce one character off", off_by_one, health, pid, "cli", "launcher_state", ownership},
        {"null attempt", nullptr, health, pid, "cli", "launcher_state", ownership},
        {"another pid than the record's", attempt, health, pid + 1, "cli", "launcher_health", mismatch},
        {"cli record without the console channel", attempt, without_console, pid, "cli", "launcher_health", mismatch},
        {"gui start carrying the channel", attempt, health, pid, "gui", "launcher_health", mismatch},
        {"gui record with a cli acknowledgement", attempt, gui_health, pid, "gui", "launcher_lease",
         "Launcher lease acknowledgement does not match its build, process, mode and attempt"},
    };
    const auto before = record_text();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_ZARNU_ERROR(store->confirm_candidate(row.attempt, row.health, row.pid, row.interface), row.code,
                           row.message);
        EXPECT_EQ(record_text(), before);
    }
    // Rejecting asks for ownership as well, so a stale caller can no more end another attempt than
    // confirm it.
    EXPECT_ZARNU_ERROR(store->reject_candidate(off_by_one, "startup_failed"), "launcher_state", ownership);
    EXPECT_EQ(record_text(), before);

    // Checks on the arguments come before the record is read.
    write_text(record_path(), "{");
    // With the record torn, any read of it would give invalid_json; the argument errors show that
    // these checks come first. The interface name is matched exactly, so "GUI" is not accepted for
    // "gui".
    EXPECT_ZARNU_ERROR(store->confirm_candidate(attempt, health, 0, "cli"), "launcher_health", "Startup PID is invalid");
    EXPECT_ZARNU_ERROR(store->confirm_candidate(attempt, health, pid, "GUI"), "launcher_interface",
                       "Choose the CLI or GUI launcher interface");
    write_text(record_path(), before);

    // After all those refusals the proper arguments still succeed, so none of them used up the
    // attempt.
    store->confirm_candidate(attempt, health, pid, "cli");
    EXPECT_EQ(json_or_null(store->load().active), reference);
    // Once confirmed, no attempt is recorded to confirm or reject.
    EXPECT_ZARNU_ERROR(store->confirm_candidate(attempt, health, pid, "cli"), "launcher_state", ownership);
    EXPECT_ZARNU_ERROR(store->reject_candidate(attempt, "startup_failed"), "launcher_state", ownership);
}

TEST_F(CandidateStartTest, ConfirmationNeedsTheExactAcknowledgement) {
    const auto attempt = store->begin_candidate();
    const std::uint64_t pid = 4242;
    const auto manifest = store->manifest(reference);
    // The health record is right in each row, so whatever is refused here is refused because of
    // the acknowledgement.
    const auto health = manifest.startup_health(attempt, pid, "gui", false);
    const auto acknowledgement = store->startup_ack_path(attempt);
    const auto expected = lease_document(manifest, attempt, pid, "gui");
    const auto mismatch = "Launcher lease acknowledgement does not match its build, process, mode and attempt";

    // The expected document is copied on each call, so a row differs by the one key it sets. A key
    // that is already there is replaced and an unknown one is added; both must be refused.
    auto with = [&](const char* key, nlohmann::json value) {
        auto document = expected;
        document[key] = std::move(value);
        return document.dump();
    };
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no acknowledgement at all
        std::string code;
        std::string message;
    };
    // The row over 4096 bytes reaches the size limit before its content is judged, and the torn
    // row stops at parsing. Its empty message means that only the code is compared.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "launcher_lease", "Launcher startup did not acknowledge native content ownership"},
        {"another process", with("pid", pid + 1), "launcher_lease", mismatch},
        {"state ready", with("state", "ready"), "launcher_lease", mismatch},
        {"carrying health_abi", with("health_abi", 1), "launcher_lease", mismatch},
        {"another lease contract", with("runtime_lease_abi", 1), "launcher_lease", mismatch},
        {"over 4096 bytes", with("zz", std::string(4096, 'x')), "size_limit", "File exceeds read limit"},
        {"torn", expected.dump().substr(0, 40), "invalid_json", ""},
    };
    const auto before = record_text();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // The file of the previous row is cleared first, so the row without text really has none.
        // Removing a file that is not there is no error, which the first row relies on.
        fs::remove(acknowledgement);
        if (row.text) write_text(acknowledgement, *row.text);
        try {
            store->confirm_candidate(attempt, health, pid, "gui");
            ADD_FAILURE() << "confirmed";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, row.code) << error.what();
            if (!row.message.empty()) {
                EXPECT_EQ(std::string(error.what()), row.message);
            }
        }
        EXPECT_EQ(record_text(), before);
    }

    // A link in its place is never followed, whether or not it leads anywhere.
    fs::remove(acknowledgement);
    write_text(dir / "elsewhere.json", expected.dump());
    // The link leads to a document that would be accepted in place, so the refusal can only be due
    // to the link.
    fs::create_symlink(dir / "elsewhere.json", acknowledgement);
    EXPECT_ZARNU_ERROR(store->confirm_candidate(attempt, health, pid, "gui"), "unsafe_path",
                       "Managed path contains a symbolic link");
    // With its target gone the link dangles, and the code stays unsafe_path; it is not reported as
    // a missing acknowledgement.
    fs::remove(dir / "elsewhere.json");
    EXPECT_ZARNU_CODE(store->confirm_candidate(attempt, health, pid, "gui"), "unsafe_path");
    EXPECT_EQ(record_text(), before);

    // Removing the path takes away the link itself, so the next write makes an ordinary file and
    // does not write through to a target.
    fs::remove(acknowledgement);
    write_text(acknowledgement, expected.dump());
    store->confirm_candidate(attempt, health, pid, "gui");
    const auto record = store->load();
    EXPECT_EQ(json_or_null(record.active), reference);
    EXPECT_FALSE(record.rollback) << "a first confirmation has nothing to roll back to";
}

TEST_F(CandidateStartTest, AttemptPathsNeedAValidNonce) {
    const auto attempt = store->begin_candidate();
    const std::string nonce = attempt["nonce"];
    // The lock and the acknowledgement share a folder and a name and differ in their suffix; the
    // health record has a folder of its own.
    EXPECT_EQ(store->startup_lease_path(attempt), store->launcher / "leases" / "attempts" / (nonce + ".lock"));
    EXPECT_EQ(store->startup_ack_path(attempt), store->launcher / "leases" / "attempts" / (nonce + ".json"));
    EXPECT_EQ(store->health_path(attempt), store->launcher / "health" / (nonce + ".json"));

    // The nonce becomes part of a file name, so its form is checked before a path is built. The
    // last value has the right length, 3 + 29 = 32 characters, but would step out of the folder if
    // it were used.
    for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "A",
                                   std::string("../") + std::string(29, 'a')}) {
        SCOPED_TRACE(bad);
        auto broken = attempt;
        broken["nonce"] = bad;
        const auto message = "Launcher startup identity is invalid";
        EXPECT_ZARNU_ERROR(store->startup_lease_path(broken), "launcher_state", message);
        EXPECT_ZARNU_ERROR(store->startup_ack_path(broken), "launcher_state", message);
        EXPECT_ZARNU_ERROR(store->health_path(broken), "launcher_state", message);
        EXPECT_ZARNU_ERROR(store->health_environment(broken, "cli"), "launcher_state", message);
    }
    // A missing nonce or one that is not a string fails in the JSON library with its own error
    // types; the store's error is for strings of the wrong form.
    EXPECT_THROW(store->health_path(nlohmann::json{{"reference", reference}}), nlohmann::json::out_of_range);
    EXPECT_THROW(store->health_path(nlohmann::json{{"nonce", 7}}), nlohmann::json::type_error);
}

TEST_F(CandidateStartTest, HealthEnvironmentNamesTheCanonicalDataFolder) {
    // The second store reaches the same folder through a link, so its own path differs from the
    // canonical one that the environment must name.
    fs::create_directory_symlink(data, dir / "linked");
    const LauncherStore through_link(dir / "linked");
    // The attempt is begun by the other store; the environment is built from the attempt that is
    // passed in, so either store can do it.
    const auto attempt = store->begin_candidate();
    EXPECT_ZARNU_ERROR(through_link.health_environment(attempt, "GUI"), "launcher_interface",
                       "Choose the CLI or GUI launcher interface");
    const std::map<std::string, std::string> expected = {
        {"ZARNU_LAUNCHER_BUILD", "build-1"},
        {"ZARNU_LAUNCHER_DATA_ROOT", fs::canonical(data).string()},
        {"ZARNU_LAUNCHER_HEALTH_NONCE", attempt["nonce"]},
        {"ZARNU_LAUNCHER_INTERFACE", "cli"},
        {"ZARNU_LAUNCHER_MANIFEST", reference["manifest_sha256"]},
    };
    EXPECT_EQ(through_link.health_environment(attempt, "cli"), expected);
    // A relative folder would mean another place to a process started from a different directory,
    // so the environment must carry the full path here as well.
    const fs::path relative = fs::relative(data, fs::current_path());
    EXPECT_EQ(LauncherStore(relative).health_environment(attempt, "cli").at("ZARNU_LAUNCHER_DATA_ROOT"),
              fs::canonical(data).string());
}

TEST_F(CandidateStartTest, VersionGuard) {
    const auto sha = reference["manifest_sha256"].get<std::string>();
    const auto lock_file = store->launcher / "leases" / "versions" / (sha + ".lock");
    for (const auto mode : {LockMode::shared, LockMode::exclusive}) {
        // Without a version there is no lock file to name, so both modes are refused before any
        // lock is tried.
        EXPECT_ZARNU_ERROR(store->version_guard(nullptr, mode), "launcher_missing", "No launcher version was selected");
    }

    {
        // This block must end before the next one starts, since the shared lock held here would
        // also make the exclusive guard there fail.
        LockHolder running(testing::take_file_lock(lock_file, LockMode::shared));
        ASSERT_EQ(running.outcome(), "");
        EXPECT_NE(store->version_guard(reference, LockMode::shared), nullptr) << "shared holders coexist";
        // Exclusive use has to wait for a version that is running, and the attempt fails at once
        // as busy and does not block.
        EXPECT_ZARNU_ERROR(store->version_guard(reference, LockMode::exclusive), "busy",
                           "Another Zarnu operation is using this state");
    }
    {
        const auto held = store->version_guard(reference, LockMode::exclusive);
        // The guard is tied to the lock file named after the version's digest, which is the file
        // the holders in this test lock.
        EXPECT_TRUE(held->matches_path(lock_file));
        // The exclusion works the other way round too: while the guard is held, a launcher that
        // wants its shared lock is turned away.
        LockHolder other(testing::take_file_lock(lock_file, LockMode::shared));
        EXPECT_EQ(other.outcome(), "busy");
    }
}

TEST_F(CandidateStartTest, ExclusiveVersionGuardPreservesAVersionItCannotRead) {
    const auto sha = reference["manifest_sha256"].get<std::string>();
    const auto stored = store->launcher / "manifests" / (sha + ".json");
    const auto lock_file = store->launcher / "leases" / "versions" / (sha + ".lock");
    const auto message = "This launcher version has an unknown contract; preserve its content";

    // One added space leaves valid JSON with the same values, so the refusal shows that the exact
    // bytes of the stored manifest matter.
    write_text(stored, descriptor + " ");
    EXPECT_ZARNU_ERROR(store->version_guard(reference, LockMode::exclusive), "launcher_recovery_uncertain", message);
    fs::remove(stored);
    // A manifest that is missing is treated like one that was changed: the store cannot tell what
    // the version contains, so nobody gets exclusive use of it.
    EXPECT_ZARNU_ERROR(store->version_guard(reference, LockMode::exclusive), "launcher_recovery_uncertain", message);
    // The refusal comes before the lock file is made, so a version that cannot be read is left
    // without new files.
    EXPECT_FALSE(fs::exists(lock_file));
    // A shared lease reads nothing: a running launcher keeps its version even so.
    EXPECT_NE(store->version_guard(reference, LockMode::shared), nullptr);
    EXPECT_TRUE(fs::exists(lock_file));
}

class CandidateStartCrashes : public CandidateStartTest {
protected:
    // The copy lies beside the data folder and not in it, so clearing the data folder does not
    // remove it.
    fs::path prepared = dir / "prepared";

    // The seeded store with its candidate start under way, laid out once
    // and copied in place for every crash point.
    void prepare_once() {
        fs::remove_all(data);
        fs::create_directory(data);
        store = std::make_unique<LauncherStore>(data);
        reference = store->seed_initial(descriptor, dir / "one.tar.zst", {});
        // The attempt is begun before the copy is taken, so every restored folder holds the same
        // nonce and the member below stays valid for it.
        attempt = store->begin_candidate();
        fs::remove_all(prepared);
        fs::copy(data, prepared, fs::copy_options::recursive);
    }

    void restore() {
        // The whole folder is replaced and not just overwritten, since markers left by the
        // previous crash point would change how the next one is judged.
        fs::remove_all(data);
        fs::copy(prepared, data, fs::copy_options::recursive);
    }

    // The launcher's health record and acknowledgement, as a launcher that reported writes them.
    void write_reported() {
        // The argument is evaluated first, so the acknowledgement is written before the health
        // record that the call returns is put on disk.
        atomic_create(store->health_path(attempt), write_launcher_files(attempt, 4242, "gui").dump());
    }

    nlohmann::json attempt;
};

// Killed at any step of deciding against a release, the store never names
// the decision without the marker that outlives the record: the marker is on
// disk before the record lets the attempt go, and with the record lost the
// release is never what the fallback starts. The next start's recovery then
// settles whatever the crash left. A give-back cut short is never turned
// into a failure by that recovery.
TEST_F(CandidateStartCrashes, EveryStepOfADecisionLeavesTheReleaseKnown) {
    struct Case {
        const char* what;
        bool reported;
        bool interrupted_before;  // another attempt's give-back is on record
        // The step under test receives the store as an argument, so one loop can drive both a
        // rejection and a recovery.
        std::function<void(LauncherStore&)> decide;
        std::string problem;  // empty: the release is given back
    };
    // The problem in the last field is the result of a run that is not cut short; what a crash
    // leaves may be settled differently, as worked out further down.
    const std::vector<Case> cases{
        {"rejection", true, false,
         [](LauncherStore& s) { s.reject_candidate(json_or_null(s.load().attempt), "startup_failed"); },
         "startup_failed"},
        {"interruption before any report", false, false, [](LauncherStore& s) { s.recover_attempt(); },
         "startup_interrupted"},
        {"second interruption after a report", true, true, [](LauncherStore& s) { s.recover_attempt(); },
         "startup_interrupted"},
        {"first interruption after a report", true, false, [](LauncherStore& s) { s.recover_attempt(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prepare_once();
        // This runs before each simulated crash, so every crash point starts from the same attempt
        // and the same files.
        const auto prepare = [&] {
            restore();
            if (c.reported) write_reported();
            // The marker carries a random nonce, so it stands for an earlier attempt. With it in
            // place, the loss of a launcher that did report is already the second one.
            if (c.interrupted_before)
                atomic_write(store->interruption_marker(reference.at("manifest_sha256").get<std::string>()),
                             nlohmann::json{{"nonce", random_id()}, {"reference", reference}}.dump());
        };
        const auto after_crash = [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " " + call.files.front());
            // A new store on the same folder sees only what reached the disk, as the next process
            // would after a kill.
            LauncherStore after(data);
            const std::string sha = reference.at("manifest_sha256");
            const fs::path failure = after.failure_marker(sha);
            const fs::path interruption = after.interruption_marker(sha);
            // The failure marker of this very start, if the crash let it be written.
            const auto decided = [&]() -> std::string {
                if (!fs::exists(failure)) return "";
                const auto marker = parse_json(read_text(failure), 4096);
                EXPECT_EQ(marker.at("reference"), reference);
                // A marker counts as this decision only if it carries the nonce of this attempt;
                // one from another attempt reads as no decision.
                return marker.at("nonce") == attempt["nonce"] ? marker.at("problem").get<std::string>() : "";
            };
            // An empty problem means that the version was given back: it is a candidate again, and
            // its interruption marker names this attempt. Otherwise it is recorded as failed, and
            // the marker must hold the same problem as the record.
            const auto expect_decision = [&](const std::string& problem) {
                const auto record = after.load();
                EXPECT_FALSE(record.attempt);
                if (problem.empty()) {
                    EXPECT_EQ(json_or_null(record.candidate), reference)
                        << "the first interruption was held against the release";
                    EXPECT_FALSE(record.failed_candidate);
                    EXPECT_EQ(read_text(interruption),
                              (nlohmann::json{{"nonce", attempt["nonce"]}, {"reference", reference}}).dump());
                    return;
                }
                EXPECT_FALSE(record.candidate);
                EXPECT_EQ(json_or_null(record.failed_candidate),
                          (nlohmann::json{{"problem", problem}, {"reference", reference}}));
                EXPECT_EQ(decided(), problem) << "the record let the attempt go before the marker was written";
            };

            // As the crash left it: still the attempt, or the whole decision.
            if (!after.load().attempt) {
                expect_decision(c.problem);
            } else {
                EXPECT_EQ(json_or_null(after.load().attempt), attempt);
                // The next start's recovery finishes a decision whose marker is
                // written, and otherwise judges the attempt as an interrupted one.
                std::string problem = decided();
                // Take the rejection: cut short after its marker was written, recovery ends with
                // startup_failed. Cut short before, nothing tells of the rejection, and since the
                // launcher had reported and was not interrupted earlier, the version is given
                // back.
                if (problem.empty())
                    problem = c.reported && !c.interrupted_before ? "" : std::string("startup_interrupted");
                after.recover_attempt();
                expect_decision(problem);
            }
            // Without the record, a release marked failed never starts in place of another.
            fs::remove(after.launcher / "installation.json");
            if (!decided().empty()) EXPECT_ZARNU_CODE(after.fallback_active(), "launcher_missing");
        };
        // Crash points at reads are left out, because a read changes nothing on disk and the state
        // would be the same as at the neighbouring call.
        const auto calls = testing::crash_at_every_call(
            prepare, [&] { c.decide(*store); }, after_crash,
            [](const host::RecordedCall& call) { return call.call != host::FileCall::read; });
        // With no recorded calls the check after a crash would never have run, and the test would
        // pass without having tested anything.
        EXPECT_FALSE(calls.empty());
    }
}

}  // namespace
}  // namespace zarnu
