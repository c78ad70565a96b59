#pragma once

#include <cstdint>

namespace zarnu::testing {

// A loopback TCP port the system assigns, held for a server a test starts
// later (one whose address must be known before it runs, such as a package
// that names its repository). The port is bound with SO_REUSEADDR and never
// listened on: Linux then refuses it to every other bind but lets a server
// that also asks for SO_REUSEADDR (Python's http.server does) listen on it.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zarnu::testing
