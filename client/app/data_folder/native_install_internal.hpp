#pragma once

// What the installer's own sources share and nobody else calls: the checks
// that every installer operation runs before it touches a data folder. Only
// the installer's files and their tests include it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data_folder/data_folder_layout.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_results.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/snapshot_manifest.hpp"
#include "platform/files/native_lock.hpp"

namespace zarnu {

struct NativePackage;

// The requested folder made absolute and lexically normal; refuses ("unsafe_path")
// an empty or oversized request, a file-system root and a symbolic link, since
// the installer later removes and replaces whole entries below it.
std::filesystem::path data_folder(const std::filesystem::path& requested);

// The standard library's file-system error as one sentence for the user: its
// error, what could not be reached and where, and what to do.
Error file_system_failure(const std::filesystem::filesystem_error& error);

// The same sentence for an error met outside the standard library; an empty
// `where` names no particular file.
Error file_system_failure(std::error_code error, const std::filesystem::path& where);

// Runs one of the installer's public operations, so that a file-system error
// of the standard library reaches the user as that sentence.
template <typename Operation>
auto with_file_sentences(Operation&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const std::filesystem::filesystem_error& error) {
        throw file_system_failure(error);
    }
}

// Whether `path` is `base` or lies below it, by the path text alone.
bool within(const std::filesystem::path& path, const std::filesystem::path& base);

// The current time as UTC text, "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now();

// The installed bootstrap's manifest as stored in native/bootstrap.json.
SnapshotManifest current_bootstrap(const DataPaths& paths);

// The installed bootstrap executable that shortcuts start: the manifest's
// window entry when it names one, else its executable.
std::filesystem::path shortcut_bootstrap(const DataPaths& paths);

// Which parts of an installation one install or repair replaces.
struct InstallPlan {
    bool replace_bootstrap = false;
    bool replace_launcher = false;
    bool replace_trust = false;
};

// For a folder without an installation record or marker that a fresh
// install would take over: the first entry in it, at any level, that is not
// this system's by content (a record that parses, an empty lock, a file a
// stored descriptor, manifest or receipt lists), or one it holds when none
// of its entries is of an earlier installation or its player; none when the
// folder may be taken over. Modes and names alone are no evidence.
std::optional<std::filesystem::path> foreign_entry(const DataPaths& paths, const NativePackage& package);

// A folder of this run's own in the staging folder, under a name no earlier
// run used, so that nothing an earlier run left there is ever built on or
// renamed onto; what earlier runs left is removed first where it can be.
std::filesystem::path fresh_staging(const DataPaths& paths);

// Moves the parts of `plan` staged in `staged` (a folder from `fresh_staging`)
// into place and writes the installation's records and branding from the
// package. Whatever other than a file stands at a record's path is cleared
// before anything changes. The setup marker is written durably before
// anything moves and removed last, so a failure at any step leaves a folder
// that refuses to start until a repair; nothing is rolled back here. Staging
// that cannot be removed at the end fails the commit once the installation is
// complete, since it blocks nothing a later run does.
void commit(const DataPaths& paths, const NativePackage& package, const InstallPlan& plan,
            const std::filesystem::path& staged);

// Writes a record durably in place of whatever stands at its path: a folder,
// a link (removed itself, never followed) or a pipe goes first.
void write_record(const std::filesystem::path& path, std::string_view bytes);

// Clears whatever other than a file stands at a record's path, so that the
// writes that follow cannot fail on it; the shortcut ledger under its lock.
void clear_record_paths(const DataPaths& paths);

// Refuses ("unsupported_schema") an installation record of another schema or
// kind, or one that is not a record at all.
void check_installation(const DataPaths& paths);

// The UTF-8 text of each path, in order.
nlohmann::json paths_json(const std::vector<std::filesystem::path>& paths);

// Records the outcome of an install or repair in native/setup-status.json.
// Best effort: it never creates native/ and never reports a failure, since
// the operation it describes has already finished either way.
void write_status(const DataPaths& paths, std::string_view action, std::string_view outcome,
                  std::string_view message) noexcept;

// The setup status record, or none when there is no entry of that name.
std::optional<NativeSetupRecord> read_setup_status(const DataPaths& paths);

// An operation's view of its front end's callbacks, which must outlive it.
struct Cancellation {
    explicit Cancellation(const NativeSetupCallbacks& callbacks) : callbacks(&callbacks) {}

    // Throws "cancelled" once the user has asked to stop; a point between
    // steps at which stopping leaves nothing half done.
    void check() const;

    // A progress function for the storage layer: reports (phase, done, total)
    // and answers false once the user has asked to stop, so that the callee
    // ends with its own "cancelled" at its next safe boundary.
    ProgressCallback progress(std::string phase) const;

    // Tells the front end which part the reports that follow are about.
    void begin_part(std::string_view phase, std::string_view part) const;

    const NativeSetupCallbacks* callbacks;
};

// Waits until no installed image of the folder runs and returns the lifetime
// lock, held exclusively, which keeps new ones from starting. Running
// bootstraps and the launch-document helper hold that lock shared; running
// launchers hold their version's lease shared, so each lease is probed; a
// game holds nothing, so any other process whose image lies inside the
// folder, that works in a folder below it, or whose interpreter runs a
// script from inside it counts as running too.
// Retries "busy" every 100 ms, asking `cancellation` between tries, until
// `wait` has passed, then fails "zarnu_running"; a wait of 0 fails at the
// first "busy" without asking.
std::unique_ptr<NativeFileLock> wait_for_zarnu_closed(const DataPaths& paths, std::chrono::milliseconds wait,
                                                      const Cancellation& cancellation);

// Refuses ("permissions") before anything changes when an access entry of
// this system's own entries grants another user, naming the first and the
// command that makes them private again: a grant may be deliberate, and the
// list is never this system's to change.
void require_no_foreign_access(const DataPaths& paths);

// Takes back what modes the user's tools gave this system's own entries of
// the user's (`chmod -R go+rX`, a read-only or closed folder): folders 0700,
// files 0600, or 0700 when the owner may run them. Links are never followed;
// nodes of another user and nodes with an access list stay as they are.
void restore_private_modes(const DataPaths& paths);

// What a failed fresh install may take back: only what this run made.
struct InstallFootprint {
    bool created_root = false;         // the data folder was missing and this run made it
    bool had_native = false;           // native/ was there before this run
    bool had_setup_lock = false;       // the setup lock file was there before this run
    bool had_lifetime_lock = false;    // the lifetime lock file was there before this run
    bool holds_lifetime_lock = false;  // this run took the lifetime lock
};

// Removes what a failed fresh install made, under that install's locks. A
// folder the run made goes whole; otherwise the staging folder goes, and when
// no commit had started and no installation is present, also native/ and the
// lock files that were not there before. Player data, an earlier launcher
// store and trust cache are never touched.
void discard_failed_install(const DataPaths& paths, const InstallFootprint& footprint) noexcept;

}  // namespace zarnu
