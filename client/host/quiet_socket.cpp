/*
 * Sends once and returns the result as is, short counts included.
 */
#include "host/quiet_socket.hpp"

#include <sys/socket.h>

namespace zarnu::host {

ssize_t send_quietly(int socket, const void* data, std::size_t length) {
    return send(socket, data, length, MSG_NOSIGNAL);
}

}  // namespace zarnu::host
