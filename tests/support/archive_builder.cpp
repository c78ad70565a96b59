/*
 * Turns lists of files or tar entries into tar archives, zstd frames and the manifests that
 * describe them. Archives are made in two ways: the writer class streams each tar block through
 * zstd into a caller's sink, while the string functions build the whole tar in memory and then
 * compress it. Both share the same entry writer and the same compression loop, so headers and
 * options mean the same in each. The streaming route needs its finish call after the last entry,
 * since that alone ends the tar and the zstd frame in order. Manifests are first composed as JSON
 * and then parsed, and further helpers patch tar headers, inspect frames or write the files to
 * disk.
 */
#include "archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "domain/crypto.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

namespace {

struct ZstdContextDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using ZstdContext = std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter>;

// zstd returns counts and error codes in the same size_t, so a result has to pass through
// ZSTD_isError before it is used as a number.
void check_zstd(std::size_t result, const char* step) {
    if (ZSTD_isError(result)) throw std::runtime_error(std::string(step) + ": " + ZSTD_getErrorName(result));
}

// Parameters are set before any input, so they hold for the whole frame. A window_log of 0 leaves
// the window to the compression level.
ZstdContext compression_context(const ZstdOptions& options) {
    ZstdContext context(ZSTD_createCCtx());
    if (!context) throw std::runtime_error("cannot create a zstd compression context");
    check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level), "level");
    if (options.window_log != 0) {
        check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, options.window_log), "window");
    }
    return context;
}

// Feeds input through the compressor with the given directive until it is
// consumed (and, for an end, until the frame is flushed).
void compress(ZSTD_CCtx* context, std::string_view input, ZSTD_EndDirective directive,
              const SnapshotArchiveWriter::Sink& sink) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::string out(ZSTD_CStreamOutSize(), '\0');
    while (true) {
        ZSTD_outBuffer buffer{out.data(), out.size(), 0};
        const std::size_t remaining = ZSTD_compressStream2(context, &buffer, &in, directive);
        check_zstd(remaining, "compress");
        // The view points into the local buffer, which the next round overwrites, so a sink must
        // copy whatever it wants to keep.
        if (buffer.pos > 0) sink(std::string_view(out.data(), buffer.pos));
        // The return value settles only the end directive, where 0 means the frame is fully
        // flushed. While continuing it is just a hint, so the consumed input decides. Compressed
        // bytes may then stay inside the context, and the sink may see nothing until a later call.
        const bool done = directive == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
        if (done) return;
    }
}

// A hard link is given the regular file type; what makes it a link is the target that write_entry
// sets.
int entry_type(TarEntryType type) {
    switch (type) {
    case TarEntryType::file: return AE_IFREG;
    case TarEntryType::directory: return AE_IFDIR;
    case TarEntryType::symlink: return AE_IFLNK;
    case TarEntryType::hardlink: return AE_IFREG;
    case TarEntryType::fifo: return AE_IFIFO;
    }
    return AE_IFREG;
}

// libarchive's warnings are negative too, so they throw just like failures. The error text can be
// null, hence the fallback.
void check_archive(struct archive* tar, int result, const char* step) {
    if (result < ARCHIVE_OK) {
        const char* text = archive_error_string(tar);
        throw std::runtime_error(std::string(step) + ": " + (text ? text : "libarchive failure"));
    }
}

using TarWriter = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// A tar writer in the format, without compression, handing its blocks to `write`.
TarWriter open_tar_writer(TarFormat format, void* client, archive_write_callback* write) {
    TarWriter tar(archive_write_new(), &archive_write_free);
    if (!tar) throw std::runtime_error("cannot create a tar writer");
    switch (format) {
    case TarFormat::pax: check_archive(tar.get(), archive_write_set_format_pax(tar.get()), "pax"); break;
    case TarFormat::ustar: check_archive(tar.get(), archive_write_set_format_ustar(tar.get()), "ustar"); break;
    case TarFormat::gnu: check_archive(tar.get(), archive_write_set_format_gnutar(tar.get()), "gnutar"); break;
    }
    check_archive(tar.get(), archive_write_add_filter_none(tar.get()), "filter");
    // The client pointer is handed back on every write, so it must outlive the returned writer.
    // Format and filter have to be chosen before this call.
    check_archive(tar.get(), archive_write_open(tar.get(), client, nullptr, write, nullptr), "open");
    return tar;
}

void write_entry(struct archive* tar, const TarEntry& entry) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> header(archive_entry_new(),
                                                                               &archive_entry_free);
    if (!header) throw std::runtime_error("cannot create a tar entry");
    archive_entry_set_pathname(header.get(), entry.path.c_str());
    archive_entry_set_filetype(header.get(), static_cast<unsigned>(entry_type(entry.type)));
    archive_entry_set_perm(header.get(), entry.mode);
    // Time and owner are fixed so that headers depend only on the entry, not on when or by whom
    // the archive is built.
    archive_entry_set_mtime(header.get(), 1700000000, 0);
    archive_entry_set_uid(header.get(), 0);
    archive_entry_set_gid(header.get(), 0);
    if (entry.type == TarEntryType::symlink) archive_entry_set_symlink(header.get(), entry.link_target.c_str());
    if (entry.type == TarEntryType::hardlink) archive_entry_set_hardlink(header.get(), entry.link_target.c_str());
    for (const auto& [name, value] : entry.xattrs) {
        archive_entry_xattr_add_entry(header.get(), name.c_str(), value.data(), value.size());
    }
    // A declared size overrides the real one, which lets the header disagree with the content.
    // With 5 bytes of content and a declared size of 10, the header says 10 and libarchive fills
    // the other 5 with zeros.
    const auto content_size = entry.type == TarEntryType::file ? static_cast<std::int64_t>(entry.content.size()) : 0;
    archive_entry_set_size(header.get(), entry.declared_size.value_or(content_size));
    // Regions are only accepted within the size, so the size comes first.
    for (const auto& [offset, length] : entry.sparse) archive_entry_sparse_add_entry(header.get(), offset, length);

    check_archive(tar, archive_write_header(tar, header.get()), "header");
    if (!entry.content.empty()) {
        const la_ssize_t written = archive_write_data(tar, entry.content.data(), entry.content.size());
        // Only a negative result is an error. A declared size below the content length makes
        // libarchive accept fewer bytes, and that short count passes.
        if (written < 0) check_archive(tar, static_cast<int>(written), "data");
    }
    // Finishing here writes the zero padding up to the next 512-byte boundary, so a failure is
    // reported for this entry.
    check_archive(tar, archive_write_finish_entry(tar), "finish entry");
}

}  // namespace

std::vector<TarEntry> tar_entries(const std::vector<SnapshotFile>& files) {
    std::vector<TarEntry> entries;
    entries.reserve(files.size());
    for (const auto& file : files) {
        TarEntry entry;
        entry.path = file.path;
        entry.content = file.content;
        entry.mode = file.executable ? 0755 : 0644;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// State behind the writer. It lives on the heap, so the address given to libarchive as client
// stays valid for as long as the writer holds it.
struct SnapshotArchiveWriter::Impl {
    Sink sink;
    ZstdContext zstd;
    std::size_t trailing_zeros = 0;
    // Declared after the sink and the zstd context so that it is destroyed before them: freeing an
    // unclosed archive closes it, which can still call write_callback.
    TarWriter tar{nullptr, &archive_write_free};
    bool finished = false;

    static la_ssize_t write_callback(struct archive*, void* self, const void* data, std::size_t size) {
        auto* impl = static_cast<Impl*>(self);
        try {
            compress(impl->zstd.get(), std::string_view(static_cast<const char*>(data), size), ZSTD_e_continue,
                     impl->sink);
        } catch (const std::exception&) {
            // An exception must not unwind through libarchive's C code, so it becomes a failure
            // code that check_archive turns back into an exception. The original message is lost
            // on the way.
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }
};

SnapshotArchiveWriter::SnapshotArchiveWriter(Sink sink, TarFormat format, ZstdOptions zstd, std::size_t trailing_zeros)
    : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::move(sink);
    // The sink and the context are in place before the tar writer opens, because its callback uses
    // both.
    impl_->zstd = compression_context(zstd);
    impl_->trailing_zeros = trailing_zeros;
    impl_->tar = open_tar_writer(format, impl_.get(), &Impl::write_callback);
}

// Defined here because destroying the unique_ptr needs the complete Impl. Destruction does not end
// the zstd frame; only finish() does.
SnapshotArchiveWriter::~SnapshotArchiveWriter() = default;

void SnapshotArchiveWriter::add(const TarEntry& entry) {
    if (impl_->finished) throw std::logic_error("the archive is finished");
    write_entry(impl_->tar.get(), entry);
}

// Order matters: closing the tar sends its end-of-archive blocks through the callback, the extra
// zeros follow them, and the end directive then seals everything in one frame. A repeated call
// after success does nothing.
void SnapshotArchiveWriter::finish() {
    if (impl_->finished) return;
    check_archive(impl_->tar.get(), archive_write_close(impl_->tar.get()), "close");
    const std::string zeros(64 * 1024, '\0');
    // Zeros go out in pieces of at most 64 KiB, so a large count needs little memory. For 150000
    // the pieces are 65536, 65536 and 18928 bytes.
    for (std::size_t left = impl_->trailing_zeros; left > 0;) {
        const std::size_t piece = std::min(left, zeros.size());
        compress(impl_->zstd.get(), std::string_view(zeros.data(), piece), ZSTD_e_continue, impl_->sink);
        left -= piece;
    }
    compress(impl_->zstd.get(), {}, ZSTD_e_end, impl_->sink);
    impl_->finished = true;
}

// Returns the uncompressed tar. The string is declared before the writer, so it is still alive if
// an exception makes the writer close during cleanup.
std::string tar_stream(const std::vector<TarEntry>& entries, TarFormat format) {
    std::string out;
    auto append = [](struct archive*, void* self, const void* data, std::size_t size) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    };
    TarWriter tar = open_tar_writer(format, &out, append);
    for (const auto& entry : entries) write_entry(tar.get(), entry);
    check_archive(tar.get(), archive_write_close(tar.get()), "close");
    return out;
}

// Changes the type flag of the first 512-byte block whose name field equals the name, then
// recomputes the checksum so that readers still accept the header. It edits the tar in place and
// throws if no block matches.
void retype_tar_entry(std::string& tar, std::string_view name, char type_flag) {
    constexpr std::size_t block = 512;
    constexpr std::size_t name_field = 100;
    constexpr std::size_t checksum_offset = 148;
    constexpr std::size_t checksum_size = 8;
    constexpr std::size_t type_offset = 156;
    for (std::size_t at = 0; at + block <= tar.size(); at += block) {
        const std::string_view field(tar.data() + at, name_field);
        // The name field ends at its first NUL, or fills all 100 bytes without one. Names of 100
        // or more characters never match.
        if (field.substr(0, field.find('\0')) != name || name.size() >= name_field) continue;
        tar[at + type_offset] = type_flag;
        // The checksum counts its own field as eight spaces.
        std::fill_n(tar.begin() + static_cast<std::ptrdiff_t>(at + checksum_offset), checksum_size, ' ');
        unsigned sum = 0;
        // Bytes are added as unsigned, since a signed char would subtract for values above 127.
        // The largest sum, 512 times 255, is 377000 in octal and fits six digits.
        for (std::size_t i = 0; i < block; ++i) sum += static_cast<unsigned char>(tar[at + i]);
        char digits[checksum_size];
        std::snprintf(digits, sizeof digits, "%06o", sum);
        // Six digits and the NUL are copied, and the eighth byte keeps its space. A sum of 5000
        // becomes 011610, NUL, space.
        std::copy_n(digits, 7, tar.begin() + static_cast<std::ptrdiff_t>(at + checksum_offset));
        return;
    }
    throw std::runtime_error("no ustar header named " + std::string(name));
}

std::string zstd_frame(std::string_view data, const ZstdOptions& options) {
    ZstdContext context = compression_context(options);
    std::string out;
    auto sink = [&](std::string_view piece) { out.append(piece); };
    // Ending in the first call tells zstd the total size, so it can record it in the header and
    // shrink the window to fit small input.
    if (options.known_size) {
        compress(context.get(), data, ZSTD_e_end, sink);
    } else {
        // Input given before the end directive leaves the content size open,
        // so the frame keeps the window it was asked for.
        compress(context.get(), data, ZSTD_e_continue, sink);
        compress(context.get(), {}, ZSTD_e_end, sink);
    }
    return out;
}

// Layout is the skippable magic number, a 32-bit length and the payload, both numbers
// little-endian. A payload of 300 bytes gives the length bytes 2C 01 00 00.
std::string zstd_skippable_frame(std::string_view payload) {
    std::string frame = {'\x50', '\x2A', '\x4D', '\x18'};
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    frame.append(payload);
    return frame;
}

// Reads the header at the start of the frame without decompressing. A frame made with window_log
// 20 and no known size reports 1048576.
std::uint64_t zstd_window_size(std::string_view frame) {
    ZSTD_frameHeader header{};
    check_zstd(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), "frame header");
    return header.windowSize;
}

std::string snapshot_archive(const std::vector<TarEntry>& entries, TarFormat format, const ZstdOptions& zstd,
                             std::size_t trailing_zeros) {
    std::string tar = tar_stream(entries, format);
    // The zeros are added before compression, so they end up inside the frame after the tar's own
    // end, as in SnapshotArchiveWriter::finish.
    tar.append(trailing_zeros, '\0');
    return zstd_frame(tar, zstd);
}

namespace {

// An explicit option wins, then the first executable file in list order; with neither, the result
// is empty.
std::string manifest_executable(const std::vector<SnapshotFile>& files, const ManifestOptions& options) {
    if (!options.executable.empty()) return options.executable;
    for (const auto& file : files) {
        if (file.executable) return file.path;
    }
    return {};
}

}  // namespace

nlohmann::json snapshot_document(const std::vector<SnapshotFile>& files, std::uint64_t archive_length,
                                 const std::string& archive_sha256, const ManifestOptions& options) {
    // Starting from an explicit array makes an empty file list serialize as [] rather than null.
    nlohmann::json inventory = nlohmann::json::array();
    std::uint64_t expanded = 0;
    for (const auto& file : files) {
        // The modes are decimal: 493 is 0755 and 420 is 0644, matching what tar_entries assigns.
        inventory.push_back({{"path", file.path},
                             {"length", file.content.size()},
                             {"mode", file.executable ? 493 : 420},
                             {"sha256", digest(file.content, "sha256")}});
        // Only file contents count, not tar headers or padding, so files of 5 and 7 bytes give 12.
        expanded += file.content.size();
    }
    return {{"schema_version", 1},
            {"build_id", options.build_id},
            {"platform", options.platform},
            {"executable", manifest_executable(files, options)},
            {"archive",
             {{"format", "tar.zst-v1"},
              {"target", options.archive_target},
              {"length", archive_length},
              {"sha256", archive_sha256}}},
            {"files", inventory},
            {"expanded_length", expanded}};
}

SnapshotManifest snapshot_manifest(const std::vector<SnapshotFile>& files, std::uint64_t archive_length,
                                   const std::string& archive_sha256, const ManifestOptions& options) {
    return SnapshotManifest::parse(snapshot_document(files, archive_length, archive_sha256, options));
}

// Takes length and digest from the archive bytes themselves, so the manifest matches exactly the
// archive passed in.
SnapshotManifest snapshot_manifest(const std::vector<SnapshotFile>& files, std::string_view archive,
                                   const ManifestOptions& options) {
    return snapshot_manifest(files, archive.size(), digest(archive, "sha256"), options);
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Failing to open the file is caught here as well, because writing to an unopened stream
    // leaves it in a failed state.
    if (!out.good()) throw std::runtime_error("cannot write " + path.string());
}

void write_snapshot_tree(const fs::path& root, const std::vector<SnapshotFile>& files) {
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    for (const auto& file : files) {
        const fs::path target = root / file.path;
        // Walks from the file's folder up to the root, so a/b/c.txt visits a/b and then a. The
        // walk stops only on a path equal to root, so file paths must be relative and stay below
        // it.
        for (fs::path folder = target.parent_path(); folder != root; folder = folder.parent_path()) {
            if (!fs::exists(folder)) fs::create_directories(folder);
            // Permissions are set explicitly, also on folders that already existed, so the result
            // does not depend on the umask.
            fs::permissions(folder, fs::perms::owner_all);
        }
        write_bytes(target, file.content);
        fs::permissions(target, file.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
}

}  // namespace zarnu::testing
