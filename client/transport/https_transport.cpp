/*
 * Builds a checked URL from the service origin and hands it to request(), which carries out the
 * transfer. The constructor validates and normalises the origin once, so that url() and
 * get_component() only have to append quoted text to it. Replies kept in memory go through
 * fetch(), while the two download methods describe a file transfer with its destination, cursor
 * and header admission. All of them pass on the CA bundle, the rate limit and the shared budget.
 */
#include "transport/https_transport.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "domain/error.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/allocated_file.hpp"
#include "transport/https_request.hpp"

namespace zarnu {

namespace {

constexpr std::uint64_t max_rate_limit = 1073741824;
constexpr std::uint64_t max_memory_limit = 16777216;
constexpr std::size_t max_component_bytes = 8192;

// curl_global_init is not safe to race and may fail; a failure leaves the
// flag unset so that the next transport tries again.
std::mutex initialization_mutex;
bool initialized = false;

void initialize_https_library() {
    // The lock covers both the flag and the library call, so a transport constructed at the same
    // time waits and then finds the flag set.
    const std::lock_guard<std::mutex> lock(initialization_mutex);
    if (initialized) return;
    require(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK, "transport", "Cannot initialize HTTPS library");
    initialized = true;
}

// Only the result code matters. When the part is missing libcurl leaves text null, which curl_free
// accepts.
bool url_part_present(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &text, 0);
    curl_free(text);
    return rc == CURLUE_OK;
}

// The prefix test is case-sensitive and runs before libcurl parses the text. A path in the origin
// is allowed and becomes the base of later URLs.
void check_origin(const std::string& origin) {
    require(origin.starts_with("https://"), "https_required", "Zarnu service URLs must use HTTPS");
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    require(url != nullptr && curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), 0) == CURLUE_OK, "invalid_url",
            "Invalid service URL");
    require(url_part_present(url.get(), CURLUPART_HOST), "invalid_url", "URL must contain a hostname");
    // A query or fragment would swallow the path appended later: after "?x=" it would become part
    // of the query.
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        require(!url_part_present(url.get(), part), "invalid_url",
                "Service URL must not contain credentials, query, or fragment");
    }
}

void require_memory_limit(std::uint64_t limit) {
    require(limit <= max_memory_limit, "size_limit", "In-memory response limit exceeds 16 MiB");
}

}  // namespace

std::string quote_url(std::string_view text, bool keep_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    // The unsigned type keeps bytes above 0x7f positive for the shift and the table index below. A
    // space (0x20) becomes "%20" and 0xE9 becomes "%E9". A '%' is quoted as well, so text that is
    // already encoded gets encoded a second time.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            result.push_back(static_cast<char>(c));
        } else {
            result.push_back('%');
            result.push_back(digits[c >> 4]);
            result.push_back(digits[c & 0x0f]);
        }
    }
    return result;
}

HttpsTransport::HttpsTransport(std::string origin_, std::filesystem::path ca_bundle_, std::uint64_t rate_limit_,
                               std::shared_ptr<HttpsBudget> budget_)
    : origin(std::move(origin_)),
      ca_bundle(std::move(ca_bundle_)),
      rate_limit(rate_limit_),
      budget(std::move(budget_)) {
    initialize_client_runtime();
    require(rate_limit <= max_rate_limit, "download_limit", "Download limit exceeds 1 GiB/s");
    initialize_https_library();
    check_origin(origin);
    const std::size_t slash = origin.find('/', 8);
    authority = origin.substr(0, slash);
    if (!origin.ends_with('/')) origin.push_back('/');
}

HttpsTransport::~HttpsTransport() = default;

std::string HttpsTransport::url(std::string_view path) const {
    // Quoting leaves '.' and '/' unchanged here, so dot segments have to be dealt with on the raw
    // path.
    validate_relative_path(path, false);
    return origin + quote_url(path, true);
}

TransportResponse HttpsTransport::fetch(const std::string& target, std::uint64_t limit) {
    Transfer transfer;
    transfer.limit = limit;
    transfer.budget = budget;
    const std::int64_t status = request(target, ca_bundle, transfer, rate_limit, nullptr);
    return {status, std::move(transfer.body)};
}

TransportResponse HttpsTransport::get(std::string_view path, std::uint64_t limit) {
    require_memory_limit(limit);
    return fetch(url(path), limit);
}

TransportResponse HttpsTransport::get_component(std::string_view name, std::uint64_t limit) {
    // Dots are not quoted, so "." and ".." would act as path steps in the URL. The bound counts
    // raw bytes; quoting can triple them.
    require(!name.empty() && name.size() <= max_component_bytes && name != "." && name != "..", "size_limit",
            "Metadata filename exceeds its component bound");
    require_memory_limit(limit);
    // '/' is quoted too, so a name never adds a level to the URL.
    return fetch(origin + quote_url(name, false), limit);
}

void HttpsTransport::download(std::string_view path, const std::filesystem::path& destination, std::uint64_t limit,
                              ProgressCallback progress) {
    // A path that is refused throws here, before a directory or file is created.
    const std::string target = url(path);
    private_directory(destination.parent_path());
    AllocatedFile file(destination, limit);
    Transfer transfer;
    transfer.limit = limit;
    transfer.file = &file;
    transfer.progress = std::move(progress);
    // The exact size is not known here, so the caller's limit also serves as the total.
    transfer.total = limit;
    transfer.budget = budget;
    transfer.headers = std::make_unique<DownloadResponseHeaders>(limit, 0, false);
    if (allocation_observer) allocation_observer(limit, file.reservation().data_reserved);
    const std::int64_t status = request(target, ca_bundle, transfer, rate_limit, nullptr);
    // Another status throws before finish(), so an error reply is never completed as the
    // downloaded file.
    require(status == 200, "http_status", "Download failed with status " + std::to_string(status));
    file.finish(false);
}

bool HttpsTransport::supports_resumption() const { return true; }

void HttpsTransport::download_into(std::string_view path, AllocatedFile& file, std::uint64_t offset,
                                   ProgressCallback progress, ByteCallback on_bytes, RestartCallback on_restart) {
    const FileReservation reservation = file.reservation();
    const std::uint64_t length = reservation.length;
    // The cursor must match what the file has recorded, or the new bytes would land in the wrong
    // place. An offset equal to the length is refused, except 0 for an empty file.
    require(offset == file.written() && (offset == 0 || offset < length), "download_range",
            "Download cursor differs from the recorded prefix");
    Transfer transfer;
    // For a file of 1000 bytes with 400 written, limit starts at 600 while total stays 1000.
    transfer.limit = length - offset;
    transfer.file = &file;
    transfer.progress = std::move(progress);
    transfer.offset = offset;
    transfer.total = length;
    transfer.on_bytes = std::move(on_bytes);
    transfer.on_restart = std::move(on_restart);
    transfer.budget = budget;
    transfer.headers = std::make_unique<DownloadResponseHeaders>(length, offset, true);
    if (allocation_observer) allocation_observer(length, reservation.data_reserved);
    request(url(path), ca_bundle, transfer, rate_limit, nullptr);
}

}  // namespace zarnu
