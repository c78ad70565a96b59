// Launcher and helper runtimes attached by real processes started directly,
// without a bootstrap: ordinary starts, refused starts and native helpers.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_runtime.hpp"
#include "app/store/launcher_store.hpp"
#include "candidate_fixture.hpp"
#include "lock_holders.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/processes/child_process.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::CandidateFolder;
using testing::read_report;
using testing::TempDir;

// A launcher program run directly, told to end when the test is done with it.
class DirectRun {
public:
    // The folder handle is set up before the child starts, and the words name the same folder as
    // the child's working directory, so both sides meet in one place. An empty environment map is
    // what an ordinary start passes; pending starts fill it.
    DirectRun(const fs::path& program, const fs::path& data, const testing::CandidateWords& words,
              const std::map<std::string, std::string>& environment = {})
        : folder_(words.folder) {
        std::vector<std::string> arguments = {"--data-dir", data.string()};
        for (const auto& word : words.words()) arguments.push_back(word);
        process_ = std::make_unique<ChildProcess>(ChildOptions{
            .executable = program, .arguments = arguments, .directory = words.folder, .environment = environment});
    }
    // Also runs when a failed ASSERT or an exception leaves a test before end(). A program waiting
    // for its release is told first; one that is still running at the single poll is terminated,
    // so a test does not depend on the child's good behaviour.
    ~DirectRun() {
        folder_.tell("release");
        if (!process_->poll()) process_->terminate(std::chrono::milliseconds(250));
    }

    // The attach report, once the program has dropped its runtime.
    testing::ProcessReport attached() {
        // Waits for the drop and not for the attach, so a lease probed after this call is one that
        // outlived the runtime object. A program that never gets that far ends the test with an
        // exception instead of an empty report.
        if (!folder_.await("dropped")) throw std::runtime_error("the launcher did not come up");
        return read_report(folder_ / "attach.report");
    }
    // The release has to come before the wait, since the program stays up until it is told to end.
    // Returns the exit code; once this is back, the process holds no locks.
    std::int64_t end() {
        folder_.tell("release");
        return process_->wait();
    }

private:
    // Declared before process_ so that it is initialised first and destroyed last.
    CandidateFolder folder_;
    std::unique_ptr<ChildProcess> process_;
};

// Seeds one version, launcher-1, in a fresh data folder for each test and derives the paths from
// the reference that seeding returns. The members initialise in the order written and each uses
// earlier ones, so they can't be reordered freely.
class LauncherRuntimeTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir / "data";
    nlohmann::json reference = testing::seed_candidate(data, testing::candidate_release("launcher-1"));
    // Running the program from its place inside the stored version matters: the image's own path
    // is what ties a start to a store and a version.
    fs::path entry = LauncherStore(data).payload(reference) / "bin" / "zarnu";
    fs::path launcher = data / "launcher";
    // The lock is named after the manifest digest, so each version has a lease of its own.
    fs::path version_lease =
        launcher / "leases" / "versions" / (reference["manifest_sha256"].get<std::string>() + ".lock");
    int runs = 0;

    // Each call takes a new folder, so a marker such as "dropped" left by one run can't satisfy
    // the wait of the next. The counter rises before it is used: the first call gives run-1, a
    // name the first test relies on.
    testing::CandidateWords words(const std::string& interface = "cli") {
        testing::CandidateWords words;
        words.interface = interface;
        words.build = "launcher-1";
        words.folder = dir / ("run-" + std::to_string(++runs));
        return words;
    }

    // The startup variables of a pending start of the seeded version.
    std::map<std::string, std::string> pending(const std::string& interface = "cli") const {
        // These values agree with words() and the seeded reference, so the set attaches as it
        // stands and a test can spoil one variable at a time.
        return {{"ZARNU_LAUNCHER_HEALTH_NONCE", std::string(32, 'a')},
                {"ZARNU_LAUNCHER_MANIFEST", reference["manifest_sha256"]},
                {"ZARNU_LAUNCHER_BUILD", "launcher-1"},
                {"ZARNU_LAUNCHER_INTERFACE", interface},
                {"ZARNU_LAUNCHER_DATA_ROOT", data.string()}};
    }
};

TEST_F(LauncherRuntimeTest, AnOrdinaryStartHoldsOnlyItsOwnVersionLease) {
    const fs::path other = dir / "other";
    // Built only for its effect on disk: the is_empty check on this store's version leases would
    // throw if that folder did not exist.
    LauncherStore{other};
    DirectRun run(entry, other, words());
    const auto report = run.attached();
    EXPECT_EQ(report.value("outcome"), "attached root=" + fs::canonical(data).string())
        << "the store that holds the image, not the data folder it was given";
    EXPECT_EQ(read_report(dir / "run-1" / "health.report").value("outcome"), "not-reported");

    // The runtime is already dropped here, yet the lease is busy: it lasts as long as the process,
    // which is why the probe after end() finds it free.
    EXPECT_EQ(testing::exclusive_lock_probe(version_lease), "busy");
    // Without the startup variables there is no attempt to acknowledge and no health to report, so
    // both folders stay empty.
    EXPECT_TRUE(fs::is_empty(launcher / "leases" / "attempts"));
    EXPECT_TRUE(fs::is_empty(launcher / "health"));
    EXPECT_TRUE(fs::is_empty(other / "launcher" / "leases" / "versions"));
    EXPECT_EQ(run.end(), 0);
    EXPECT_EQ(testing::exclusive_lock_probe(version_lease), "");
}

TEST_F(LauncherRuntimeTest, ImagesOutsideAVersionOrInsideStaging) {
    // Same bytes as the entry point but below staging, so only the location can cause the refusal.
    const fs::path staged = launcher / "staging" / "n" / "bin" / "zarnu";
    fs::create_directories(staged.parent_path());
    fs::copy_file(entry, staged);
    const fs::path loose = testing::helper_program("candidate_launcher");

    struct Case {
        const char* what;
        fs::path program;
        bool pending;
        std::string outcome;
        bool lock_file;  // whether the version's lock file exists afterwards
    };
    // Only the pending start reaches the constructor, which takes the lease
    // before it finds that the image is not the version's entry point.
    const std::vector<Case> cases = {
        {"outside any version", loose, false, "none", false},
        {"staged", staged, false, "launcher_staging", false},
        {"staged with a pending start", staged, true, "launcher_staging", false},
        {"pending start outside its version", loose, true, "launcher_identity", true},
    };
    // The rows share one data folder and their order counts. The last one leaves the version's
    // lock file behind, while the first three expect it to be absent, so a row placed after it
    // would fail its existence check.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        DirectRun run(row.program, data, words(), row.pending ? pending() : std::map<std::string, std::string>{});
        EXPECT_EQ(run.attached().value("outcome"), row.outcome);
        // Probed only where it exists: a probe creates the lock file.
        ASSERT_EQ(fs::exists(version_lease), row.lock_file);
        if (row.lock_file) {
            EXPECT_EQ(testing::exclusive_lock_probe(version_lease), "") << "nothing is held";
        }
        run.end();
    }
}

TEST_F(LauncherRuntimeTest, APendingStartMustMatchWhatTheBootstrapHandedOver) {
    // A recorded attempt for the handed-over nonce, so that only the mismatch refuses.
    testing::edit_record(data, [&](LauncherStoreRecord& record) {
        // The seeded version moves from candidate to attempt under the nonce of 32 a's that
        // pending() hands over, as a start in progress would look.
        record.candidate.reset();
        record.attempt = LauncherStartAttempt::from_json({{"nonce", std::string(32, 'a')}, {"reference", reference}});
    });
    const auto mismatch = "Launcher startup does not match this build, interface or data root";
    struct Case {
        const char* what;
        std::string variable;
        std::string value;
        std::string outcome;
        std::string message;
    };
    // An empty message means that only the outcome is compared.
    const std::vector<Case> cases = {
        {"another build", "ZARNU_LAUNCHER_BUILD", "launcher-2", "launcher_health", mismatch},
        {"another interface", "ZARNU_LAUNCHER_INTERFACE", "gui", "launcher_health", mismatch},
        {"another data folder", "ZARNU_LAUNCHER_DATA_ROOT", dir.path().string(), "launcher_health", mismatch},
        {"malformed nonce", "ZARNU_LAUNCHER_HEALTH_NONCE", "XYZ", "launcher_state",
         "Launcher startup identity is invalid"},
        {"a version the store lacks", "ZARNU_LAUNCHER_MANIFEST", std::string(64, 'b'), "file_read", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        auto environment = pending();
        // Overwrites one of the five variables and leaves the rest matching. The first row, for
        // example, announces launcher-2 while the program's own words still say launcher-1.
        environment[row.variable] = row.value;
        const auto run_words = words();
        DirectRun run(entry, data, run_words, environment);
        const auto report = run.attached();
        EXPECT_EQ(report.value("outcome"), row.outcome);
        if (!row.message.empty()) {
            EXPECT_EQ(report.value("message"), row.message);
        }
        EXPECT_EQ(report.value("pending_after"), "1") << "a refused start keeps its variables";
        EXPECT_EQ(testing::exclusive_lock_probe(version_lease), "");
        // This file, named by the nonce, is the acknowledgement. Its absence after every refused
        // row means that the one found at the end comes from the matching start.
        EXPECT_FALSE(fs::exists(launcher / "leases" / "attempts" / (std::string(32, 'a') + ".json")));
        run.end();
    }

    // Matching variables attach and acknowledge.
    DirectRun run(entry, data, words(), pending());
    // Only the beginning is compared because the outcome goes on with the store's root.
    EXPECT_TRUE(run.attached().value("outcome").starts_with("attached"));
    EXPECT_TRUE(fs::exists(launcher / "leases" / "attempts" / (std::string(32, 'a') + ".json")));
    EXPECT_EQ(testing::exclusive_lock_probe(version_lease), "busy");
}

// Null stands for a start without a runtime, so callers need no check of their own before
// reporting.
TEST_F(LauncherRuntimeTest, ReportingHealthThroughNoRuntimeDoesNothing) {
    EXPECT_NO_THROW(report_launcher_health(nullptr));
}

// The same arrangement for a release with a native helper: the helper runs from inside its stored
// version, and the lease is again named by the manifest digest.
class HelperRuntimeTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir / "data";
    nlohmann::json reference = testing::seed_candidate(data, testing::helper_release("helper-1"));
    fs::path helper = LauncherStore(data).payload(reference) / "bin" / "zarnu-crash-handler";
    fs::path version_lease = data / "launcher" / "leases" / "versions" /
                             (reference["manifest_sha256"].get<std::string>() + ".lock");
};

// A wrong role and an absent build are refused with different codes before the matching pair
// attaches. All rows use the same lease, so each run must have ended before the next one is
// probed.
TEST_F(HelperRuntimeTest, ADeclaredHelperKeepsItsVersionLeaseUntilItEnds) {
    struct Case {
        std::string role;
        std::string build;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"maintenance", "helper-1", "launcher_identity"},
        {"crash-handler", "", "invalid_identity"},
        {"crash-handler", "helper-1", "attached"},
    };
    int runs = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.role + " " + row.build);
        testing::CandidateWords words;
        words.behaviour = "helper";
        words.role = row.role;
        words.build = row.build;
        words.folder = dir / ("run-" + std::to_string(++runs));
        // No startup variables are passed: the helper declares itself through its role and build
        // words alone.
        DirectRun run(helper, data, words);
        EXPECT_EQ(run.attached().value("outcome"), row.outcome);
        EXPECT_EQ(testing::exclusive_lock_probe(version_lease), row.outcome == "attached" ? "busy" : "")
            << "a dropped runtime keeps its lease; a refused one holds none";
        // A refused helper also ends with 0; the refusal shows in the report, not in the exit
        // code.
        EXPECT_EQ(run.end(), 0);
        EXPECT_EQ(testing::exclusive_lock_probe(version_lease), "");
    }
}

}  // namespace
}  // namespace zarnu
