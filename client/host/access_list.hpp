#pragma once

// Stands in for macOS's extended access lists (acl_get_fd_np with
// ACL_TYPE_EXTENDED, allow and deny entries naming identity UUIDs, and
// mbr_uid_to_uuid for the owner's UUID). Here the lists are Linux's POSIX
// ACLs, read from a descriptor through the "system.posix_acl_access" and
// "system.posix_acl_default" attributes:
//   - the owner, owning-group, mask and other entries only restate the mode
//     bits, which the private rule checks on its own, so they pass;
//   - a named-user entry for the owner (the effective user) passes;
//   - any named-user entry for another user and any named-group entry grants
//     another identity, whatever its bits and the mask;
//   - a folder's default list (what new entries inherit) is judged the same way.
// There are no deny entries and no inheritance flags on Linux, and the owner's
// identity is the user ID itself, so it cannot fail to be found.

#include <sys/types.h>

namespace zarnu::host {

enum class AccessListVerdict {
    none,            // no extended list: the mode bits are the whole story
    owner_only,      // a list whose entries grant nobody but the owner
    unreadable,      // the list cannot be read or is malformed
    over_bound,      // a list of more than 128 entries
    unknown_entry,   // an entry of a kind this build does not know
    foreign_grant,   // an entry grants another user or a group
};

// Judges the lists of the node open at descriptor; owner is the identity that
// may be named. Changes nothing.
AccessListVerdict inspect_access_list(int descriptor, uid_t owner);

// Removes the extended access list and the default list of a node that this
// process has just created. 0, or -1 with errno set. A file system without
// ACL support has nothing to remove and succeeds.
int clear_access_list(int descriptor);

}  // namespace zarnu::host
