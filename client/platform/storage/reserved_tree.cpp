/*
 * Builds a snapshot's full file tree on disk before extraction and keeps an in-memory inventory to
 * check against later. The constructor creates the root, lets the owner record its identity, then
 * reserves the files one by one while adding up the byte totals. Later calls compare a path,
 * length or manifest with that inventory and throw on any difference. The root's identity ties
 * these steps together: it is read once after creation and compared again after the callback,
 * after the last file and in each validation.
 */
#include "platform/storage/reserved_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace fs = std::filesystem;

namespace {

bool fresh_root(const fs::path& root) {
    return posix_files::plain_folder(root.parent_path()) && !entry_exists(root, UnreadableEntry::present);
}

// Undoes the root of a failed ownership step, and only while it is still the
// empty folder made here: rmdir itself refuses a folder that gained entries.
void remove_unrecorded_root(const fs::path& root, const DirectoryIdentity& identity) {
    try {
        // The identity is compared first because the path could by now name another folder, which
        // must not be removed even if empty.
        if (inspect_storage_directory(root) == identity &&
            host::file_calls().remove_directory(AT_FDCWD, root.c_str()) == 0) {
            sync_directory(root.parent_path());
        }
    } catch (...) {
        // The first failure is the one to report.
    }
}

}  // namespace

ReservedTree::ReservedTree(const SnapshotManifest& manifest, const fs::path& root, const ProgressCallback& progress,
                           const RootCallback& on_root_created)
    : root_(fs::absolute(root)) {
    require(fresh_root(root_), "staging_exists", "A fresh reservation directory is required");
    private_directory_new(root_);
    identity_ = inspect_storage_directory(root_);

    if (on_root_created) {
        try {
            // The owner records the root only once the root durably exists.
            sync_directory(root_);
            sync_directory(root_.parent_path());
            on_root_created(identity_);
            require(inspect_storage_directory(root_) == identity_, "allocation_changed",
                    "Prepared root changed while recording ownership");
        } catch (...) {
            // A constructor that throws gets no destructor call, so the root has to be undone
            // here.
            remove_unrecorded_root(root_, identity_);
            throw;
        }
    }

    // From here on the owner knows the root: a failure leaves every reserved
    // file for the owner to clean up.
    auto report = [&] {
        // A progress callback that returns false cancels by throwing; an empty one never cancels.
        // Files of 100 and 50 bytes give reports at 0, 100 and 150, and the last can still cancel.
        require(!progress || progress(requested_bytes_, manifest.expanded_length), "cancelled",
                "Storage preparation cancelled before download");
    };
    for (const auto& [relative, package_file] : manifest.files) {
        report();
        const fs::path target = safe_join(root_, relative, true);
        private_directory(target.parent_path());
        AllocatedFile file(target, package_file.length);
        const FileReservation reservation = file.retain_reservation();
        requested_bytes_ = add(requested_bytes_, package_file.length);
        // Only files whose space was really reserved count here: 100 bytes reserved and 50 not
        // give 150 requested but 100 reserved.
        if (reservation.data_reserved) reserved_bytes_ = add(reserved_bytes_, package_file.length);
        files_.emplace(relative, reservation);
    }
    report();
    require(inspect_storage_directory(root_) == identity_, "allocation_changed",
            "Prepared directory changed during reservation");
}

const FileReservation& ReservedTree::file(std::string_view relative_path, std::uint64_t length) const {
    const auto found = files_.find(relative_path);
    require(found != files_.end() && found->second.length == length, "allocation_changed",
            "File differs from the prepared inventory");
    return found->second;
}

void ReservedTree::validate(const SnapshotManifest& manifest, const fs::path& root) const {
    require(fs::absolute(root) == root_ && files_.size() == manifest.files.size() &&
                requested_bytes_ == manifest.expanded_length && inspect_storage_directory(root_) == identity_,
            "allocation_changed", "Prepared tree differs from the requested snapshot");
    // Equal counts alone would let a renamed file through: a tree of a and b against a manifest of
    // a and c passes above, but looking up c throws here.
    for (const auto& [relative, package_file] : manifest.files) file(relative, package_file.length);
}

nlohmann::json ReservedTree::summary() const {
    // One unreserved file makes this false, even a file of zero bytes; an empty tree reports true.
    bool all_reserved = true;
    for (const auto& [relative, reservation] : files_) all_reserved = all_reserved && reservation.data_reserved;
    return {
        {"data_reserved", all_reserved},
        {"file_count", static_cast<std::uint64_t>(files_.size())},
        {"requested_bytes", requested_bytes_},
        {"reserved_bytes", reserved_bytes_},
    };
}

}  // namespace zarnu
