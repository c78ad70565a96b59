#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zarnu::host {

// Stands in for a socket with SO_NOSIGPIPE set: every send passes
// MSG_NOSIGNAL, so a peer that has gone yields EPIPE instead of SIGPIPE.
// Nothing is set on the socket itself; only sends made here are quiet.
ssize_t send_quietly(int socket, const void* data, std::size_t length);

}  // namespace zarnu::host
