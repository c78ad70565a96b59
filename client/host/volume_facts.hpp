#pragma once

// Stands in for fstatfs and fgetattrlist, the volume facts behind path keys.
//
// The mount is found by statx's mount id in /proc/self/mountinfo, which gives
// its mount point, the folder of the file system mounted there (not "/" for a
// bind mount or a btrfs subvolume) and the file system type. Only an explicit
// allow-list of local, case-sensitive file systems (ext4, xfs, btrfs, tmpfs)
// counts as the local APFS volume keys are made for; network, FUSE, pseudo and
// case-insensitive file systems are refused by the caller.
//
// The volume id must survive reboots, since shortcut names derive from it: it
// is the file system's UUID where that is non-zero, otherwise statfs' f_fsid,
// otherwise the device number, never the mount id (which changes at every
// mount). Every accepted volume is case-sensitive; ext4 folders with per-folder
// case folding are not looked at.

#include <array>
#include <cstdint>
#include <string>

namespace zarnu::host {

struct VolumeStatus {
    std::string file_system;   // type as mountinfo names it, e.g. "ext4"
    bool local = false;        // on the allow-list
    std::string mount_point;   // where the mount is, as this process sees it
    std::string mount_root;    // the folder of the file system that is mounted there
    std::uint64_t identity = 0;  // names the mount while it stays mounted
};

// 0, or a system error number when the descriptor's mount cannot be read.
int volume_status(int descriptor, VolumeStatus& status);

struct VolumeAttributes {
    std::array<std::uint8_t, 16> uuid{};
    bool case_reported = false;  // whether the file system tells its case behaviour
    bool case_sensitive = false;
};

// 0, or a system error number.
int volume_attributes(int descriptor, VolumeAttributes& attributes);

}  // namespace zarnu::host
