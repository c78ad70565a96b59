#include "host/volume_facts.hpp"

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "host/proc_text.hpp"

namespace zarnu::host {

namespace {

// The generic file-system UUID query of Linux 6.5 and later; older C library
// headers do not declare it.
struct FileSystemUuid {
    __u8 length;
    __u8 bytes[16];
};
constexpr unsigned long get_file_system_uuid = _IOR(0x15, 0, FileSystemUuid);

// mountinfo grows with every mount of the namespace; a table beyond this is
// not one we can trust ourselves to scan.
constexpr std::size_t mountinfo_bound = 8u << 20;

bool is_allowed_file_system(std::string_view type) {
    return type == "ext4" || type == "xfs" || type == "btrfs" || type == "tmpfs";
}

std::optional<std::string> read_mountinfo() {
    std::string text;
    // One byte beyond the bound tells a table that fits from a longer one.
    if (read_proc_text("/proc/self/mountinfo", mountinfo_bound + 1, text) != 0 || text.size() > mountinfo_bound)
        return std::nullopt;
    return text;
}

// mountinfo writes space, tab, line feed and backslash as "\" and three octal digits.
std::optional<std::string> unescape(std::string_view field) {
    std::string result;
    for (std::size_t index = 0; index < field.size(); ++index) {
        if (field[index] != '\\') {
            result.push_back(field[index]);
            continue;
        }
        if (index + 3 >= field.size()) return std::nullopt;
        int value = 0;
        for (std::size_t digit = 1; digit <= 3; ++digit) {
            char c = field[index + digit];
            if (c < '0' || c > '7') return std::nullopt;
            value = value * 8 + (c - '0');
        }
        if (value > 0xFF) return std::nullopt;
        result.push_back(static_cast<char>(value));
        index += 3;
    }
    return result;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t space = line.find(' ', start);
        if (space == std::string_view::npos) space = line.size();
        fields.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return fields;
}

// Fills `status` from the mountinfo line of mount `id`; false when absent or malformed.
bool find_mount(std::string_view table, std::uint64_t id, VolumeStatus& status) {
    const std::string wanted = std::to_string(id);
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
        std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() < 10 || fields[0] != wanted) continue;
        // Fields: id, parent, major:minor, root, mount point, options, optional
        // fields ending with "-", then type, source and super-block options.
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 1 >= fields.size()) return false;
        auto root = unescape(fields[3]);
        auto mount_point = unescape(fields[4]);
        auto type = unescape(fields[separator + 1]);
        if (!root || !mount_point || !type) return false;
        status.mount_root = *root;
        status.mount_point = *mount_point;
        status.file_system = *type;
        status.local = is_allowed_file_system(*type);
        status.identity = id;
        return true;
    }
    return false;
}

}  // namespace

int volume_status(int descriptor, VolumeStatus& status) {
    struct statx facts {};
    if (::statx(descriptor, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &facts) != 0) return errno;
    if ((facts.stx_mask & STATX_MNT_ID) == 0) return ENOTSUP;
    std::optional<std::string> table = read_mountinfo();
    if (!table) return EIO;
    VolumeStatus found;
    if (!find_mount(*table, facts.stx_mnt_id, found)) return ENOENT;
    status = std::move(found);
    return 0;
}

int volume_attributes(int descriptor, VolumeAttributes& attributes) {
    VolumeAttributes result;
    FileSystemUuid uuid{};
    bool have_uuid = false;
    if (::ioctl(descriptor, get_file_system_uuid, &uuid) == 0 && uuid.length == result.uuid.size()) {
        std::memcpy(result.uuid.data(), uuid.bytes, result.uuid.size());
        for (std::uint8_t byte : result.uuid) have_uuid = have_uuid || byte != 0;
    }
    if (!have_uuid) {
        struct statfs volume {};
        if (::fstatfs(descriptor, &volume) != 0) return errno;
        result.uuid = {};
        std::memcpy(result.uuid.data(), &volume.f_fsid, sizeof volume.f_fsid);
        bool have_fsid = false;
        for (std::uint8_t byte : result.uuid) have_fsid = have_fsid || byte != 0;
        if (!have_fsid) {
            struct stat node {};
            if (::fstat(descriptor, &node) != 0) return errno;
            std::uint64_t device = node.st_dev;
            for (std::size_t index = 0; index < 8; ++index)
                result.uuid[8 + index] = static_cast<std::uint8_t>(device >> (56 - 8 * index));
        }
    }
    // Every file system on the allow-list compares names byte for byte.
    result.case_reported = true;
    result.case_sensitive = true;
    attributes = result;
    return 0;
}

}  // namespace zarnu::host
