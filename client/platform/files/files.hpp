#pragma once

// Bounded reads and durable writes. Reads take a byte limit from the caller and
// refuse links, special files and files that change while read. Writes go
// through a temporary beside the target, named "<target>.<32 hex>.tmp" and
// created exclusively, so a reader sees the old or the new content, never half
// of one; a failed write removes only its own temporary.
//
// Disk-full and quota errors of a write surface as "insufficient_space".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarnu {

// The whole content of a regular file of at most `limit` bytes.
std::string read_file(const std::filesystem::path& path, std::uint64_t limit);

// At most the last `limit` bytes; the file's full size through `size` when given.
std::string read_file_tail(const std::filesystem::path& path, std::uint64_t limit,
                           std::uint64_t* size = nullptr);

// Flushes a single-link regular file to the device and checks that the path
// still names it.
void sync_file(const std::filesystem::path& path);

// Flushes a folder's entries to the device.
void sync_directory(const std::filesystem::path& path);

// Replaces the target durably; its folder is made private (created when missing).
void atomic_write(const std::filesystem::path& path, std::string_view bytes);

// Creates the target durably; it must not exist and its folder must be an
// existing plain folder, which is left as it is.
void atomic_create(const std::filesystem::path& path, std::string_view bytes);

// Creates a private target durably; it must not exist; its folder is made private.
void atomic_private_create(const std::filesystem::path& path, std::string_view bytes);

// Replaces a private target atomically but without flushing anything.
void replace_private_file(const std::filesystem::path& path, std::string_view bytes);

// Whether `name` is a temporary that a write of the file named `target` (both
// names in one folder) makes, and leaves behind when it is cut short.
bool is_write_temporary(std::string_view name, std::string_view target);

// Removes the temporaries that earlier writes of `path`, cut short, left
// beside it: regular files named as `is_write_temporary` says, never a link
// or anything else. The writer of a file outside our folders calls it before
// it writes, as nothing else there would ever remove them. True when
// something was removed; the folder is flushed then. Throws "file_remove".
bool remove_write_temporaries(const std::filesystem::path& path);

// Removes one file, link or empty folder without following a link, as
// `remove_entry` does, then flushes its folder, so that the removal holds
// before whatever the caller does next. True when something was removed.
// Throws "file_remove" naming the path, or "file_sync".
bool remove_durably(const std::filesystem::path& path);

// Gives an existing file a second name, which must be free; nothing is
// flushed. False with errno set when the link cannot be made.
bool link_file(const std::filesystem::path& existing, const std::filesystem::path& name);

}  // namespace zarnu
