/*
 * Sends the two requests that carry a body, a JSON ticket request and a frozen report. Each method
 * describes the outgoing side in an Upload and the bounded reply in a Transfer, runs request() on
 * both and returns status and reply together.
 */
#include "transport/https_transport.hpp"

#include "domain/error.hpp"
#include "domain/manifest_values.hpp"
#include "transport/https_request.hpp"
#include "transport/report_stream.hpp"

namespace zarnu {

namespace {

constexpr std::uint64_t reply_limit = 16384;
constexpr std::size_t ticket_request_limit = 4096;
constexpr std::uint64_t report_limit = 104857600;
constexpr std::size_t ticket_length = 64;

bool is_ticket(std::string_view ticket) { return is_lower_hex(ticket, ticket_length); }

}  // namespace

TransportResponse HttpsTransport::post_json(std::string_view path, const nlohmann::json& body,
                                            ProgressCallback progress) {
    Upload upload;
    upload.body = body.dump();
    // The bound applies to the serialised text, so 4096 bytes pass and 4097 throw before any
    // request is made.
    require(upload.body.size() <= ticket_request_limit, "size_limit", "Ticket request exceeds 4 KiB");
    Transfer transfer;
    transfer.limit = reply_limit;
    transfer.progress = std::move(progress);
    const std::int64_t status = request(url(path), ca_bundle, transfer, rate_limit, &upload);
    return {status, std::move(transfer.body)};
}

TransportResponse HttpsTransport::upload_report(std::string_view path, const std::filesystem::path& report,
                                                std::uint64_t size, std::string_view ticket,
                                                ProgressCallback progress) {
    // An empty report is refused too. Size, ticket and path are all checked before the report is
    // opened.
    require(size >= 1 && size <= report_limit, "size_limit", "Report upload exceeds 100 MiB");
    require(is_ticket(ticket), "crash_ticket", "Upload capability is invalid");
    const std::string target = url(path);
    // Opening comes before the request, so a changed report throws with nothing sent. Upload keeps
    // only a pointer, so the stream must outlive request().
    ReportStream stream(report, size);
    Upload upload;
    upload.stream = &stream;
    upload.remaining = size;
    upload.bearer = std::string(ticket);
    Transfer transfer;
    transfer.limit = reply_limit;
    transfer.progress = std::move(progress);
    const std::int64_t status = request(target, ca_bundle, transfer, rate_limit, &upload);
    return {status, std::move(transfer.body)};
}

}  // namespace zarnu
