/*
 * Decides from a node's stored POSIX ACLs whether anyone but its owner is granted access, and
 * strips those lists from a node. inspect_access_list runs judge on the access list and then on
 * the default list, and the first troubling verdict wins. judge fetches the raw attribute, checks
 * its layout and walks the entries, stopping at the first one it cannot accept. clear_access_list
 * shares the attribute names and the test for an absent list.
 */
#include "host/access_list.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "host/file_calls.hpp"

namespace zarnu::host {

namespace {

constexpr const char* access_attribute = "system.posix_acl_access";
constexpr const char* default_attribute = "system.posix_acl_default";

// The kernel's stored form of a POSIX ACL: a little-endian 32-bit version (2),
// then entries of a 16-bit tag, 16-bit permissions and a 32-bit identity.
constexpr std::uint32_t stored_version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;
constexpr std::size_t entry_bound = 128;

constexpr std::uint16_t tag_user_obj = 0x01;
constexpr std::uint16_t tag_user = 0x02;
constexpr std::uint16_t tag_group_obj = 0x04;
constexpr std::uint16_t tag_group = 0x08;
constexpr std::uint16_t tag_mask = 0x10;
constexpr std::uint16_t tag_other = 0x20;

// Walks from the last byte to the first, so 02 00 00 00 gives 2. The decrement inside the
// condition lets the unsigned index reach 0 without wrapping.
std::uint32_t little_endian(const unsigned char* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// The attribute is absent, or the file system does not support it. Both mean there is no list
// rather than a failure to read one.
bool no_list(int error) { return error == ENODATA || error == EOPNOTSUPP; }

AccessListVerdict judge(int descriptor, const char* attribute, uid_t owner) {
    std::vector<unsigned char> stored;
    for (;;) {
        // A zero size asks only for the length. The list can change before the second call, so the
        // buffer is cut to what that call really returned.
        ssize_t size = ::fgetxattr(descriptor, attribute, nullptr, 0);
        if (size < 0) return no_list(errno) ? AccessListVerdict::none : AccessListVerdict::unreadable;
        stored.resize(static_cast<std::size_t>(size));
        ssize_t got = ::fgetxattr(descriptor, attribute, stored.data(), stored.size());
        if (got >= 0) {
            stored.resize(static_cast<std::size_t>(got));
            break;
        }
        // The list grew between the two calls: ask again.
        if (errno != ERANGE) return no_list(errno) ? AccessListVerdict::none : AccessListVerdict::unreadable;
    }
    // A valid list is 4 + 8n bytes: 28 holds three entries, 30 is refused. The size test comes
    // first so that the version is not read from a shorter buffer.
    if (stored.size() < header_size || (stored.size() - header_size) % entry_size != 0 ||
        little_endian(stored.data(), 4) != stored_version)
        return AccessListVerdict::unreadable;

    std::size_t count = (stored.size() - header_size) / entry_size;
    for (std::size_t index = 0; index < count; ++index) {
        // Tested as the walk goes, so an unacceptable entry among the first 128 is reported in
        // preference to the excess length.
        if (index >= entry_bound) return AccessListVerdict::over_bound;
        const unsigned char* entry = stored.data() + header_size + index * entry_size;
        auto tag = static_cast<std::uint16_t>(little_endian(entry, 2));
        std::uint32_t identity = little_endian(entry + 4, 4);
        switch (tag) {
            case tag_user_obj:
            case tag_group_obj:
            case tag_mask:
            case tag_other:
                break;  // these restate the mode bits, which are judged on their own
            case tag_user:
                if (identity != owner) return AccessListVerdict::foreign_grant;
                break;
            case tag_group:
                return AccessListVerdict::foreign_grant;
            // Refused rather than skipped, since a kind that is not understood might grant access.
            default:
                return AccessListVerdict::unknown_entry;
        }
    }
    return AccessListVerdict::owner_only;
}

}  // namespace

// Yields none only when both lists are absent; if either exists and passes, the result is
// owner_only.
AccessListVerdict inspect_access_list(int descriptor, uid_t owner) {
    AccessListVerdict access = judge(descriptor, access_attribute, owner);
    if (access != AccessListVerdict::none && access != AccessListVerdict::owner_only) return access;
    AccessListVerdict inherited = judge(descriptor, default_attribute, owner);
    if (inherited != AccessListVerdict::none) return inherited;
    return access;
}

int clear_access_list(int descriptor) {
    for (const char* attribute : {default_attribute, access_attribute}) {
        // A list already absent counts as removed, so repeating the call succeeds. Another failure
        // returns at once with errno intact, leaving any later list in place.
        if (file_calls().remove_attribute(descriptor, attribute) != 0 && !no_list(errno)) return -1;
    }
    return 0;
}

}  // namespace zarnu::host
