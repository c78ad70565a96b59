#pragma once

// The transport of the system: one service origin, reached only over HTTPS
// with full certificate and host verification, no proxy and no redirects.
// Every call makes one request on a new connection and retries nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "transport/transport.hpp"

namespace zarnu {

// The allowance of one optional update check, shared by every transfer of
// that check; its transfers must run one after another.
struct HttpsBudget {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t limit_bytes = 0;  // reply body bytes the whole check may receive
    std::uint64_t used_bytes = 0;   // counted before each chunk is accepted, never reset here
    std::function<bool()> cancelled;  // true once the user cancelled the check
};

// Percent-encodes every byte outside the unreserved set (and '/' unless
// keep_slash), in upper-case hexadecimal.
std::string quote_url(std::string_view text, bool keep_slash);

class HttpsTransport : public Transport {
public:
    // Told about each allocated download file before its request starts.
    using AllocationObserver = std::function<void(std::uint64_t allocation_limit, bool data_reserved)>;

    // A CA bundle is read whole for each request, up to this size; an
    // installer refuses to install a larger one.
    static constexpr std::uint64_t ca_bundle_bytes = 1048576;

    // An empty ca_bundle trusts the operating system's store; a rate limit of
    // 0 receives without limit.
    HttpsTransport(std::string origin, std::filesystem::path ca_bundle, std::uint64_t rate_limit,
                   std::shared_ptr<HttpsBudget> budget);
    ~HttpsTransport() override;

    std::string url(std::string_view path) const;

    TransportResponse get(std::string_view path, std::uint64_t limit) override;
    TransportResponse get_component(std::string_view name, std::uint64_t limit) override;
    void download(std::string_view path, const std::filesystem::path& destination, std::uint64_t limit,
                  ProgressCallback progress) override;
    bool supports_resumption() const override;
    void download_into(std::string_view path, AllocatedFile& file, std::uint64_t offset, ProgressCallback progress,
                       ByteCallback on_bytes, RestartCallback on_restart) override;

    // A ticket request: the body's compact text, at most 4 KiB. The reply (at
    // most 16 KiB) is returned whatever its status.
    TransportResponse post_json(std::string_view path, const nlohmann::json& body, ProgressCallback progress);
    // Streams a frozen report of exactly `size` bytes with the upload ticket
    // as a bearer credential; a 2xx reply counts only when exactly those
    // bytes were the whole file.
    TransportResponse upload_report(std::string_view path, const std::filesystem::path& report, std::uint64_t size,
                                    std::string_view ticket, ProgressCallback progress);

    std::string origin;     // ends with '/'
    std::string authority;  // scheme, host and port
    std::filesystem::path ca_bundle;
    std::uint64_t rate_limit;
    std::shared_ptr<HttpsBudget> budget;
    AllocationObserver allocation_observer;

private:
    TransportResponse fetch(const std::string& url, std::uint64_t limit);
};

}  // namespace zarnu
