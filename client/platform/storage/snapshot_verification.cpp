/*
 * Compares a folder with a manifest in two stages: a walk over what is on disk, then a pass over
 * what the manifest lists, hashing the contents. The strict check throws at the first difference,
 * while the damage survey records file differences and carries on. Both share the walk and the
 * progress step, whose exception is also the way a cancellation leaves a hash in progress.
 */
#include "platform/storage/snapshot_verification.hpp"

#include <system_error>

#include "domain/error.hpp"
#include "platform/files/tree.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_tree_entries = 250000;

void require_tree_root(const fs::path& root) {
    // The first status follows links and would accept a link to a folder; the second looks at the
    // name itself and rules that out.
    require(fs::is_directory(fs::status(root)) && !fs::is_symlink(fs::symlink_status(root)), "unsafe_path",
            "Game content directory is missing or linked");
}

// Hands every entry that is not a folder to `visit` with its relative text
// and its own status. Links and names that could not come from a portable
// manifest stop the walk.
template <typename Visit>
void walk_files(const fs::path& root, Visit&& visit) {
    walk_tree(
        root, max_tree_entries, "Game directory entry count exceeds bounds",
        [&](const fs::directory_entry& entry, const std::string& text) {
            const fs::file_status own = entry.symlink_status();
            // Folders are not handed on, so an extra empty folder does not count as a difference.
            if (!fs::is_directory(own)) visit(text, own);
        },
        "Game tree contains a symbolic link");
}

}  // namespace

void report(const ProgressCallback& progress, std::uint64_t done, std::uint64_t total) {
    if (!progress) return;
    if (progress(done, total)) return;
    throw Error("cancelled", "Operation cancelled at a safe boundary");
}

void verify_snapshot_tree(const SnapshotManifest& manifest, const fs::path& root, ProgressCallback progress) {
    require_tree_root(root);

    // A tree yields each path once and the walk accepts listed paths alone, so equal counts prove
    // that no file is missing. With three files listed and two found, the walk passes and the
    // comparison after it throws.
    std::uint64_t files = 0;
    walk_files(root, [&](const std::string& text, const fs::file_status& own) {
        require(fs::is_regular_file(own) && manifest.files.contains(text), "unexpected_file",
                "Game tree contains an unmanaged file");
        require(++files <= manifest.files.size(), "size_limit", "Game tree contains too many files");
    });
    require(files == manifest.files.size(), "missing_file", "Game content is incomplete; repair is available");

    const std::uint64_t total = manifest.expanded_length;
    std::uint64_t done = 0;
    for (const auto& [path, file] : manifest.files) {
        // Reporting before the file is opened gives the caller a chance to cancel between files,
        // even when they are empty.
        report(progress, done, total);
        const fs::path target = safe_join(root, path, true);

        // The hook stays empty when nobody listens. Otherwise it adds the position within this
        // file to the sum of the finished ones: after a file of 100 bytes, 25 bytes into the next
        // is reported as 125.
        ProgressCallback hook;
        if (progress) {
            hook = [&, length = file.length](std::uint64_t file_done, std::uint64_t file_total) {
                // The hashing takes the size again when it opens the file; a
                // file that changed since the size test must not be read on.
                require(file_total == length && file_done <= length, "content_mismatch",
                        "File changed beyond its declared verification bound");
                report(progress, done + file_done, total);
                return true;
            };
        }
        // The size test comes first so that a file of the wrong size is never read.
        const bool matches = fs::is_regular_file(fs::status(target)) && fs::file_size(target) == file.length &&
                             digest_file_progress(target, "sha256", hook) == file.sha256;
        require(matches, "content_mismatch", "Game content differs from the verified manifest: " + path);

        // Only a missing owner bit is a difference; an executable bit on a file not marked
        // executable is not looked at.
        if (file.executable) {
            const fs::perms permissions = fs::status(target).permissions();
            require((permissions & fs::perms::owner_exec) != fs::perms::none, "content_mode",
                    "Game executable permission is missing");
        }
        done += file.length;
    }
    report(progress, done, total);
}

DamagedFiles damaged_snapshot_files(const SnapshotManifest& manifest, const fs::path& root, ProgressCallback progress,
                                    std::size_t limit) {
    DamagedFiles damaged;
    // The limit caps the stored paths, not the count: five damaged entries with a limit of two
    // give a count of 5 and two paths. Entries found by the walk come first, then those from the
    // manifest pass.
    auto record = [&](const std::string& text) {
        ++damaged.count;
        if (damaged.paths.size() < limit) damaged.paths.push_back(text);
    };

    require_tree_root(root);
    walk_files(root, [&](const std::string& text, const fs::file_status& own) {
        if (!fs::is_regular_file(own) || !manifest.files.contains(text)) record(text);
    });

    const std::uint64_t total = manifest.expanded_length;
    std::uint64_t done = 0;
    for (const auto& [path, file] : manifest.files) {
        report(progress, done, total);
        const fs::path target = safe_join(root, path, true);

        // The error_code forms keep a failed query on one file from ending the survey; such a file
        // is recorded as damaged. A missing file, or a folder in its place, ends up here too.
        std::error_code status_error;
        const bool regular = fs::is_regular_file(fs::status(target, status_error));
        std::error_code size_error;
        const std::uintmax_t size = regular ? fs::file_size(target, size_error) : 0;
        if (!regular || status_error || size_error || size != file.length) {
            record(path);
            // Skipped files still advance the progress by their declared length, so later reports
            // keep their place in the total.
            done += file.length;
            continue;
        }

        ProgressCallback hook;
        if (progress) {
            hook = [&](std::uint64_t file_done, std::uint64_t) {
                report(progress, done + file_done, total);
                return true;
            };
        }
        bool matched = false;
        // An Error while hashing leaves matched false and so marks the file as damaged.
        // Cancellation must pass through, or the survey would go on and blame the file for it.
        try {
            matched = digest_file_progress(target, "sha256", hook) == file.sha256;
        } catch (const Error& error) {
            if (error.code == "cancelled") throw;
        }
        if (!matched) {
            record(path);
        } else if (file.executable &&
                   (fs::status(target).permissions() & fs::perms::owner_exec) == fs::perms::none) {
            record(path);
        }
        done += file.length;
    }
    report(progress, done, total);
    return damaged;
}

}  // namespace zarnu
