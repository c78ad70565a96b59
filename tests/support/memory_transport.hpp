#pragma once

// A Transport that serves a folder of files from memory's point of view: no
// socket, but the same limits as the HTTPS transport ("size_limit" for a body
// longer than the request's limit), scripted answers per path, and a log of
// every request in order.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "transport/transport.hpp"

namespace zarnu::testing {

class MemoryTransport : public Transport {
public:
    struct Answer {
        std::int64_t status = 200;
        std::string body;
    };

    // Paths are served from files below `folder` (404 when missing) unless
    // an answer is scripted for them.
    explicit MemoryTransport(std::filesystem::path folder);

    void answer(const std::string& path, std::int64_t status, std::string body = {});
    void forget(const std::string& path);

    TransportResponse get(std::string_view path, std::uint64_t limit) override;
    TransportResponse get_component(std::string_view name, std::uint64_t limit) override;
    void download(std::string_view path, const std::filesystem::path& destination, std::uint64_t limit,
                  ProgressCallback progress) override;

    // With a chunk size set, the transport continues transfers as the HTTPS
    // transport does, delivering the rest of a file in chunks of that many
    // bytes: a loop that fails each file call of a large download then has
    // a few dozen calls to go through instead of a socket's many small writes.
    std::uint64_t resumable_chunk = 0;
    bool supports_resumption() const override;
    void download_into(std::string_view path, AllocatedFile& file, std::uint64_t offset, ProgressCallback progress,
                       ByteCallback on_bytes, RestartCallback on_restart) override;

    // Every request's path in order; a component request is logged as the
    // name it asked for, a '/' in it included.
    std::vector<std::string> requests;

private:
    Answer find(std::string_view path) const;
    TransportResponse respond(std::string_view path, std::uint64_t limit);

    std::filesystem::path folder_;
    std::map<std::string, Answer, std::less<>> answers_;
};

}  // namespace zarnu::testing
