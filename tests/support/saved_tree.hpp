#pragma once

// Exact copies of small trees, so that a test can save the state a step left
// and lay it out again in place: what a crash loop restores at each point
// instead of running the operation again from the start.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zarnu::testing {

// What tells the state of the nodes at and below `path` from another: each
// node's name, kind, identity, owner, mode, link count, size and change
// times, read without opening a file. Any change to a node's bytes, mode,
// owner, links or access list moves its change time, so two equal
// fingerprints of one tree name the same contents.
std::string fingerprint(const std::filesystem::path& path);

// The states of a few entries, each saved under a folder of the caller's as
// an exact copy (kind, bytes, mode, owner, extended attributes and access
// lists, times, hard links among them; nothing followed through a link, and
// nothing through the file layer's seam, so that a watch of it may save),
// and laid out again in place once.
class SavedEntries {
public:
    SavedEntries(std::vector<std::filesystem::path> entries, std::filesystem::path store);

    // Saves the entries as they are now, unless they are as an earlier saved
    // state left them; returns the state's number.
    std::size_t save();
    // Replaces each entry with what it was in that state (or removes it,
    // when it did not exist then). A state is laid out at most once: its
    // copy is moved into place where the volume allows.
    void restore(std::size_t state);

private:
    std::filesystem::path copy_of(std::size_t state, std::size_t entry) const;

    std::vector<std::filesystem::path> entries_;
    std::filesystem::path store_;
    std::map<std::string, std::size_t> states_;  // by the fingerprint of every entry
};

}  // namespace zarnu::testing
