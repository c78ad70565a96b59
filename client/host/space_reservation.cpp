/*
 * Reserves from offset 0 after checking the length's range.
 */
#include "host/space_reservation.hpp"

#include <sys/types.h>

#include <cerrno>
#include <limits>

#include "host/file_calls.hpp"

namespace zarnu::host {

int reserve_file_space(int descriptor, std::uint64_t length) {
    // A larger length would not fit the signed off_t in the cast below.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return -1;
    }
    return file_calls().reserve(descriptor, 0, static_cast<off_t>(length));
}

}  // namespace zarnu::host
