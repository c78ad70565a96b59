#pragma once

// Stands in for the operating system's certificate trust store, which macOS
// offers to the HTTPS library as its native trust. That option loads nothing
// here, so the trust store is the CA file and folder the HTTPS library was
// built to use (read from a fresh handle, as the library itself would pick
// them); the transport lets SSL_CERT_FILE and SSL_CERT_DIR replace them.

#include <string>

namespace zarnu::host {

struct TrustLocations {
    std::string file;    // a PEM bundle; empty when the library names none
    std::string folder;  // a folder of hashed certificates; empty when none
};

// Throws Error "ca_bundle" when the library cannot be asked.
TrustLocations system_trust_locations();

}  // namespace zarnu::host
