// The store's side of a candidate start: the attempt's life in the record,
// its files and leases, and the confirmation that makes a version active.

#include "app/store/store_candidate_start.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/data_folder/launcher_identity.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "app/store/launcher_start_attempt.hpp"
#include "app/store/launcher_store_record.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/snapshot_verification.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t acknowledgement_limit = 4096;
constexpr std::size_t problem_code_limit = 80;

bool problem_code(std::string_view problem) {
    if (problem.empty() || problem.size() > problem_code_limit) return false;
    for (const char c : problem) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    }
    return true;
}

void require_recorded_attempt(const LauncherStoreRecord& record, const nlohmann::json& attempt) {
    require(record.attempt && record.attempt->to_json() == attempt, "launcher_state",
            "Launcher startup ownership changed");
}

// The nonce is checked before it becomes part of a path.
const std::string& checked_nonce(const nlohmann::json& attempt) {
    const auto& nonce = LauncherStartAttempt::nonce_in(attempt);
    nonce_identity(nonce);
    return nonce;
}

// Records beside the releases that the attempt's version failed its start,
// so that the knowledge survives a record that is later lost or damaged.
// The attempt's nonce tells a recovery that this very start was decided.
void mark_failed(const LauncherStore& store, const nlohmann::json& attempt, std::string_view problem) {
    const auto& reference = LauncherStartAttempt::reference_in(attempt);
    nlohmann::json marker = {{"problem", std::string(problem)}, {"reference", reference}};
    // Read leniently: the attempt of a caller whose record is damaged still
    // marks its version, whatever else its reference gets wrong.
    try {
        marker["nonce"] = LauncherStartAttempt::nonce_in(attempt);
    } catch (const nlohmann::json::exception&) {
        // No nonce as text: the marker names the version alone.
    }
    atomic_write(store.failure_marker(LauncherVersionReference::named_digest(reference)), marker.dump());
}

// The steps of a confirmation that judge what the launcher wrote: its
// health record and its lease acknowledgement. Answers the version's descriptor.
LauncherManifest check_launcher_documents(const LauncherStore& store, const nlohmann::json& attempt,
                                          const nlohmann::json& health, std::uint64_t pid,
                                          std::string_view interface) {
    const auto version = store.manifest(LauncherStartAttempt::reference_in(attempt));
    // A "cli" start always hands the launcher the console interrupt channel.
    require(version.matches_startup_health(health, attempt, pid, interface, interface == "cli"), "launcher_health",
            "Launcher health does not match its build, process, mode, interrupt contract and attempt");

    const auto acknowledgement = store.startup_ack_path(attempt);
    require(entry_exists(acknowledgement), "launcher_lease",
            "Launcher startup did not acknowledge native content ownership");
    const auto acknowledged = parse_json(read_file(acknowledgement, acknowledgement_limit), acknowledgement_limit);
    require(acknowledged == lease_document(version, attempt, pid, interface), "launcher_lease",
            "Launcher lease acknowledgement does not match its build, process, mode and attempt");
    return version;
}

nlohmann::json read_attempt_document(const fs::path& path) {
    return parse_json(read_file(path, acknowledgement_limit), acknowledgement_limit);
}

// Whether the attempt's launcher came as far as a confirmation looks: its
// health record and lease acknowledgement are there and match each other,
// the attempt and the version. Anything unreadable says it did not.
bool reported_health(const LauncherStore& store, const nlohmann::json& attempt) {
    try {
        const auto health = read_attempt_document(store.health_path(attempt));
        const auto pid = health.at("pid").get<std::uint64_t>();
        const auto interface = health.at("interface").get<std::string>();
        interface_shape(interface);
        check_launcher_documents(store, attempt, health, pid, interface);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The launcher that holds the attempt, as its acknowledgement or health
// record names it; 0 when neither does.
std::uint64_t attempt_launcher(const LauncherStore& store, const nlohmann::json& attempt) {
    for (const auto& path : {store.startup_ack_path(attempt), store.health_path(attempt)}) {
        try {
            const auto document = read_attempt_document(path);
            const auto& pid = document.at("pid");
            if (pid.is_number_unsigned() && pid.get<std::uint64_t>() > 0) return pid.get<std::uint64_t>();
        } catch (const std::exception&) {
            // Not written yet, or not legible: the other may say.
        }
    }
    return 0;
}

Error launcher_running(const LauncherStore& store, const nlohmann::json& attempt) {
    std::string sentence = "The unfinished launcher is still using its startup attempt; close it before restarting";
    if (const auto pid = attempt_launcher(store, attempt))
        sentence +=
            ": launcher process " + std::to_string(pid) + " holds it, and Zarnu starts again once it has closed";
    else
        sentence += ": Zarnu starts again once that launcher has closed";
    return Error("launcher_running", sentence, {"self status"});
}

// Whether the attempt's version was given back after an interrupted start
// by another attempt than this one. The marker of this very attempt means
// its own give-back was cut short before the record said so. A marker that
// cannot be read counts as another attempt's.
bool interrupted_before(const LauncherStore& store, const LauncherStartAttempt& attempt) {
    const auto marker = store.interruption_marker(attempt.reference.manifest_sha256);
    if (!entry_exists(marker)) return false;
    try {
        return read_attempt_document(marker).at("nonce") != attempt.nonce;
    } catch (const std::exception&) {
        return true;
    }
}

// Removed only once the record holds the decision about the version, so
// that no record ever gives a release a third chance.
void forget_interruption(const LauncherStore& store, const LauncherVersionReference& reference) {
    remove_durably(store.interruption_marker(reference.manifest_sha256));
}

// The problem of a rejection of this very attempt whose bootstrap ended
// after its marker and before its record; nothing when there was none.
std::optional<std::string> rejected_already(const LauncherStore& store, const LauncherStartAttempt& attempt) {
    try {
        const auto marker = read_attempt_document(store.failure_marker(attempt.reference.manifest_sha256));
        const auto& problem = marker.at("problem").get_ref<const std::string&>();
        if (marker.at("nonce") == attempt.nonce && problem_code(problem)) return problem;
    } catch (const std::exception&) {
        // No marker, one of an earlier start, or one that cannot be read.
    }
    return std::nullopt;
}

// An attempt whose start was cut short from outside. A launcher that had
// reported its health lost only its bootstrap or was ended by the user: the
// version is given back as the candidate, once, and judged afresh at the
// next start, unless its rejection had begun. Answers whether it was given back.
bool settle_interruption(const LauncherStore& store, LauncherStoreRecord record, bool reported) {
    const LauncherStartAttempt attempt = *record.attempt;
    const auto& reference = attempt.reference;
    const auto rejected = rejected_already(store, attempt);
    if (rejected) {
        record.failed_candidate = LauncherCandidateFailure{reference, *rejected};
        record.attempt.reset();
        store.save(record);
        forget_interruption(store, reference);
        return false;
    }
    if (reported && !interrupted_before(store, attempt)) {
        const nlohmann::json marker = {{"nonce", attempt.nonce}, {"reference", reference.to_json()}};
        // Durable before the record gives the version back.
        atomic_write(store.interruption_marker(reference.manifest_sha256), marker.dump());
        record.candidate = reference;
        record.attempt.reset();
        store.save(record);
        return true;
    }
    mark_failed(store, attempt.to_json(), "startup_interrupted");
    record.failed_candidate = LauncherCandidateFailure{reference, "startup_interrupted"};
    record.attempt.reset();
    store.save(record);
    forget_interruption(store, reference);
    return false;
}

}  // namespace

void interface_shape(std::string_view interface) {
    require(interface == "cli" || interface == "gui", "launcher_interface", "Choose the CLI or GUI launcher interface");
}

nlohmann::json lease_document(const LauncherManifest& manifest, const nlohmann::json& attempt, std::uint64_t pid,
                              std::string_view interface) {
    auto document = manifest.startup_health(attempt, pid, interface, false);
    document.erase("health_abi");
    document["runtime_lease_abi"] = manifest.runtime_lease_abi;
    document["state"] = "leased";
    return document;
}

nlohmann::json LauncherStore::begin_candidate() {
    auto record = load();
    require(!record.attempt, "busy", "Another launcher startup needs recovery");
    if (!record.candidate) return nullptr;

    record.attempt = LauncherStartAttempt{random_id(), *record.candidate};
    record.candidate.reset();
    save(record);
    return record.attempt->to_json();
}

void LauncherStore::confirm_candidate(const nlohmann::json& attempt, const nlohmann::json& health, std::uint64_t pid,
                                      std::string_view interface) {
    interface_shape(interface);
    require(pid != 0, "launcher_health", "Startup PID is invalid");
    auto record = load();
    require_recorded_attempt(record, attempt);
    const auto reference = record.attempt->reference;
    const auto version = check_launcher_documents(*this, attempt, health, pid, interface);

    // The files may have changed while the launcher started.
    verify_snapshot_tree(version, payload(reference.to_json()), {});

    // A release staged again after a failed start has now proved itself.
    // Removed before the save: should the save fail, the rejection that
    // follows marks it again.
    const auto& sha = reference.manifest_sha256;
    remove_durably(failure_marker(sha));
    remove_durably(interruption_marker(sha));
    record.rollback = record.active;
    record.active = reference;
    record.attempt.reset();
    record.failed_candidate.reset();
    save(record);
}

bool LauncherStore::interrupt_candidate(const nlohmann::json& attempt, const nlohmann::json& health,
                                        std::uint64_t pid, std::string_view interface) {
    interface_shape(interface);
    require(pid != 0, "launcher_health", "Startup PID is invalid");
    auto record = load();
    require_recorded_attempt(record, attempt);
    check_launcher_documents(*this, attempt, health, pid, interface);
    return settle_interruption(*this, std::move(record), true);
}

void LauncherStore::reject_candidate(const nlohmann::json& attempt, std::string_view problem) {
    require(problem_code(problem), "launcher_state", "Launcher startup problem code is invalid");
    LauncherStoreRecord record;
    try {
        record = load();
    } catch (const std::exception&) {
        // A record the candidate damaged before it failed must not leave its
        // release looking untried; the attempt is the one this caller began.
        try {
            mark_failed(*this, attempt, problem);
        } catch (const std::exception&) {
            // An attempt that names no version marks nothing; the record's
            // failure is the one to report.
        }
        throw;
    }
    require_recorded_attempt(record, attempt);
    const auto reference = record.attempt->reference;

    // Before the record, so that no record ever names a failure the marker misses.
    mark_failed(*this, attempt, problem);
    record.failed_candidate = LauncherCandidateFailure{reference, std::string(problem)};
    record.attempt.reset();
    save(record);
    forget_interruption(*this, reference);
}

void LauncherStore::recover_attempt() {
    auto record = load();
    if (!record.attempt) return;
    const auto attempt = record.attempt->to_json();

    // Held until the save is done, so a launcher of this attempt that is just
    // starting cannot take its lease in the middle of the recovery.
    std::unique_ptr<FileLock> probe;
    try {
        probe = std::make_unique<FileLock>(startup_lease_path(attempt), false, LockMode::exclusive);
    } catch (const Error& error) {
        if (error.code != "busy") throw;
        throw launcher_running(*this, attempt);
    }
    settle_interruption(*this, std::move(record), reported_health(*this, attempt));
}

fs::path LauncherStore::startup_lease_path(const nlohmann::json& attempt) const {
    return LauncherStoreLayout(launcher).startup_lease(checked_nonce(attempt));
}

fs::path LauncherStore::startup_ack_path(const nlohmann::json& attempt) const {
    return LauncherStoreLayout(launcher).startup_ack(checked_nonce(attempt));
}

fs::path LauncherStore::failure_marker(std::string_view manifest_sha256) const {
    hash_identity(manifest_sha256);
    return LauncherStoreLayout(launcher).failure_marker(manifest_sha256);
}

fs::path LauncherStore::interruption_marker(std::string_view manifest_sha256) const {
    hash_identity(manifest_sha256);
    return LauncherStoreLayout(launcher).interruption_marker(manifest_sha256);
}

fs::path LauncherStore::health_path(const nlohmann::json& attempt) const {
    return LauncherStoreLayout(launcher).health_record(checked_nonce(attempt));
}

std::unique_ptr<FileLock> LauncherStore::version_guard(const nlohmann::json& reference, LockMode mode) const {
    require(!reference.is_null(), "launcher_missing", "No launcher version was selected");
    const auto version = LauncherVersionReference::from_json(reference);
    if (mode == LockMode::exclusive) {
        // Whoever takes a version for itself may go on to change it; a version
        // whose contract this build cannot read is preserved instead.
        try {
            manifest(reference);
        } catch (const Error&) {
            throw Error("launcher_recovery_uncertain",
                        "This launcher version has an unknown contract; preserve its content");
        }
    }
    const auto& sha = version.manifest_sha256;
    return std::make_unique<FileLock>(LauncherStoreLayout(launcher).version_lease(sha), false, mode);
}

std::map<std::string, std::string> LauncherStore::health_environment(const nlohmann::json& attempt,
                                                                      std::string_view interface) const {
    interface_shape(interface);
    // Proves the nonce and the health record's place before anything starts.
    health_path(attempt);
    const auto reference = LauncherVersionReference::from_json(LauncherStartAttempt::reference_in(attempt));
    return {
        {startup_nonce_variable, LauncherStartAttempt::nonce_in(attempt)},
        {startup_manifest_variable, reference.manifest_sha256},
        {startup_build_variable, reference.build_id},
        {startup_interface_variable, std::string(interface)},
        {startup_data_root_variable, path_utf8(root)},
    };
}

}  // namespace zarnu
