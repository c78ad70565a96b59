/*
 * Walks, measures and deletes folder trees under one rule for what they may contain. Removal first
 * runs the measuring pass over the whole tree, which itself relies on the walk, so a forbidden
 * entry throws while everything is still in place. No state is kept between calls; each one reads
 * the disk afresh.
 */
#include "platform/tree.hpp"

#include <limits>

#include "domain/error.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t removal_entry_bound = 250000;

}  // namespace

fs::path tree_root(const fs::path& root) {
    // Normalizing keeps a trailing separator: "/a/b/" has no filename part, and its parent_path is
    // the wanted "/a/b".
    fs::path absolute = fs::absolute(root).lexically_normal();
    return absolute.has_filename() ? absolute : absolute.parent_path();
}

void walk_tree(const fs::path& root, std::uint64_t max_entries, const std::string& too_many, const TreeVisit& visit,
               const char* link_refusal) {
    std::uint64_t entries = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // Counting comes first to bound the work: with a limit of 3, the fourth entry throws
        // before its name is examined.
        require(++entries <= max_entries, "size_limit", too_many);
        if (link_refusal != nullptr) require(!entry.is_symlink(), "unsafe_path", link_refusal);
        // Manifests compare keys byte for byte with "/" between components.
        const std::string text = path_utf8(entry.path().lexically_relative(root));
        // Refuses unportable names and a link at the entry or any folder above it.
        safe_join(root, text, true);
        visit(entry, text);
    }
}

std::uint64_t tree_bytes(const fs::path& root, std::uint64_t max_entries) {
    fs::file_status status = fs::status(root);
    if (status.type() == fs::file_type::not_found) return 0;
    // fs::status follows links, so the second look is what refuses a root that links to a folder.
    require(fs::is_directory(status) && !fs::is_symlink(fs::symlink_status(root)), "unsafe_path",
            "Expected a plain directory");

    std::uint64_t total = 0;
    walk_tree(root, max_entries, "Directory entry count exceeds bounds",
              [&](const fs::directory_entry& entry, const std::string&) {
                  fs::file_status own = entry.symlink_status();
                  require(!fs::is_symlink(own) && (fs::is_directory(own) || fs::is_regular_file(own)), "unsafe_path",
                          "Tree contains a link or special file");
                  if (fs::is_regular_file(own)) {
                      std::uint64_t size = entry.file_size();
                      // Comparing with the room left avoids a sum that could wrap.
                      require(size <= std::numeric_limits<std::uint64_t>::max() - total, "size_limit",
                              "Tree size overflowed");
                      total += size;
                  }
              });
    return total;
}

void remove_plain_tree(const fs::path& root) {
    // symlink_status looks at a link itself, so a dangling one is refused here instead of passing
    // for a missing root.
    fs::file_status status = fs::symlink_status(root);
    if (status.type() == fs::file_type::not_found) return;
    require(fs::is_directory(status), "unsafe_path", "Tree cleanup requires an ordinary directory");
    // Everything is checked before anything is deleted.
    tree_bytes(root, removal_entry_bound);
    fs::remove_all(root);
    // With a trailing separator left on, parent_path would name the folder just deleted, so
    // tree_root strips it first.
    sync_directory(tree_root(root).parent_path());
}

bool remove_path_quietly(const fs::path& path) {
    try {
        std::error_code error;
        fs::remove_all(path, error);
        return !error;
    } catch (...) {
        return false;
    }
}

}  // namespace zarnu
