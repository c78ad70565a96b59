#pragma once

// The launcher store of one data folder: the versions of the launcher kept
// below `launcher/`, and the state record that says which one runs.
//
// Every change of the record is a load, a change in memory and a whole-record
// save under the owner lock; readers take no lock and see the record before or
// after an atomic replacement, never a mixture.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/store/launcher_store_record.hpp"
#include "domain/crypto.hpp"
#include "platform/files/file_lock.hpp"

namespace zarnu {

class TufClient;

// Told when a phase of a staging begins ("verifying", "downloading",
// "staging", "activating"), with whether `progress` can still cancel it.
using StagingEvents = std::function<void(std::string_view phase, bool cancellable)>;

// The data folder in canonical form: absolute, without "." or "..", without
// symbolic links, so that two spellings of one folder name one store.
std::filesystem::path ordinary_root(const std::filesystem::path& path);

// The descriptor SHA-256 of the version a store record names as its failed
// candidate, or empty text when it names none. Such a version failed its
// first start and is never started in place of another.
std::string failed_version(const LauncherStoreRecord& record);

// The release a staging is about to bring in: its descriptor's SHA-256 and,
// when its descriptor is at hand, the archive target it names.
struct StagedRelease {
    std::string manifest_sha256;
    std::string archive_target;
};

class LauncherStore {
public:
    // Inspects the store's folders without creating anything.
    struct ExistingStore {};
    // Fixes the paths only; reads and inspects nothing.
    struct LaunchView {};

    // Opens the store, creating its private folders; refuses an unfinished
    // installation unless `skip_install_check` (a store seeded below a staging
    // folder). A record that cannot be read refuses the store.
    explicit LauncherStore(std::filesystem::path root);
    LauncherStore(std::filesystem::path root, bool skip_install_check);
    LauncherStore(std::filesystem::path root, ExistingStore);
    LauncherStore(std::filesystem::path root, LaunchView);

    static std::unique_ptr<LauncherStore> existing(std::filesystem::path root);
    static std::unique_ptr<LauncherStore> for_launch(std::filesystem::path root);

    // The state record: the default record when none was ever saved.
    LauncherStoreRecord load() const;
    // Durably replaces the record with `record`, its generation raised by one.
    void save(LauncherStoreRecord record) const;
    // The record as a reader sees it, without the owner lock; `installed()`
    // tells whether an active version exists.
    LauncherStoreRecord status() const;
    // The store's owner lock, retried for up to 2 s while another process holds it.
    std::unique_ptr<FileLock> owner() const;
    // The owner lock for a launcher start: retried like `owner`, and for up to
    // `allowance` once the record shows another candidate start under way,
    // whose outcome the caller then waits for; `waiting` is told when that
    // longer wait begins.
    std::unique_ptr<FileLock> owner_for_start(std::chrono::milliseconds allowance,
                                              const std::function<void()>& waiting) const;

    // The record, or nothing when it is damaged or of another schema.
    std::optional<LauncherStoreRecord> selection() const;
    // The stored release descriptor of a version, checked against its reference.
    LauncherManifest manifest(const nlohmann::json& reference) const;
    // The version's payload folder; whether it exists is not examined.
    std::filesystem::path payload(const nlohmann::json& reference) const;
    // The newest stored version whose descriptor is present, unchanged and of
    // this platform.
    nlohmann::json fallback_active() const;

    // Puts the first launcher version into a brand-new store and records it as
    // the candidate; returns its reference.
    nlohmann::json seed_initial(std::string_view descriptor, const std::filesystem::path& archive,
                                ProgressCallback progress);

    // Brings the launcher release the repository publishes for this platform
    // into the store as its candidate, under the owner lock; `tuf` holds its
    // trust lock already. With `automatic`, every ordinary reason not to
    // stage is a result ({"skipped": reason, "staged": false}) instead of an
    // error. See launcher_staging.cpp for the steps and what survives a crash.
    nlohmann::json stage(TufClient& tuf, ProgressCallback progress, const StagingEvents& events, bool automatic);

    // The candidate start. The caller holds the owner lock from
    // `recover_attempt` until `confirm_candidate` or `reject_candidate`; each
    // of the four checks everything first and then saves the record once.

    // Moves the candidate into a new attempt {"nonce", "reference"} and
    // returns it; null (nothing written) when there is no candidate.
    nlohmann::json begin_candidate();
    // Makes the attempt's version active, the former active the rollback, once
    // its health record, lease acknowledgement and files all match.
    void confirm_candidate(const nlohmann::json& attempt, const nlohmann::json& health, std::uint64_t pid,
                           std::string_view interface);
    // Records the attempt's version as failed with a problem code.
    void reject_candidate(const nlohmann::json& attempt, std::string_view problem);
    // Gives the attempt's version back as the candidate once its launcher,
    // after a health report and lease acknowledgement that match as for a
    // confirmation, was ended by the user's session (a closed terminal, a
    // logout, a kill) before it was confirmed. Only once per release: when its
    // start was already given back so before, the release is recorded
    // "startup_interrupted" instead. True when it was given back.
    bool interrupt_candidate(const nlohmann::json& attempt, const nlohmann::json& health, std::uint64_t pid,
                             std::string_view interface);
    // Settles an attempt that nobody holds any more: one whose launcher had
    // reported its health and acknowledged its leases lost only its
    // bootstrap, and its version is given back as the candidate once, as
    // `interrupt_candidate` does; any other is recorded "startup_interrupted".
    // Refuses ("launcher_running"), naming the launcher's process, while that
    // launcher still runs.
    void recover_attempt();

    // Under the owner lock, before any cap is counted: removes every entry of
    // the store's folders that nothing the store keeps names, whatever its
    // name or kind. Kept are the versions the record names (and `release`,
    // which a staging is about to bring in) with their descriptors, archives,
    // failure markers and leases, a version whose contract this build cannot
    // read, the attempt the record names, and the downloads that can still
    // be continued. What a running process may still use, by its lease, stays
    // until it is free. See launcher_reclaim.cpp.
    void reclaim(const std::optional<StagedRelease>& release) const;
    // Removes whatever stands where one of the store's folders belongs and is
    // no folder (a link, never followed, a pipe, a file), so that the store
    // opens again. `launcher` is DATA/launcher, itself a real folder. Only for
    // a caller no store user can run beside, as a repair holding the data
    // folder's locks.
    static void clear_folder_places(const std::filesystem::path& launcher);

    // DATA/launcher/rejected/<sha>.json: written when a version is rejected or
    // its start was interrupted, removed when it is confirmed. Unlike the
    // record's failed candidate it names every version that failed, and it
    // stays known when the record is lost, so the fallback never picks one.
    std::filesystem::path failure_marker(std::string_view manifest_sha256) const;
    // DATA/launcher/interrupted/<sha>.json {"nonce", "reference"}: the attempt
    // whose interrupted start gave the version back as the candidate. Written
    // before the record gives it back and kept until the version is confirmed
    // or recorded as failed, so a second interruption is known as one even
    // when the process that recovered the first was lost.
    std::filesystem::path interruption_marker(std::string_view manifest_sha256) const;

    // The attempt's startup lease, lease acknowledgement and health record.
    std::filesystem::path startup_lease_path(const nlohmann::json& attempt) const;
    std::filesystem::path startup_ack_path(const nlohmann::json& attempt) const;
    std::filesystem::path health_path(const nlohmann::json& attempt) const;
    // The version lease, taken without waiting. An exclusive lease is given
    // only while the version's stored descriptor still reads correctly.
    std::unique_ptr<FileLock> version_guard(const nlohmann::json& reference, LockMode mode) const;
    // The five variables that hand a candidate its startup attempt.
    std::map<std::string, std::string> health_environment(const nlohmann::json& attempt,
                                                          std::string_view interface) const;

    std::filesystem::path root;      // the data folder, canonical
    std::filesystem::path launcher;  // root/launcher
};

}  // namespace zarnu
