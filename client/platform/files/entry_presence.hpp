#pragma once

// Whether a name is taken, asked without following a link in its last
// component: a dangling link, a folder or a file of any kind all count. And
// whether a path leads to anything once its links are followed.

#include <filesystem>

namespace zarnu {

// What an entry whose status cannot be read, for another reason than its
// absence, counts as.
enum class UnreadableEntry {
    raise,    // the question fails with std::filesystem::filesystem_error
    present,  // there, so that nothing is taken for gone that may still be
};

// Whether anything stands at `path`. A missing entry, or a path through
// something that is not a folder, is absent.
bool entry_exists(const std::filesystem::path& path, UnreadableEntry unreadable = UnreadableEntry::raise);

// Whether `path` leads to an entry once every link on its way is followed. A
// dangling link, a loop of links and a status that cannot be read lead to
// nothing.
bool exists_following_links(const std::filesystem::path& path);

}  // namespace zarnu
