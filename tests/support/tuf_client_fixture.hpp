#pragma once

// A repository published by the independent signer, served by the in-memory
// transport, and a trust folder initialised with its first root: the common
// ground of the repository client's tests.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "memory_transport.hpp"
#include "test_support.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf_repository.hpp"

namespace zarnu::testing {

// 2030-01-01T00:00:00Z, the instant every test client's clock tells.
inline constexpr TufTime tuf_test_now = 1893456000LL * 1000000;

class TufClientFixture {
public:
    explicit TufClientFixture(bool consistent_snapshot = true);

    // Publishes root version 1 and the other roles, and installs that root.
    void start();
    std::unique_ptr<TufClient> client();

    // Every file of the trust folder but its lock, by name, with its bytes.
    std::map<std::string, std::string> trust_files() const;
    std::string trusted(const std::string& name) const { return read_text(trust / name); }

    TempDir folder;
    std::filesystem::path served = folder / "served";
    std::filesystem::path trust = folder / "trust";
    TufRepository repository;
    MemoryTransport transport;
    TufLimits limits;
    TufTime now = tuf_test_now;
};

}  // namespace zarnu::testing
