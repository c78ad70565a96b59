// Applying a pending bootstrap update at a bootstrap's start: the staged
// image is start-checked where it was staged, its files are swapped in with
// the old ones kept aside, the installed image is start-checked, and the
// update is committed or rolled back. An interruption at any instant leaves
// files from which the next start finishes or undoes the swap.
#include "app/self_update/bootstrap_update.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/self_update/bootstrap_lifetime.hpp"
#include "app/self_update/bootstrap_update_files.hpp"
#include "domain/bootstrap_contract.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/posix_native_files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/child_process.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using namespace bootstrap_self_update;

namespace {

constexpr const char* start_check_variable = "ZARNU_BOOTSTRAP_START_CHECK";
constexpr std::uint64_t start_check_bound = 8192;
constexpr auto start_check_time = std::chrono::seconds(10);
constexpr auto start_check_poll = std::chrono::milliseconds(20);
constexpr auto start_check_grace = std::chrono::milliseconds(250);
// Two start checks of at most ten seconds each and the moves around them.
constexpr auto other_apply_wait = std::chrono::seconds(40);

// One recorded move of the swap. `replaced` marks the staged file that was
// renamed over an installed file whose old bytes stay reachable through a
// second link, the aside: undoing it links the new file back to its staged
// name, so the installed path never goes missing before the aside returns.
struct Move {
    fs::path from;
    fs::path to;
    bool replaced = false;
};

fs::path aside_name(const fs::path& path) {
    fs::path aside = path;
    aside += ".old";
    return aside;
}

// A rename between two links of one file succeeds without doing anything and
// would leave the source name behind; such a source is only a spare name.
void move_over(const fs::path& from, const fs::path& to) {
    if (posix_files::same_entry(from, to)) {
        remove_entry(from);
        return;
    }
    native_files::rename_replace(from, to);
}

// Whether the path is a regular file, not a link, with the inventory's bytes.
// Never throws: an unreadable file simply does not hold them.
bool holds(const fs::path& path, const PackageFile& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status) || fs::file_size(path, error) != file.length || error) return false;
    try {
        return digest_file(path, "sha256") == file.sha256;
    } catch (const std::exception&) {
        return false;
    }
}

// The installed release, read before anything moves: it tells the files that
// a swap dropped from those it replaced, and which asides hold the only copy
// of an installed file.
std::optional<SnapshotManifest> installed_manifest(const BootstrapPaths& paths) {
    if (!entry_exists(paths.descriptor)) return std::nullopt;
    try {
        return SnapshotManifest::parse(
            parse_json(read_file(paths.descriptor, bootstrap_descriptor_limit), bootstrap_descriptor_limit));
    } catch (const nlohmann::json::exception&) {
        throw Error("invalid_manifest", "Installed bootstrap manifest is malformed");
    }
}

// An aside that holds the installed release's bytes while its installed path
// does not is the only copy of that file: a swap interrupted earlier put the
// new file in its place. It is never replaced, only returned.
bool is_original(const fs::path& installed, const std::optional<SnapshotManifest>& old, const std::string& relative) {
    if (!old) return false;
    const auto listed = old->files.find(relative);
    return listed != old->files.end() && holds(aside_name(installed), listed->second) &&
           !holds(installed, listed->second);
}

// Written before the pending record goes: from then on nothing else tells a
// start that asides or a staged tree remain to be removed.
void mark_leftovers(const BootstrapPaths& paths) {
    if (!entry_exists(paths.old_files)) atomic_write(paths.old_files, "");
}

// Tells how an update ended where the player and support look: the setup
// status record, which the installer's status shows as the last operation,
// and for a rejection also the bootstrap's standard error.
void report(const BootstrapPaths& paths, std::string_view outcome, const std::string& message) noexcept {
    if (outcome != "succeeded")
        std::fprintf(stderr, "Bootstrap update %s: %s\n", std::string(outcome).c_str(), message.c_str());
    try {
        write_status(DataPaths(paths.root), "bootstrap_update", outcome, message);
    } catch (const std::exception&) {
    }
}

// The pending record and its staged tree go; the installed tree stays.
void discard(const BootstrapPaths& paths) {
    mark_leftovers(paths);
    require(remove_path_quietly(paths.pending), "file_remove",
            "Cannot remove the pending bootstrap update " + path_utf8(paths.pending));
    remove_old_files(paths);
}

void reject(const BootstrapPaths& paths, const std::string& text, const std::string& reason) {
    atomic_write(paths.rejected, digest(text, "sha256"));
    discard(paths);
    report(paths, "rejected", reason);
}

void undo(const std::vector<Move>& moves) {
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        try {
            if (move->replaced) {
                require(link_file(move->to, move->from), "file_write",
                        "Cannot return " + path_utf8(move->to) + " to its staged name");
            } else {
                move_over(move->to, move->from);
            }
        } catch (const std::exception&) {
        }
    }
}

void verify_staged(const BootstrapPaths& paths, const SnapshotManifest& manifest) {
    for (const auto& [relative, file] : manifest.files) {
        fs::path chosen = safe_join(paths.update, relative, true);
        if (!entry_exists(chosen)) chosen = safe_join(paths.installed, relative, true);
        require(holds(chosen, file), "content_mismatch", "Staged bootstrap file changed: " + path_utf8(chosen));
    }
}

// The aside is a second link of the installed file, so that the installed
// path names a whole file, old or new, at every instant of the swap.
void link_aside(const fs::path& installed, const fs::path& aside) {
    remove_entry(aside);
    require(link_file(installed, aside), "file_write",
            "Cannot keep " + path_utf8(installed) + " beside its replacement");
}

// A move counts once its source name is gone, even when the flush after the
// rename failed, so that an undo returns every file that did move.
void move_recorded(const Move& move, std::vector<Move>& moves) {
    try {
        move_over(move.from, move.to);
    } catch (const std::exception&) {
        if (!entry_exists(move.from)) moves.push_back(move);
        throw;
    }
    moves.push_back(move);
}

// Moves in every staged file but the entry, which every start runs: it comes
// last, once all it needs is in place.
void swap_in(const BootstrapPaths& paths, const SnapshotManifest& manifest, const std::optional<SnapshotManifest>& old,
             const std::string& entry, std::vector<Move>& moves) {
    for (const auto& [relative, file] : manifest.files) {
        if (relative == entry) continue;
        const fs::path staged = safe_join(paths.update, relative, true);
        if (!entry_exists(staged)) continue;
        const fs::path installed = safe_join(paths.installed, relative, true);
        fs::create_directories(installed.parent_path());
        const bool replacing = entry_exists(installed);
        if (replacing && !is_original(installed, old, relative)) {
            link_aside(installed, aside_name(installed));
            moves.push_back({installed, aside_name(installed)});
        }
        move_recorded({staged, installed, replacing}, moves);
    }
    if (!old) return;
    for (const auto& [relative, file] : old->files) {
        if (manifest.files.contains(relative)) continue;
        const fs::path installed = safe_join(paths.installed, relative, true);
        if (!entry_exists(installed) || is_original(installed, old, relative)) continue;
        move_recorded({installed, aside_name(installed)}, moves);
    }
}

// The identity of a running check, written before it runs and removed once
// it has ended: where nothing ties a check to the bootstrap that started it,
// a check that outlived it is known by this to the next start or repair,
// which ends it. A process lost at a power cut needs no record, so none is
// flushed, and a record that cannot be written only loses that second line.
void record_check(const BootstrapPaths& paths, std::uint64_t pid) noexcept {
    try {
        replace_private_file(paths.check, native_process_identity(pid).dump());
    } catch (const std::exception&) {
    }
}

struct CheckRecord {
    explicit CheckRecord(const BootstrapPaths& paths) : path(paths.check) {}
    ~CheckRecord() {
        try {
            remove_entry(path);
        } catch (const std::exception&) {
        }
    }
    CheckRecord(const CheckRecord&) = delete;
    CheckRecord& operator=(const CheckRecord&) = delete;
    fs::path path;
};

// Said once per apply, as its first check begins: the start may wait up to
// ten seconds for a check and should not look hung meanwhile.
void announce_wait(bool& announced) {
    if (announced) return;
    announced = true;
    std::fprintf(stderr, "Checking the updated Zarnu bootstrap before its first start; this takes up to 10 seconds\n");
}

// Why the image failed its start check; nothing when it passed.
std::optional<std::string> start_check_failure(const BootstrapPaths& paths, const fs::path& image, bool& announced) {
    announce_wait(announced);
    try {
        // The check ends with this bootstrap, killed or interrupted, and what
        // it forked ends with its group: an image left running from the
        // installed tree would keep every repair out.
        const CheckRecord record(paths);
        ChildProcess child({
            .executable = image,
            .directory = image.parent_path(),
            .environment = {{start_check_variable, "1"}},
            .on_started = [&](std::uint64_t pid) { record_check(paths, pid); },
            .group = ChildGroup::own,
            .control = ChildControl::ends_with_parent,
        });
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < start + start_check_time) {
            if (const std::optional<std::int64_t> status = child.poll()) {
                if (*status == 0) return std::nullopt;
                return "The new bootstrap " + path_utf8(image) + " ended its start check with status " +
                       std::to_string(*status);
            }
            std::this_thread::sleep_for(start_check_poll);
        }
        child.terminate_group(start_check_grace);
        return "The new bootstrap " + path_utf8(image) + " did not finish its start check within 10 seconds";
    } catch (const std::exception& error) {
        return "The new bootstrap " + path_utf8(image) + " could not be started for its start check: " + error.what();
    }
}

// Whether every file of the update still waits in the staged tree, so that
// nothing of it has been swapped in yet.
bool staged_whole(const BootstrapPaths& paths, const SnapshotManifest& manifest) {
    return std::all_of(manifest.files.begin(), manifest.files.end(), [&](const auto& item) {
        return entry_exists(safe_join(paths.update, item.first, true));
    });
}

void commit(const BootstrapPaths& paths, const std::string& text, const SnapshotManifest& manifest) {
    atomic_write(paths.descriptor, text);
    discard(paths);
    report(paths, "succeeded", "Bootstrap build " + manifest.build_id + " is installed");
}

// Returns to its installed path each file of the installed release whose
// aside holds its only copy. True when the installed release is then whole,
// or when there is no record of it to check against.
bool restore_installed(const BootstrapPaths& paths, const std::optional<SnapshotManifest>& old) {
    if (!old) return true;
    bool whole = true;
    for (const auto& [relative, file] : old->files) {
        const fs::path installed = safe_join(paths.installed, relative, true);
        if (is_original(installed, old, relative)) {
            try {
                move_over(aside_name(installed), installed);
            } catch (const std::exception&) {
            }
        }
        whole = holds(installed, file) && whole;
    }
    return whole;
}

// A rollback that cannot show the installed release whole is no rejection:
// the pending record, the staged tree and every aside stay for the next
// start, which tries again, instead of a clean-up deleting the only copies.
void roll_back(const BootstrapPaths& paths, const std::string& text, const SnapshotManifest& manifest,
               const std::optional<SnapshotManifest>& old, const std::vector<Move>& moves, const std::string& reason) {
    undo(moves);
    if (!restore_installed(paths, old)) {
        std::fprintf(stderr,
                     "Bootstrap update kept pending: the installed bootstrap could not be restored whole (%s)\n",
                     reason.c_str());
        return;
    }
    // A file that only the new release lists, moved in by an earlier start
    // that was interrupted, is no part of the restored tree.
    if (old) {
        for (const auto& [relative, file] : manifest.files) {
            if (old->files.contains(relative)) continue;
            const fs::path installed = safe_join(paths.installed, relative, true);
            try {
                if (holds(installed, file)) remove_entry(installed);
            } catch (const std::exception&) {
            }
        }
    }
    reject(paths, text, reason);
}

// A record that the bounded read refuses (a link, a special file, one too
// long) would block every later update; it goes with the tree it names.
void discard_unreadable(const BootstrapPaths& paths, const std::string& reason) {
    std::optional<SnapshotManifest> old;
    try {
        old = installed_manifest(paths);
    } catch (const std::exception&) {
    }
    if (!restore_installed(paths, old)) return;
    discard(paths);
    report(paths, "rejected", reason);
}

// One apply under the update and lifetime locks: the pending update as read,
// and what the steps learn on the way. Each step answers whether the apply
// goes on; one that ends it has rejected, rolled back or kept the update
// pending for the next start.
struct Apply {
    const BootstrapPaths& paths;
    const fs::path& image;
    std::string text;
    SnapshotManifest manifest;
    std::optional<SnapshotManifest> old;
    std::string entry;  // the image's path within the installed tree
    std::vector<Move> moves;
    bool announced = false;

    bool read_pending();
    bool check_where_staged();
    bool swap_files();
    bool place_entry();
    bool place_checked_copy(const fs::path& staged);
    bool recheck_live_entry();
    void keep_pending(const std::exception& error);
};

// The pending record, its update and the staged files it lists.
bool Apply::read_pending() {
    try {
        text = read_file(paths.pending, bootstrap_descriptor_limit);
    } catch (const std::exception& error) {
        discard_unreadable(paths, std::string("The pending bootstrap update record cannot be read: ") + error.what());
        return false;
    }
    try {
        manifest = parse_update(text);
    } catch (const std::exception& error) {
        reject(paths, text, std::string("The pending bootstrap update is not acceptable: ") + error.what());
        return false;
    }
    try {
        verify_staged(paths, manifest);
    } catch (const std::exception& error) {
        reject(paths, text, error.what());
        return false;
    }
    return true;
}

// Checked where it was staged before anything moves. A staged tree that is
// no longer whole was swapped in part by an earlier start, which ran this
// check first.
bool Apply::check_where_staged() {
    if (!staged_whole(paths, manifest)) return true;
    const auto failure =
        start_check_failure(paths, paths.update / image.lexically_relative(paths.installed), announced);
    if (failure) reject(paths, text, *failure);
    return !failure;
}

bool Apply::swap_files() {
    old = installed_manifest(paths);
    entry = path_utf8(image.lexically_relative(paths.installed));
    try {
        swap_in(paths, manifest, old, entry, moves);
    } catch (const std::exception& error) {
        keep_pending(error);
        return false;
    }
    return true;
}

// The new entry is checked beside the installed files under a name of its
// own, so that an image that fails only where it is installed shows it
// while the old entry still starts: until the final rename, an interrupted
// check leaves the old bootstrap as the way in, and the next start checks
// again.
bool Apply::place_entry() {
    const fs::path staged = safe_join(paths.update, entry, true);
    if (entry_exists(staged) && !posix_files::same_entry(staged, image)) return place_checked_copy(staged);
    // An earlier start made the new entry live after its check passed
    // there; it is checked once more before the update counts as done.
    if (entry_exists(staged)) remove_path_quietly(staged);
    return recheck_live_entry();
}

bool Apply::place_checked_copy(const fs::path& staged) {
    const fs::path copy = image.parent_path() / (image.filename().string() + "." + random_id() + check_copy_suffix);
    std::optional<std::string> failure;
    if (!link_file(staged, copy)) {
        failure = "The new bootstrap could not be placed for its start check beside " + path_utf8(image);
    } else {
        failure = start_check_failure(paths, copy, announced);
    }
    if (failure) {
        remove_path_quietly(copy);
        roll_back(paths, text, manifest, old, moves, *failure);
        return false;
    }
    try {
        link_aside(image, aside_name(image));
        moves.push_back({image, aside_name(image)});
        move_recorded({copy, image, true}, moves);
    } catch (const std::exception& error) {
        keep_pending(error);
        remove_path_quietly(copy);
        return false;
    }
    return true;
}

bool Apply::recheck_live_entry() {
    const auto failure = start_check_failure(paths, image, announced);
    if (failure) roll_back(paths, text, manifest, old, moves, *failure);
    return !failure;
}

// A move that failed is no rejection: the moves made so far are undone and
// the update stays pending for the next start.
void Apply::keep_pending(const std::exception& error) {
    std::fprintf(stderr, "Bootstrap update kept pending: %s\n", error.what());
    undo(moves);
}

void apply_locked(const BootstrapPaths& paths, const fs::path& image) {
    if (!entry_exists(paths.pending)) return remove_old_files(paths);
    Apply apply{paths, image};
    if (apply.read_pending() && apply.check_where_staged() && apply.swap_files() && apply.place_entry())
        commit(paths, apply.text, apply.manifest);
}

// Another start holds the update lock. While it also holds the lifetime lock
// exclusively it is applying the update, which takes seconds: this start
// waits for it, within a bound, instead of failing at its own lifetime lock.
// Returns once that lock can be shared, or at the bound, when the caller's
// own lock fails as it would have.
void wait_for_other_apply(const BootstrapPaths& paths) {
    const auto deadline = std::chrono::steady_clock::now() + other_apply_wait;
    bool said = false;
    for (;;) {
        try {
            const NativeFileLock probe(paths.root / native_bootstrap_lock_name, true, NativeLockSharing::lifetime,
                                       LockMode::shared);
            return;
        } catch (const Error& error) {
            if (error.code != "busy") return;
        } catch (const std::exception&) {
            return;
        }
        if (!said) {
            std::fprintf(stderr, "Waiting for another start of Zarnu to finish updating its bootstrap\n");
            said = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(start_check_poll);
    }
}

}  // namespace

void apply_pending_bootstrap_update(const fs::path& image) {
    // A start check only has to show that the image starts and loads its
    // libraries: it touches nothing, least of all the locks its parent holds.
    if (!process_environment(start_check_variable, start_check_bound).empty()) std::exit(0);
    std::optional<fs::path> root;
    try {
        root = installed_data_root(image);
    } catch (const std::exception&) {
        return;
    }
    if (!root) return;
    const BootstrapPaths paths(*root);
    // A setup in progress or interrupted owns the folder.
    if (entry_exists(paths.root / setup_incomplete_marker)) return;
    if (!entry_exists(paths.pending) && !entry_exists(paths.old_files)) return;
    std::optional<NativeFileLock> update_lock;
    try {
        update_lock.emplace(paths.lock, true, NativeLockSharing::ownership, LockMode::exclusive);
    } catch (const Error& error) {
        // Another start applies the update (or a staging holds the lock,
        // which keeps no start out).
        if (error.code == "busy") return wait_for_other_apply(paths);
        std::fprintf(stderr, "Bootstrap update not applied now: %s\n", error.what());
        return;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Bootstrap update not applied now: %s\n", error.what());
        return;
    }
    try {
        // Exclusive only while no bootstrap or helper of the folder runs: the
        // files being replaced are nobody's running image.
        const NativeFileLock lifetime(paths.root / native_bootstrap_lock_name, true, NativeLockSharing::lifetime,
                                      LockMode::exclusive);
        end_leftover_start_check(paths.root);
        apply_locked(paths, image);
    } catch (const Error& error) {
        // The files left describe where the apply stopped; the next start
        // resumes. A running bootstrap or helper is the ordinary reason.
        if (error.code != "busy") std::fprintf(stderr, "Bootstrap update not applied now: %s\n", error.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Bootstrap update not applied now: %s\n", error.what());
    }
}

}  // namespace zarnu
