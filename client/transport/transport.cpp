/*
 * Gives transports that implement only get and download their defaults: a component is fetched as
 * a plain path, and resuming is reported as unsupported and refused.
 */
#include "transport/transport.hpp"

#include "domain/error.hpp"

namespace zarnu {

Transport::~Transport() = default;

TransportResponse Transport::get_component(std::string_view name, std::uint64_t limit) {
    return get(name, limit);
}

bool Transport::supports_resumption() const { return false; }

void Transport::download_into(std::string_view, AllocatedFile&, std::uint64_t, ProgressCallback,
                              ByteCallback, RestartCallback) {
    throw Error("download_resume_unsupported", "This transport cannot resume target downloads");
}

}  // namespace zarnu
