#pragma once

// Real "tar.zst-v1" snapshot archives for tests and benchmarks: tar streams
// written by libarchive's writer, compressed by libzstd, and the manifests
// that authenticate them. Hostile archives are built from the same pieces
// (links, folders, odd modes, extended attributes, sparse entries, extra
// frames, large windows).
//
// Nothing here depends on GoogleTest, so benchmarks can use it too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/snapshot_manifest.hpp"

namespace zarnu::testing {

// One file of a snapshot as a test wants it.
struct SnapshotFile {
    std::string path;
    std::string content;
    bool executable = false;
};

enum class TarEntryType { file, directory, symlink, hardlink, fifo };

// One tar entry, as ordinary or as hostile as a test needs.
struct TarEntry {
    std::string path;
    std::string content;
    unsigned mode = 0644;  // the low twelve mode bits
    TarEntryType type = TarEntryType::file;
    std::string link_target;                                      // symlink or hardlink
    std::vector<std::pair<std::string, std::string>> xattrs;      // name, value
    std::vector<std::pair<std::int64_t, std::int64_t>> sparse;    // offset, length of data regions
    std::optional<std::int64_t> declared_size;                    // header size when not content.size()
};

enum class TarFormat { pax, ustar, gnu };

struct ZstdOptions {
    int level = 3;
    int window_log = 0;          // 0: the library's choice for the level
    bool known_size = true;      // a single call that lets the frame record its content size
};

// Entries for the files in their order, with modes 0755 or 0644.
std::vector<TarEntry> tar_entries(const std::vector<SnapshotFile>& files);

// Builds a tar stream and compresses it into exactly one Zstandard frame while
// the entries are added, so large archives never sit in memory as a whole.
class SnapshotArchiveWriter {
public:
    using Sink = std::function<void(std::string_view)>;

    // `trailing_zeros` are zero bytes put into the frame after the tar stream's end.
    SnapshotArchiveWriter(Sink sink, TarFormat format = TarFormat::pax, ZstdOptions zstd = {},
                          std::size_t trailing_zeros = 0);
    ~SnapshotArchiveWriter();
    SnapshotArchiveWriter(const SnapshotArchiveWriter&) = delete;
    SnapshotArchiveWriter& operator=(const SnapshotArchiveWriter&) = delete;

    void add(const TarEntry& entry);
    // Ends the tar stream and the frame; nothing can be added afterwards.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The uncompressed tar stream of the entries.
std::string tar_stream(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::pax);

// Rewrites the type flag of the ustar header named `name` in a tar stream
// (and its checksum), for entries the writer would not produce as asked,
// such as a folder whose name lacks the trailing "/".
void retype_tar_entry(std::string& tar, std::string_view name, char type_flag);

// One Zstandard frame holding `data`.
std::string zstd_frame(std::string_view data, const ZstdOptions& options = {});

// A skippable Zstandard frame holding `payload`.
std::string zstd_skippable_frame(std::string_view payload);

// The window size a frame declares in its header.
std::uint64_t zstd_window_size(std::string_view frame);

// A "tar.zst-v1" archive of the entries, in one frame.
std::string snapshot_archive(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::pax,
                             const ZstdOptions& zstd = {}, std::size_t trailing_zeros = 0);

struct ManifestOptions {
    std::string build_id = "build-1";
    std::string platform = "macos-aarch64";
    std::string executable;  // empty: the first executable file
    std::string archive_target = "snapshots/build-1.tar.zst";
};

// The manifest document of `files` that authenticates an archive of
// `archive_length` bytes with digest `archive_sha256`.
nlohmann::json snapshot_document(const std::vector<SnapshotFile>& files, std::uint64_t archive_length,
                                 const std::string& archive_sha256, const ManifestOptions& options = {});

// That document as the manifest parser returns it.
SnapshotManifest snapshot_manifest(const std::vector<SnapshotFile>& files, std::uint64_t archive_length,
                                   const std::string& archive_sha256, const ManifestOptions& options = {});

// A manifest of `files` authenticating the archive bytes `archive`.
SnapshotManifest snapshot_manifest(const std::vector<SnapshotFile>& files, std::string_view archive,
                                   const ManifestOptions& options = {});

// Writes bytes to a file, replacing it.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// Writes a snapshot's files into `root` as an extraction would leave them
// (folders 0700, files 0600 or 0700).
void write_snapshot_tree(const std::filesystem::path& root, const std::vector<SnapshotFile>& files);

}  // namespace zarnu::testing
