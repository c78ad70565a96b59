#pragma once

// The one routine every request of the HTTPS transport runs through. Only
// the transport's own sources use it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "transport/download_response_headers.hpp"
#include "transport/https_transport.hpp"
#include "transport/report_stream.hpp"

namespace zarnu {

// What one request may receive and where it goes.
struct Transfer {
    std::uint64_t limit = 0;     // body bytes this transfer may still accept in all
    std::uint64_t received = 0;
    std::string body;            // the reply, for a transfer into memory
    AllocatedFile* file = nullptr;  // the destination of a file transfer
    ProgressCallback progress;
    bool over_limit = false;
    bool cancelled = false;
    bool budget_exhausted = false;
    bool deadline_passed = false;
    std::shared_ptr<HttpsBudget> budget;
    bool upload = false;         // progress reports the sent bytes
    std::exception_ptr error;    // the first exception raised inside a callback
    std::unique_ptr<DownloadResponseHeaders> headers;  // admission, for file transfers
    std::uint64_t offset = 0;    // first file byte asked for
    std::uint64_t total = 0;     // authenticated length of the whole file
    Transport::ByteCallback on_bytes;
    Transport::RestartCallback on_restart;
};

// What one request sends: a JSON text or a frozen report.
struct Upload {
    ReportStream* stream = nullptr;
    std::uint64_t remaining = 0;  // report bytes still to send
    std::string body;
    std::string bearer;
    std::exception_ptr error;
};

// Runs one transfer and answers its final status, never a redirect; every
// other way it can end is thrown.
std::int64_t request(const std::string& url, const std::filesystem::path& ca_bundle, Transfer& transfer,
                     std::uint64_t rate_limit, Upload* upload);

}  // namespace zarnu
