/*
 * Takes an installed snapshot apart in stages: a read-only check of the whole manifest, removal of
 * the declared files, then removal of emptied folders and at last the root. Status is read without
 * following links and read again right before a removal, so a path that changed type in between
 * ends the run with an exception. Parents of removed entries gather in a set that is flushed at
 * the end, a step an exception skips.
 */
#include "platform/storage/snapshot_retirement.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "domain/error.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

// Absence is accepted so that a retirement that stopped halfway can be run again. Callers pass
// symlink_status, so a link fails here even when it points to a regular file.
bool absent_or_regular(const fs::file_status& status) {
    return status.type() == fs::file_type::not_found || fs::is_regular_file(status);
}

std::ptrdiff_t depth(const fs::path& path) { return std::distance(path.begin(), path.end()); }

}  // namespace

void validate_snapshot_retirement(const SnapshotManifest& manifest, const fs::path& root) {
    const fs::file_status own = fs::symlink_status(root);
    if (own.type() == fs::file_type::not_found) return;
    require(fs::is_directory(own), "unsafe_path", "Managed snapshot retirement requires an ordinary directory");
    for (const auto& [path, file] : manifest.files) {
        const fs::path target = safe_join(root, path, true);
        require(absent_or_regular(fs::symlink_status(target)), "unsafe_path",
                "A managed snapshot path became a link or special file; it was preserved");
    }
}

bool retire_snapshot_files(const SnapshotManifest& manifest, const fs::path& root,
                           const std::function<void()>& on_step) {
    validate_snapshot_retirement(manifest, root);
    const fs::path base = tree_root(root);
    // With no root there is nothing left over, hence false.
    if (!fs::exists(fs::status(base))) return false;

    std::set<fs::path> ancestors;
    std::set<fs::path> to_flush;
    for (const auto& [path, file] : manifest.files) {
        if (on_step) on_step();
        const fs::path target = safe_join(base, path, true);
        const fs::file_status own = fs::symlink_status(target);
        // Someone changed the tree after the validation: stop without touching it.
        require(absent_or_regular(own), "unsafe_path", "Changed managed paths were preserved");
        if (fs::is_regular_file(own)) {
            require(remove_entry(target), "file_remove", "Cannot remove a declared managed file");
            to_flush.insert(target.parent_path());
        }
        // A file that is already gone still contributes its folders, so a repeated run can clear
        // what an earlier one left empty. For base/a/b/f this adds base/a/b and base/a; the base
        // is handled separately below.
        for (fs::path folder = target.parent_path(); !folder.empty() && folder != base;
             folder = folder.parent_path()) {
            ancestors.insert(folder);
        }
    }

    // Deepest first, so a folder is only judged once everything below it was.
    std::vector<fs::path> folders(ancestors.begin(), ancestors.end());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    for (const fs::path& folder : folders) {
        const fs::file_status own = fs::symlink_status(folder);
        if (own.type() == fs::file_type::not_found) continue;
        require(fs::is_directory(own), "unsafe_path", "Changed managed directory was preserved");
        if (!fs::is_empty(folder)) continue;
        require(remove_entry(folder), "file_remove", "Cannot retire empty managed directory");
        // A removed folder can no longer be flushed; the changed directory is now its parent.
        to_flush.erase(folder);
        to_flush.insert(folder.parent_path());
    }

    const bool root_remains = !fs::is_empty(base);
    if (!root_remains) {
        require(remove_entry(base), "file_remove", "Cannot retire empty snapshot directory");
        to_flush.erase(base);
        to_flush.insert(base.parent_path());
    }

    for (const fs::path& folder : to_flush) sync_directory(folder);
    return root_remains;
}

}  // namespace zarnu
