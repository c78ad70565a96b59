/*
 * Binds a loopback socket to a port the system picks and keeps it open for the object's lifetime,
 * which is what holds the port.
 */
#include "reserved_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zarnu::testing {

ReservedPort::ReservedPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error(std::string("Could not open a socket: ") + std::strerror(errno));
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Order matters: the reuse option must be set before bind, and getsockname can report the
    // chosen port only after it. The zeroed port in address asks for that choice.
    if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved because close may change errno. The destructor does not run for a constructor that
        // throws, so the socket is closed here.
        const int error = errno;
        ::close(socket_);
        throw std::runtime_error(std::string("Could not reserve a loopback port: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort() { ::close(socket_); }

}  // namespace zarnu::testing
