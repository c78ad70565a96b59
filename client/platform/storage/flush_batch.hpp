#pragma once

// Freshly written files made durable together, by one full-device flush of
// the volume that holds them all.
//
// On a journalling volume every flush waits for a commit of the journal,
// however little it carries, so a tree of many small files flushed one by one
// spends most of its time waiting for commits; flushed as a batch, it waits
// once per batch. The flush runs once, for whichever of the batch's finishing
// jobs asks first; the others wait for it and share its outcome.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/storage/allocated_file.hpp"

namespace zarnu {

class FlushBatch {
public:
    // `volume` is an open descriptor on the volume, held open by the caller
    // until the batch is flushed; `device` is that volume's device number.
    FlushBatch(int volume, std::uint64_t device);
    FlushBatch(const FlushBatch&) = delete;
    FlushBatch& operator=(const FlushBatch&) = delete;

    std::uint64_t device() const { return device_; }
    std::size_t files() const { return files_.size(); }
    std::uint64_t bytes() const { return bytes_; }

    // Takes a file written and closed with close_unflushed, on this volume.
    void add(AllocatedFile file);

    // Flushes the volume once and keeps the files; on failure removes them
    // and fails "file_sync". Every later call answers as the first did.
    void flush();

private:
    int volume_;
    std::uint64_t device_;
    std::uint64_t bytes_ = 0;
    std::vector<AllocatedFile> files_;
    std::mutex mutex_;
    bool flushed_ = false;
    std::exception_ptr failure_;
};

}  // namespace zarnu
