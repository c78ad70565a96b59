#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zarnu {

// One file of a snapshot's inventory.
struct PackageFile {
    std::uint64_t length = 0;
    std::string sha256;
    bool executable = false;  // mode 0755 rather than 0644
};

// A parsed snapshot manifest: one "tar.zst-v1" archive and the exact inventory
// of ordinary files it expands to. Launcher descriptors, bootstrap contracts
// and game manifests are snapshot manifests with keys of their own, which they
// read from `document`.
struct SnapshotManifest {
    nlohmann::json document;  // the whole document as received, unknown keys included
    std::string build_id;
    std::string platform;
    std::string executable;
    std::string archive_target;
    std::uint64_t archive_length = 0;
    std::uint64_t expanded_length = 0;
    std::string archive_sha256;
    // Keyed by the path exactly as written (case kept), in bytewise order.
    std::map<std::string, PackageFile> files;

    static SnapshotManifest parse(const nlohmann::json& document);

    // The greatest native length of any inventory path; 0 for an empty inventory.
    std::uint64_t longest_native_path() const;
};

// A length from a manifest: a non-negative JSON integer.
std::uint64_t size_value(const nlohmann::json& value);

// A digest from a manifest: exactly 64 characters of 0-9 and a-f. A value that
// is not a string raises the JSON library's type error for the caller's parser
// to turn into its own sentence.
std::string sha256(const nlohmann::json& value);

}  // namespace zarnu
