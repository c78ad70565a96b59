/*
 * Performs one blocking HTTPS exchange through libcurl and returns its status. Options,
 * certificate trust and an optional upload are set on a fresh handle; during the transfer libcurl
 * calls back to deliver header lines and bytes, to report progress and to fetch upload data. The
 * callbacks cannot throw, so they leave flags or a kept exception in the shared Transfer and
 * Upload objects, and the final step turns those into errors. Both objects must therefore outlive
 * the transfer. File downloads also pass through header admission, while other responses collect
 * in memory.
 */
#include "transport/https_request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "domain/error.hpp"
#include "host/system_trust.hpp"
#include "platform/files/files.hpp"
#include "platform/processes/process_image.hpp"
#include "platform/storage/allocated_file.hpp"

namespace zarnu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* user_agent = "Zarnu/0.1";
constexpr long connect_seconds = 10;
constexpr long memory_transfer_seconds = 30;
constexpr long report_upload_seconds = 590;
// The longest time to its deadline that a budgeted request may start with.
constexpr std::int64_t budget_window_ms = 30000;
// Upper bound of one read from the upload stream, whatever buffer size libcurl offers.
constexpr std::uint64_t report_piece = 65536;
constexpr std::uint64_t trust_variable_bound = 4096;

// Owns the handle and its header list. The handle is cleaned up first because it still points to
// the list, which libcurl does not copy. Both cleanup calls accept null, so a failed
// initialization needs no special case.
struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* fields = nullptr;
    ~EasyHandle() {
        curl_easy_cleanup(handle);
        curl_slist_free_all(fields);
    }
};

// Must be called from within a catch block. Later failures are usually consequences of the first,
// so they do not replace it.
void keep_first(std::exception_ptr& slot) {
    if (!slot) slot = std::current_exception();
}

// Returns false on overflow instead of throwing, because the callbacks call it outside their try
// blocks.
bool multiply(std::size_t size, std::size_t count, std::uint64_t& n) {
    if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size) return false;
    n = static_cast<std::uint64_t>(size) * count;
    return true;
}

std::uint64_t non_negative(curl_off_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// libcurl's callbacks run inside its C frames: none lets an exception out;
// each keeps the first one and answers the value that stops the transfer.

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    std::uint64_t n = 0;
    if (!multiply(size, count, n)) return 0;
    if (transfer.budget) {
        HttpsBudget& budget = *transfer.budget;
        // budget_window() has checked that used_bytes is within the limit, and this test keeps it
        // there, so the subtraction cannot wrap. With 900 of 1000 bytes used, a chunk of 101 is
        // refused whole.
        if (n > budget.limit_bytes - budget.used_bytes) {
            transfer.budget_exhausted = true;
            return 0;
        }
        budget.used_bytes += n;
    }
    if (n > transfer.limit - transfer.received) {
        transfer.over_limit = true;
        return 0;
    }
    try {
        const std::string_view chunk(data, static_cast<std::size_t>(n));
        if (transfer.file != nullptr) {
            // Admission comes before the write: it throws for a body without an accepted header
            // block or beyond its length, so such bytes never reach the file. on_bytes sees a
            // chunk only once it has been written.
            transfer.headers->body(n);
            transfer.file->write(chunk);
            if (transfer.on_bytes) transfer.on_bytes(chunk);
        } else {
            transfer.body.append(chunk);
        }
    } catch (...) {
        keep_first(transfer.error);
        return 0;
    }
    // Raised only after the chunk was stored, so progress does not count bytes that failed.
    transfer.received += n;
    return static_cast<std::size_t>(n);
}

// libcurl calls this repeatedly, also while no data moves, so cancellation and the deadline take
// effect on a silent connection too. A nonzero answer ends the transfer.
int advance(void* context, curl_off_t download_total, curl_off_t download_now, curl_off_t upload_total,
            curl_off_t upload_now) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    try {
        if (transfer.budget) {
            if (transfer.budget->cancelled && transfer.budget->cancelled()) {
                transfer.cancelled = true;
                return 1;
            }
            if (Clock::now() >= transfer.budget->deadline) {
                transfer.deadline_passed = true;
                return 1;
            }
        }
        if (!transfer.progress) return 0;
        std::uint64_t done = non_negative(download_now);
        std::uint64_t total = non_negative(download_total);
        if (transfer.upload) {
            done = non_negative(upload_now);
            total = non_negative(upload_total);
        } else if (transfer.file != nullptr) {
            // libcurl's counters cover only this response, so a resumed file is reported against
            // its whole length: offset 400 with 100 bytes received of 1000 gives 500 of 1000.
            done = transfer.offset + transfer.received;
            total = transfer.total;
        }
        if (!transfer.progress(done, total)) {
            transfer.cancelled = true;
            return 1;
        }
        return 0;
    } catch (...) {
        keep_first(transfer.error);
        return 1;
    }
}

// Receives one complete header line per call and passes it to admission. Any answer other than the
// line's size stops the transfer.
std::size_t header(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    std::uint64_t n = 0;
    if (!multiply(size, count, n)) return 0;
    try {
        transfer.headers->line(std::string_view(data, static_cast<std::size_t>(n)));
        // A whole body answering a ranged request: start the file over, once.
        if (transfer.headers->is_admitted() && transfer.offset > 0 && transfer.headers->body_start() == 0) {
            // This happens at the header's closing line, before any body byte arrives, so old and
            // new content cannot mix. Clearing the offset keeps trailer lines from triggering a
            // second restart, and the limit becomes the whole file because all of it is now
            // coming.
            transfer.file->restart();
            transfer.offset = 0;
            transfer.limit = transfer.total;
            transfer.received = 0;
            if (transfer.on_restart) transfer.on_restart();
        }
    } catch (...) {
        keep_first(transfer.error);
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// Supplies the next piece of the upload. With 100000 bytes left and a large enough buffer it sends
// 65536, then 34464, and then returns 0 to end the body if the stream is at its end.
std::size_t send_bytes(char* buffer, std::size_t size, std::size_t count, void* context) noexcept {
    auto& upload = *static_cast<Upload*>(context);
    std::uint64_t n = 0;
    if (!multiply(size, count, n)) return CURL_READFUNC_ABORT;
    try {
        if (upload.remaining > 0) {
            const std::size_t k = static_cast<std::size_t>(std::min({n, upload.remaining, report_piece}));
            // A short read means the stream holds less than was declared, so the request is
            // aborted instead of sent incomplete.
            if (upload.stream->read(buffer, k) < k) return CURL_READFUNC_ABORT;
            upload.remaining -= k;
            return k;
        }
        // The declared size is all that may be sent; a grown file is refused.
        return upload.stream->at_end() ? 0 : CURL_READFUNC_ABORT;
    } catch (...) {
        keep_first(upload.error);
        return CURL_READFUNC_ABORT;
    }
}

// Returns the milliseconds left for a budgeted request, or throws before any connection is made.
std::int64_t budget_window(const HttpsBudget& budget) {
    require(budget.used_bytes <= budget.limit_bytes, "discovery_budget",
            "Optional update check exhausted its response budget");
    require(!budget.cancelled || !budget.cancelled(), "cancelled", "Optional update check cancelled");
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - Clock::now()).count();
    // The lower bound matters beyond expiry: the cast drops fractions, so 0.9 ms becomes 0, and
    // libcurl reads a timeout of 0 as no limit at all.
    require(remaining >= 1 && remaining <= budget_window_ms, "discovery_timeout",
            "Optional update check exhausted its time budget");
    return remaining;
}

// libcurl treats null as unset, whereas an empty string would be taken as a path.
const char* or_none(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void use_system_trust(CURL* handle) {
    const host::TrustLocations defaults = host::system_trust_locations();
    // The two variables are resolved separately, so setting one of them still leaves the system
    // default in force for the other.
    std::string file = process_environment("SSL_CERT_FILE", trust_variable_bound);
    std::string folder = process_environment("SSL_CERT_DIR", trust_variable_bound);
    if (file.empty()) file = defaults.file;
    if (folder.empty()) folder = defaults.folder;
    require(curl_easy_setopt(handle, CURLOPT_CAINFO, or_none(file)) == CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_CAPATH, or_none(folder)) == CURLE_OK,
            "ca_bundle", "Cannot use the operating system's certificate trust");
}

void use_bundle(CURL* handle, const std::filesystem::path& ca_bundle) {
    std::string bytes = read_file(ca_bundle, HttpsTransport::ca_bundle_bytes);
    require(!bytes.empty(), "ca_bundle", "The configured CA bundle is empty");
    // The copy flag is needed because bytes is destroyed when this function returns, before the
    // transfer starts.
    curl_blob blob{bytes.data(), bytes.size(), CURL_BLOB_COPY};
    require(curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK, "ca_bundle",
            "The native HTTPS backend cannot use the configured CA bundle");
    // Zero clears the option bits, among them the one that would add the platform's own
    // certificate store to the bundle.
    require(curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, 0L) == CURLE_OK, "ca_bundle",
            "Cannot restrict certificate trust to the configured CA bundle");
}

void set_trust(CURL* handle, const std::filesystem::path& ca_bundle) {
    // libcurl may come with default certificate paths built in. They are cleared first so that a
    // configured bundle is not combined with them.
    require(curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK,
            "ca_bundle", "Cannot select the certificate trust source");
    if (ca_bundle.empty()) {
        use_system_trust(handle);
    } else {
        use_bundle(handle, ca_bundle);
    }
}

// Prepares a POST in one of two forms: a stream read piece by piece through send_bytes, or a JSON
// body already in memory.
void set_upload(EasyHandle& easy, Transfer& transfer, Upload& upload) {
    const char* type =
        upload.stream != nullptr ? "Content-Type: application/octet-stream" : "Content-Type: application/json";
    // An empty Expect sends the body at once instead of waiting for a 100.
    std::vector<std::string> lines{type, "Expect:"};
    if (!upload.bearer.empty()) lines.push_back("Authorization: Bearer " + upload.bearer);
    for (const std::string& line : lines) {
        // The append copies the text, so the temporary lines may go. On failure it returns null
        // and leaves the old list intact, hence the separate variable.
        curl_slist* extended = curl_slist_append(easy.fields, line.c_str());
        if (extended == nullptr) {
            curl_slist_free_all(easy.fields);
            // Cleared so that the destructor does not free the list a second time.
            easy.fields = nullptr;
            throw Error("transport", "Cannot allocate upload headers");
        }
        easy.fields = extended;
    }
    CURL* handle = easy.handle;
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, easy.fields);
    if (upload.stream != nullptr) {
        transfer.upload = true;
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        // CURLOPT_UPLOAD alone would send a PUT; this changes only the method name and keeps the
        // read callback in use.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "POST");
        // remaining must hold the full size here, since it becomes the declared length and is then
        // counted down while sending.
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.remaining));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, send_bytes);
        curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    } else {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the body must stay unchanged until the
        // transfer ends.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, upload.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.body.size()));
    }
}

void set_options(CURL* handle, const std::string& url, Transfer& transfer, std::uint64_t rate_limit,
                 const Upload* upload) {
    // An empty proxy string also turns off proxies named in the environment; null would let them
    // apply.
    require(curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK, "transport",
            "Cannot enforce the service connection boundary");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are not followed, so a 3xx status reaches the code that refuses it.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate match the host name.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const bool file_transfer = transfer.file != nullptr;
    if (transfer.budget) {
        const std::int64_t remaining = budget_window(*transfer.budget);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
        // Connecting may not outlast the whole request: with 4000 ms left the connect limit is
        // 4000, with 25000 ms left it is 10000.
        const std::int64_t connect_ms = std::min<std::int64_t>(remaining, connect_seconds * 1000);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    } else {
        const bool report = upload != nullptr && upload->stream != nullptr;
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connect_seconds);
        // A file transfer has no total limit: the low-speed limit ends a stalled one.
        const long total = report ? report_upload_seconds : file_transfer ? 0L : memory_transfer_seconds;
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, total);
    }
    // A rate of 0 means unlimited.
    curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(rate_limit));
    // Together with the next line this ends a transfer that averages below one byte per second for
    // 30 seconds.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
    // Time limits without signals; sockets never raise SIGPIPE either.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, advance);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Progress is off by default, and without this line advance() would never run, leaving
    // cancellation and the deadline check dead.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (file_transfer) {
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // The file's bytes are authenticated as sent: nothing may decode them.
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "identity");
        curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        if (transfer.offset > 0) {
            // Range ends are inclusive: offset 400 of 1000 asks for "400-999", the very range
            // admission expects back. The offset must be below the total.
            const std::string range = std::to_string(transfer.offset) + "-" + std::to_string(transfer.total - 1);
            curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());  // libcurl copies option strings
        }
    }
}

// Turns the outcome into a status or an error. Causes recorded by the callbacks are checked before
// rc, because a callback that stops a transfer leaves libcurl with only a generic code.
std::int64_t complete(CURL* handle, CURLcode rc, Transfer& transfer, Upload* upload) {
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (upload != nullptr && upload->error) std::rethrow_exception(upload->error);
    require(!transfer.cancelled, "cancelled", "Transfer cancelled at a safe boundary");
    require(!transfer.budget_exhausted, "discovery_budget",
            "Optional update check exhausted its response budget; use Check for updates for a complete check");
    // The deadline can be noticed by advance() or by libcurl's own timeout, and both give the same
    // error. Without a budget a timeout is reported as "network".
    require(!transfer.deadline_passed && !(transfer.budget && rc == CURLE_OPERATION_TIMEDOUT), "discovery_timeout",
            "Optional update check exhausted its time budget; use Check for updates when ready");
    require(!transfer.over_limit, "size_limit", "Server sent more than the authenticated size limit");
    require(rc == CURLE_OK, "network", curl_easy_strerror(rc));
    // A clean end of the connection does not prove a whole file, so the byte counts are confirmed
    // as well.
    if (transfer.headers) transfer.headers->finish();
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    require(status < 300 || status > 399, "redirect_rejected", "Server redirects are not permitted");
    // Checked only on success, since a server may refuse early without reading the whole body.
    if (upload != nullptr && upload->stream != nullptr && status >= 200 && status <= 299) {
        require(upload->remaining == 0 && upload->stream->at_end(), "crash_changed",
                "Frozen upload snapshot changed during transfer");
    }
    // Other statuses, such as 404 for a response held in memory, are returned for the caller to
    // judge.
    return status;
}

}  // namespace

std::int64_t request(const std::string& url, const std::filesystem::path& ca_bundle, Transfer& transfer,
                     std::uint64_t rate_limit, Upload* upload) {
    EasyHandle easy;
    require(easy.handle != nullptr, "transport", "Cannot initialize HTTPS request");
    set_options(easy.handle, url, transfer, rate_limit, upload);
    set_trust(easy.handle, ca_bundle);
    // Must precede the transfer: besides the headers and body it sets the flag that makes
    // advance() report sent bytes.
    if (upload != nullptr) set_upload(easy, transfer, *upload);
    const CURLcode rc = curl_easy_perform(easy.handle);
    // The handle has to be alive here because the status is read from it; it is released on return
    // or when an error is thrown.
    return complete(easy.handle, rc, transfer, upload);
}

}  // namespace zarnu
