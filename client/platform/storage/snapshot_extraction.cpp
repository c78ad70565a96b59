#include "platform/storage/snapshot_extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "platform/files/descriptor_holder.hpp"
#include "platform/files/entry_presence.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/paths/path_checks.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/allocated_file.hpp"
#include "platform/storage/extraction_folders.hpp"
#include "platform/storage/finishing_queue.hpp"
#include "platform/storage/flush_batch.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "platform/storage/storage_volume.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t piece_size = 65536;
constexpr int window_log_limit = 26;
constexpr std::size_t max_archive_names = 100000;
// Tar framing around each file (headers, long-name records, padding) and at
// the end of the stream (end blocks, padding to the record size).
constexpr std::uint64_t tar_overhead_per_file = 8192;
constexpr std::uint64_t tar_overhead_at_end = 10240;

struct DecoderDeleter {
    void operator()(ZSTD_DCtx* decoder) const { ZSTD_freeDCtx(decoder); }
};

// One decoding pass over the archive: exactly one ordinary Zstandard frame,
// a window of at most 2^26 bytes, at most `limit` decoded bytes, and nothing
// after the frame. It feeds the tar reader 64 KiB at a time.
class BoundedZstd {
public:
    BoundedZstd(const fs::path& path, std::uint64_t limit)
        : input_(path, std::ios::binary),
          decoder_(ZSTD_createDCtx()),
          input_buffer_(piece_size),
          output_buffer_(piece_size),
          limit_(limit) {
        require(input_.good() && decoder_ != nullptr, "archive", "Cannot open bounded snapshot decoder");
        require(!ZSTD_isError(ZSTD_DCtx_setParameter(decoder_.get(), ZSTD_d_windowLogMax, window_log_limit)),
                "archive", "Cannot set the 64 MiB decoder window limit");
        fill();
        // A skippable frame in front of the data frame is refused here too.
        static constexpr unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD};
        const auto* start = static_cast<const unsigned char*>(cursor_.src);
        require(cursor_.size >= 4 && std::equal(magic, magic + 4, start), "archive",
                "Snapshot must contain exactly one ordinary Zstandard frame");
    }

    BoundedZstd(const BoundedZstd&) = delete;
    BoundedZstd& operator=(const BoundedZstd&) = delete;

    // The next decoded piece in the output buffer; 0 once the frame is complete.
    std::size_t read() {
        if (finished_) return 0;
        ZSTD_outBuffer output{output_buffer_.data(), output_buffer_.size(), 0};
        while (true) {
            if (cursor_.pos == cursor_.size) {
                fill();
                require(cursor_.size > 0, "archive", "Snapshot frame is truncated");
            }
            const std::size_t answer = ZSTD_decompressStream(decoder_.get(), &output, &cursor_);
            require(!ZSTD_isError(answer), "archive", "Snapshot decoding failed or exceeds the 64 MiB window limit");
            require(output.pos <= limit_ - produced_, "size_limit",
                    "Decoded tar stream exceeds authenticated expansion bounds");
            if (answer != 0) {
                if (output.pos > 0) break;
                continue;
            }
            require(cursor_.pos == cursor_.size && input_.peek() == std::char_traits<char>::eof(), "archive",
                    "Trailing or concatenated Zstandard frames are forbidden");
            finished_ = true;
            break;
        }
        produced_ += output.pos;
        return output.pos;
    }

    // The tar reader's read callback. No exception may cross the tar reader,
    // so a failure becomes its error state and is kept for finish().
    static la_ssize_t callback(struct archive* archive, void* self, const void** buffer) {
        auto* decoder = static_cast<BoundedZstd*>(self);
        try {
            const std::size_t size = decoder->read();
            *buffer = decoder->output_buffer_.data();
            return static_cast<la_ssize_t>(size);
        } catch (const std::exception& failure) {
            decoder->error_ = failure.what();
            archive_set_error(archive, EINVAL, "%s", failure.what());
            return -1;
        }
    }

    // After the tar stream ended: decodes what remains of the frame (end
    // blocks, padding) so that its end, its bound and the absence of trailing
    // data are proven even when the tar reader stopped early.
    void finish() {
        require(error_.empty(), "archive", error_);
        while (read() != 0) {
        }
    }

private:
    void fill() {
        input_.read(input_buffer_.data(), static_cast<std::streamsize>(input_buffer_.size()));
        require(!input_.bad(), "archive", "Snapshot read failed");
        cursor_ = ZSTD_inBuffer{input_buffer_.data(), static_cast<std::size_t>(input_.gcount()), 0};
    }

    std::ifstream input_;
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder_;
    std::vector<char> input_buffer_;
    std::vector<char> output_buffer_;
    ZSTD_inBuffer cursor_{nullptr, 0, 0};
    std::uint64_t limit_;
    std::uint64_t produced_ = 0;
    bool finished_ = false;
    std::string error_;
};

struct TarReaderDeleter {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};

void require_authenticated_archive(const SnapshotManifest& manifest, const fs::path& archive) {
    const std::string sentence = "Snapshot differs from its verified application manifest";
    require(fs::is_regular_file(fs::status(archive)) && !fs::is_symlink(fs::symlink_status(archive)) &&
                fs::file_size(archive) == manifest.archive_length,
            "content_mismatch", sentence);
    require(digest_file(archive, "sha256") == manifest.archive_sha256, "content_mismatch", sentence);
}

bool ordinary_file_entry(struct archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_symlink(entry) == nullptr &&
           archive_entry_hardlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0 &&
           archive_entry_xattr_count(entry) == 0;
}

// Finishing runs on a few threads: enough flushes and read-backs in flight
// for the device to take them together (measured: 8 take a fifth of the time
// of 1 with a flush per file, and 16 gain nothing more on a tree of small
// files). A bounded queue keeps the memory flat however large the tree; it
// holds two batches, so that one is flushed while the next is written.
constexpr std::size_t finishing_threads = 8;

// Small files are flushed a batch at a time, by one flush of their volume,
// once the batch holds batch_files files or batch_bytes bytes. A file of at
// least own_flush_bytes flushes on its own: its flush waits mostly for its
// own bytes, so sharing it gains little, and a volume flush would also wait
// for whatever else the volume has not yet written.
constexpr std::size_t batch_files = 256;
constexpr std::uint64_t batch_bytes = std::uint64_t{64} << 20;
constexpr std::uint64_t own_flush_bytes = std::uint64_t{16} << 20;
constexpr std::size_t finishing_capacity = 2 * batch_files;
constexpr std::ptrdiff_t open_large_files = 32;

// Progress of the writing pass. A file's bytes only all count once the file
// is flushed and read back: a report never claims a file that a crash could
// still take back. The file being written reports its pieces as they come,
// all but its last byte.
class WritingProgress {
public:
    WritingProgress(const ProgressCallback& progress, std::uint64_t total, FinishingQueue& queue)
        : progress_(progress), total_(total), queue_(queue) {}

    // A file that ends `end` bytes into the stream starts being written.
    void file_started(std::uint64_t end) { ends_.push_back(end); }

    void add(std::uint64_t piece) { written_ += piece; }

    void report() {
        const std::uint64_t settled = queue_.settled();
        while (settled_ < settled) {
            ends_.pop_front();
            ++settled_;
        }
        std::uint64_t done = written_;
        if (!ends_.empty()) done = std::min(done, ends_.front() == 0 ? 0 : ends_.front() - 1);
        zarnu::report(progress_, done, total_);
    }

    std::uint64_t written() const { return written_; }

private:
    const ProgressCallback& progress_;
    std::uint64_t total_;
    FinishingQueue& queue_;
    std::uint64_t written_ = 0;
    std::uint64_t settled_ = 0;
    // Stream ends of the files not yet settled, the one being written last.
    std::deque<std::uint64_t> ends_;
};

// Copies one entry's data into its file in pieces of at most 64 KiB.
void copy_entry(struct archive* reader, AllocatedFile& output, const PackageFile& file, std::vector<char>& buffer,
                WritingProgress& progress) {
    std::uint64_t written = 0;
    while (true) {
        const la_ssize_t count = archive_read_data(reader, buffer.data(), buffer.size());
        require(count >= 0, "archive", "Snapshot decompression failed");
        if (count == 0) break;
        const auto piece = static_cast<std::uint64_t>(count);
        require(piece <= file.length - written, "size_limit", "Archive expands beyond authenticated file length");
        output.write(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        progress.add(piece);
        progress.report();
        written += piece;
    }
    require(written == file.length, "archive", "Snapshot file is truncated");
}

// Hashes the finished file named `name` in `folder` as the volume gives it
// back, refusing anything but the very file that was written.
std::string digest_written_file(int folder, const std::string& name, const FileReservation& written) {
    posix_files::DescriptorHolder input(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    require(input.valid(), "file_read", "Could not open file for verification: " + path_utf8(written.path));
    struct stat status{};
    require(::fstat(input.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                posix_files::same_node(status, written.device, written.inode),
            "allocation_changed", "Allocated file changed during writing");
    DigestState state("sha256");
    std::vector<char> buffer(piece_size);
    while (true) {
        const ssize_t count = host::file_calls().read(input.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        require(count >= 0, "file_read", "Error reading file during verification");
        if (count == 0) break;
        state.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
    return state.value();
}

// Flushes every folder of the tree after the folders below it, the root last.
void sync_tree_folders(const fs::path& destination) {
    std::vector<fs::path> folders{destination};
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
    }
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) sync_directory(*folder);
}

// Hands written files to the finishing queue in archive order: a large file
// at once, with its own flush, and small files a batch at a time once the
// batch is full. Each file's job flushes it (the batch's flush runs once, for
// the first of its jobs) and then reads it back, so a file counts as written
// only once it is on the device and proven.
class Finishing {
public:
    explicit Finishing(FinishingQueue& queue) : queue_(queue) {}

    void add(AllocatedFile output, int folder, std::string leaf, const PackageFile& file) {
        const FileReservation written = output.reservation();
        if (file.length >= own_flush_bytes) {
            // Queued after the batch before it, so the order stays the archive's.
            seal();
            auto alone = std::make_shared<AllocatedFile>(std::move(output));
            open_alone_.acquire();
            try {
                queue_.push([this, alone, folder, leaf = std::move(leaf), written, &file] {
                    struct Release {
                        std::counting_semaphore<>& open;
                        ~Release() { open.release(); }
                    } release{open_alone_};
                    alone->finish(true);
                    require_written_as_listed(folder, leaf, written, file);
                });
            } catch (...) {
                open_alone_.release();
                throw;
            }
            return;
        }
        output.close_unflushed(true);
        if (batch_ != nullptr && batch_->device() != written.device) seal();
        if (batch_ == nullptr) batch_ = std::make_shared<FlushBatch>(folder, written.device);
        batch_->add(std::move(output));
        waiting_.push_back(Waiting{folder, std::move(leaf), written, &file});
        if (batch_->files() >= batch_files || batch_->bytes() >= batch_bytes) seal();
    }

    // Queues the jobs of the batch being gathered, if any.
    void seal() {
        if (batch_ == nullptr) return;
        std::shared_ptr<FlushBatch> batch = std::move(batch_);
        std::vector<Waiting> waiting = std::move(waiting_);
        batch_ = nullptr;
        waiting_.clear();
        for (Waiting& file : waiting) {
            queue_.push([batch, file = std::move(file)] {
                batch->flush();
                require_written_as_listed(file.folder, file.leaf, file.written, *file.listed);
            });
        }
    }

private:
    struct Waiting {
        int folder;
        std::string leaf;
        FileReservation written;
        const PackageFile* listed;
    };

    // Read back from storage after the flush: what the volume holds is what
    // gets proven.
    static void require_written_as_listed(int folder, const std::string& leaf, const FileReservation& written,
                                          const PackageFile& file) {
        require(digest_written_file(folder, leaf, written) == file.sha256, "content_mismatch",
                "Extracted file hash differs from manifest");
    }

    FinishingQueue& queue_;
    // Large files keep their descriptors until their own flush; bounded, so
    // a tree of many large files stays well inside the open-file limit.
    std::counting_semaphore<> open_alone_{open_large_files};
    std::shared_ptr<FlushBatch> batch_;
    std::vector<Waiting> waiting_;
};

struct Extraction {
    const SnapshotManifest& manifest;
    const fs::path& destination;
    const ReservedTree* reserved;
    ExtractionFolders& folders;
    Finishing& finishing;
    WritingProgress& progress;
};

void extract_entry(Extraction& run, struct archive* reader, struct archive_entry* entry, std::set<std::string>& seen,
                   std::vector<char>& buffer) {
    const char* utf8_name = archive_entry_pathname_utf8(entry);
    require(utf8_name != nullptr, "archive_path", "Archive path is not valid UTF-8");
    const std::string name(utf8_name);
    const fs::path target = safe_join(run.destination, name, true);
    // Folders come into being only as parents of files.
    require(ordinary_file_entry(entry), "archive_type", "Only ordinary files are accepted in snapshots");

    const auto listed = run.manifest.files.find(name);
    require(seen.size() < max_archive_names && seen.insert(name).second && listed != run.manifest.files.end(),
            "archive_inventory", "Archive contains an unexpected or duplicate file");
    const PackageFile& file = listed->second;
    const la_int64_t declared = archive_entry_size(entry);
    const unsigned permissions = archive_entry_mode(entry) & 07777;
    require(declared >= 0 && static_cast<std::uint64_t>(declared) == file.length &&
                permissions == (file.executable ? 0755u : 0644u),
            "archive_inventory", "Archive file length or mode differs from manifest");

    const int folder = run.folders.parent_of(path_from_utf8(name));
    const std::string leaf = target.filename().native();
    AllocatedFile output = run.reserved != nullptr ? AllocatedFile(run.reserved->file(name, file.length))
                                                   : AllocatedFile(folder, leaf, target, file.length);
    run.progress.file_started(run.progress.written() + file.length);
    copy_entry(reader, output, file, buffer, run.progress);
    output.set_executable(file.executable);
    run.finishing.add(std::move(output), folder, leaf, file);
}

}  // namespace

void extract_snapshot(const SnapshotManifest& manifest, const fs::path& archive, const fs::path& destination,
                      ProgressCallback progress, const ReservedTree* reserved) {
    require_authenticated_archive(manifest, archive);

    if (reserved != nullptr) {
        reserved->validate(manifest, destination);
    } else {
        require(!entry_exists(destination), "staging_exists",
                "A fresh staging directory is required");
        private_directory(destination);
    }
    ExtractionFolders folders(destination);

    const std::uint64_t bound =
        add(add(manifest.expanded_length, multiply(tar_overhead_per_file, manifest.files.size())),
            tar_overhead_at_end);
    BoundedZstd decoder(archive, bound);

    std::unique_ptr<struct archive, TarReaderDeleter> reader(archive_read_new());
    require(reader != nullptr, "archive", "Cannot allocate archive decoder");
    require(archive_read_support_filter_none(reader.get()) == ARCHIVE_OK &&
                archive_read_support_format_tar(reader.get()) == ARCHIVE_OK &&
                archive_read_open(reader.get(), &decoder, nullptr, &BoundedZstd::callback, nullptr) == ARCHIVE_OK,
            "archive", "Cannot open snapshot archive");

    // Declared after the folders its work uses, so it ends before they close.
    FinishingQueue queue(finishing_threads, finishing_capacity);
    WritingProgress writing(progress, manifest.expanded_length, queue);
    Finishing finishing(queue);
    Extraction run{manifest, destination, reserved, folders, finishing, writing};
    try {
        std::set<std::string> seen;
        std::vector<char> buffer(piece_size);
        struct archive_entry* entry = nullptr;
        int header = ARCHIVE_OK;
        while ((header = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
            writing.report();
            extract_entry(run, reader.get(), entry, seen, buffer);
        }
        require(header == ARCHIVE_EOF && seen.size() == manifest.files.size(), "archive",
                "Snapshot is incomplete or malformed");
        finishing.seal();
        queue.drain();
    } catch (...) {
        // Files finished before the failure still get flushed and stay, unless
        // a file before them failed already; then they go unflushed.
        try {
            finishing.seal();
        } catch (...) {
        }
        // A file finished earlier in the stream failed first.
        queue.drain();
        throw;
    }
    writing.report();

    decoder.finish();
    folders.require_destination_unchanged();
    verify_snapshot_tree(manifest, destination, progress);
    sync_tree_folders(destination);
}

}  // namespace zarnu
