#pragma once

// The one way the repository client reaches a service. It never builds URLs
// or talks to the network itself: it names paths relative to an origin and
// lets a transport fetch them, so the client can be driven by any source that
// keeps this contract (bounded documents, whole files of an authenticated
// length, and, where possible, the rest of a partial file).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "domain/crypto.hpp"

namespace zarnu {

class AllocatedFile;

struct TransportResponse {
    std::int64_t status = 0;  // HTTP status of the final response
    std::string body;         // never longer than the request's limit
};

// Every operation runs on the caller's thread and fails only by throwing: the
// transport's own refusals are Errors; exceptions of the callbacks and of the
// file layer pass through unchanged. A progress answer of false stops the
// transfer with "cancelled".
class Transport {
public:
    // Sees each chunk right after it was written to the file.
    using ByteCallback = std::function<void(std::string_view)>;
    // Told that the file was rewound to 0 because the whole body follows.
    using RestartCallback = std::function<void()>;

    virtual ~Transport();

    // One document into memory, whatever its status; a redirect and a body
    // longer than `limit` are thrown, not returned.
    virtual TransportResponse get(std::string_view path, std::uint64_t limit) = 0;

    // One path component (a metadata file name). Transports that cannot keep
    // a name from adding a level to the URL treat it as a path.
    virtual TransportResponse get_component(std::string_view name, std::uint64_t limit);

    // A file of at most `limit` bytes into `destination`, which must not exist
    // yet; on success it is cut to the bytes received, flushed and kept.
    virtual void download(std::string_view path, const std::filesystem::path& destination,
                          std::uint64_t limit, ProgressCallback progress) = 0;

    // True when download_into works.
    virtual bool supports_resumption() const;

    // Continues `file`, whose first `offset` bytes are written, until it holds
    // its authenticated length; the file is not finished here.
    virtual void download_into(std::string_view path, AllocatedFile& file, std::uint64_t offset,
                               ProgressCallback progress, ByteCallback on_bytes,
                               RestartCallback on_restart);
};

}  // namespace zarnu
