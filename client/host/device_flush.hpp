#pragma once

// Stands in for macOS's full-device flush (fcntl F_FULLFSYNC), which pushes a
// file's or folder's data through the drive's own cache. Linux's fsync already
// waits for the device's write cache, so it is the flush here; the difference
// is invisible to callers. One attempt per call through the fault seam; the
// caller repeats it on EINTR.

namespace zarnu::host {

// 0, or -1 with errno set.
int flush_to_device(int descriptor);

// Stands in for macOS's whole-volume full flush (sync_volume_np with
// SYNC_VOLUME_FULLSYNC and SYNC_VOLUME_WAIT), which writes every file of the
// volume holding `descriptor` and then pushes the drive's cache once: one wait
// for many freshly written files instead of one each. Linux's syncfs is that
// flush here. 0, or -1 with errno set.
int flush_volume_to_device(int descriptor);

}  // namespace zarnu::host
