#pragma once

// Plain trees: folders the system made for itself, holding only folders and
// regular files with portable names. They are measured and removed without
// following links; anything else in them stops the operation first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zarnu {

// The root as an absolute path without a trailing separator, so that climbing
// from a file below it meets it exactly and its parent is a real folder.
std::filesystem::path tree_root(const std::filesystem::path& root);

// Walks the tree below root without following links and hands every entry,
// folders included, to `visit` with its text relative to root. Before that
// each entry counts against max_entries ("size_limit" with `too_many`) and its
// text must be a portable managed path with no link on the way ("unsafe_path").
// With `link_refusal` a link itself is refused with that sentence before its
// name is looked at.
using TreeVisit = std::function<void(const std::filesystem::directory_entry&, const std::string&)>;
void walk_tree(const std::filesystem::path& root, std::uint64_t max_entries, const std::string& too_many,
               const TreeVisit& visit, const char* link_refusal = nullptr);

// Total bytes of the regular files below root; 0 when root does not exist.
// More than max_entries entries fail "size_limit".
std::uint64_t tree_bytes(const std::filesystem::path& root, std::uint64_t max_entries);

// Checks the whole tree, then removes it and flushes its parent. A missing
// root is no error.
void remove_plain_tree(const std::filesystem::path& root);

// Removes one file, link or empty folder, never following a link; true when
// something was removed, false when nothing was there. Throws "file_remove"
// naming the path.
bool remove_entry(const std::filesystem::path& path);

// The names in a folder, in listing order, without following a link at the
// folder itself. Throws "file_read" with a sentence naming the folder, the
// error and what the user can do.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// Removes whatever stands at path, a folder with its whole tree, never
// following a link and never entering another file system mounted below.
// The user owns the data folder, so a folder of theirs that is read-only or
// closed is made accessible to them first; a folder of another user is left
// as it is. A missing path is no error. Throws "file_remove" naming the
// entry that stays, or the sentence of a folder it cannot list.
void remove_tree(const std::filesystem::path& path);

// Makes a folder of the user's own that they may not list, enter or change
// accessible to them, never through a link; leaves any other entry as it is.
// Throws "permissions" naming the folder when its mode cannot be changed.
void open_owned_folder(const std::filesystem::path& path);

// Refuses ("file_remove") before anything is removed when `remove_tree` could
// not finish: another file system mounted at or below path, an immutable or
// append-only node there or its folder, a read-only file system, a folder of
// another user below path that this user may not empty, or one it cannot
// list. Folders of the user are made accessible on the way, as `remove_tree`
// would, and given their modes back when it refuses. A missing path passes.
void require_removable_tree(const std::filesystem::path& path);

// Makes room for a file to be written at path: whatever other than a regular
// file stands there (a folder, a link, a pipe) is removed as `remove_tree`
// removes it; a link is removed itself, never followed.
void clear_for_file(const std::filesystem::path& path);

// Best-effort recursive removal, as `remove_tree`: true when nothing went
// wrong (a missing path included). Never throws.
bool remove_path_quietly(const std::filesystem::path& path);

}  // namespace zarnu
