/*
 * Collects closed but unflushed files without locking, then settles them all under one mutex: a
 * single volume sync decides whether they are kept or removed. Adding must end before the first
 * flush, since a later file would never be synced.
 */
#include "platform/storage/flush_batch.hpp"

#include <utility>

#include "domain/error.hpp"
#include "platform/files/posix_files.hpp"

namespace zarnu {

FlushBatch::FlushBatch(int volume, std::uint64_t device) : volume_(volume), device_(device) {}

void FlushBatch::add(AllocatedFile file) {
    bytes_ += file.written();
    files_.push_back(std::move(file));
}

void FlushBatch::flush() {
    std::lock_guard lock(mutex_);
    if (!flushed_) {
        // Set before the attempt, so a failed sync is not retried.
        flushed_ = true;
        try {
            require(posix_files::sync_volume(volume_) == 0, "file_sync", "Cannot synchronize reserved file data");
            for (AllocatedFile& file : files_) file.preserve();
        } catch (...) {
            failure_ = std::current_exception();
        }
        // Files not kept by now are removed: none of them may count as written.
        files_.clear();
    }
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace zarnu
