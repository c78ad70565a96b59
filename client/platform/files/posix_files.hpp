#pragma once

// The primitives under the whole private file layer: what "private" means for
// a file or a folder, how a freshly created node is made private, how a folder
// path is made to exist privately without following links, how a descriptor is
// flushed to the device and how a file's space is reserved.
//
// The private rule: a private folder is owned by the effective user with mode
// exactly 0700; a private file is a regular file with exactly one link, owned
// by the effective user, with no group, other or special permission bit; either
// has no extended access list, or one that grants nobody but the owner. An
// existing node's list is never changed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files/descriptor_holder.hpp"

namespace zarnu::posix_files {

// Full-device flush, repeated while interrupted. 0, or -1 with errno set.
int sync(int descriptor);

// Full-device flush of the whole volume that holds `descriptor`, repeated
// while interrupted. 0, or -1 with errno set.
int sync_volume(int descriptor);

// Reserves the blocks for `length` bytes and sets the file's size to it.
// 0, or a system error number: EFBIG (length beyond a signed offset), EINVAL
// (not a regular file), EOVERFLOW, ENOSPC/EDQUOT (no room), EOPNOTSUPP or
// ENOSYS (the volume cannot reserve space; the size is then unchanged), or the
// errno of a failed call. A length of 0 touches nothing.
int reserve(int descriptor, std::uint64_t length);

// Makes a node that this process has just created private before anything is
// stored in it: clears its access lists and sets mode 0700 (folder) or 0600
// (empty single-link file), then requires the private rule. Throws
// "permissions".
void secure_new_private(int descriptor, bool directory);

// Makes a new private folder appear as `name` in the folder open at `parent`,
// in one rename: it is made and secured under a temporary name beside it
// first, so that a crash never leaves a folder under `name` that inherited
// another identity's access or lacks its mode. Returns the new folder open,
// or an invalid holder when `name` exists already (nothing is left behind
// then). A failure to create, open or rename throws `code` with `message`;
// securing throws "permissions". With `where`, the path the folder was to
// have, a failed creation names it, its error and what the user can do.
DescriptorHolder create_private_folder(int parent, const std::string& name, const char* code, const char* message,
                                       const std::string& where = "");

// Whether `name` is a temporary name of `create_private_folder`: ".zarnu-", 32
// lower-case hexadecimal characters and ".tmp". A crash between making the
// folder and renaming it leaves it, empty, beside the one it was made for.
bool is_folder_temporary(std::string_view name);

// Requires that the node's extended access list grants nobody but the owner.
// Throws "permissions".
void require_private_acl(int descriptor);

// Requires that an absolute path names a private folder or file, opened
// without following its last link, and still names the node inspected.
void require_private_path(const std::filesystem::path& path, bool directory);

// Makes a folder path exist and be private, walking from the root through
// descriptors so that no link on the way is followed. Folders created on the
// way are private and flushed in their parent; an existing final folder of the
// user is tightened to 0700 unless it carries the sticky bit of a shared folder.
void private_directory(const std::filesystem::path& path);

}  // namespace zarnu::posix_files
