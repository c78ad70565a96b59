/*
 * Parses response header lines one at a time and decides whether the body that follows may be
 * accepted. Each status line starts a fresh block, field lines fill it, and the empty line runs
 * the admission checks, which settle where in the file the body begins. Body chunks are then
 * counted against both the expected and the declared length, and a last check confirms that enough
 * arrived. Calls must follow that order: lines, then body counts, then the finish. A refusal
 * throws and nothing is rolled back, so the object should not be used after one.
 */
#include "transport/download_response_headers.hpp"

#include <array>
#include <limits>

#include "domain/error.hpp"

namespace zarnu {

namespace {

constexpr std::uint64_t max_line_bytes = 8192;
// This total and the status line limit run over the whole transfer, interim answers and trailers
// included; the field limit starts again at each status line.
constexpr std::uint64_t max_header_bytes = 65536;
constexpr std::uint32_t max_status_lines = 8;
constexpr std::uint32_t max_field_lines = 128;

// Spelled in lower case because field names are lowered before they are compared with these.
constexpr std::array<std::string_view, 5> framing_names{
    "content-length", "content-range", "content-encoding", "transfer-encoding", "content-type"};
constexpr std::array<std::string_view, 4> status_versions{"HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"};

// Upper-case letters are missing on purpose: the caller lowers the name first.
bool is_token(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Accepts digits only, so a sign, a blank, an empty text or the "*" of an unknown range size is
// refused.
std::uint64_t decimal(std::string_view text) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    require(!text.empty(), "download_headers", "Invalid download length or range");
    std::uint64_t value = 0;
    for (char c : text) {
        require(c >= '0' && c <= '9', "download_headers", "Invalid download length or range");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying so the value cannot wrap. At 1844674407370955161 a next digit 5
        // gives exactly the 64-bit maximum and passes, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        require(value <= (max - digit) / 10, "download_headers", "Invalid download length or range");
        value = value * 10 + digit;
    }
    return value;
}

bool is_framing(std::string_view name) {
    for (std::string_view framing : framing_names) {
        if (name == framing) return true;
    }
    return false;
}

}  // namespace

DownloadResponseHeaders::DownloadResponseHeaders(std::uint64_t length_, std::uint64_t offset_, bool exact_)
    : length(length_), offset(offset_), start(offset_), exact(exact_) {
    // An offset equal to the length is allowed and leaves zero bytes to receive. The check also
    // keeps every later length - start from wrapping.
    require(offset <= length, "download_range", "Resume offset exceeds authenticated length");
}

void DownloadResponseHeaders::line(std::string_view text) {
    const std::uint64_t n = text.size();
    // header_bytes never passes its maximum, so the subtraction cannot wrap.
    require(n <= max_line_bytes && n <= max_header_bytes - header_bytes, "download_headers",
            "Download headers exceed their bounded format");
    header_bytes += n;
    require(!text.empty() && text.back() == '\n', "download_headers", "Download header line is incomplete");
    std::string_view content = text.substr(0, n - 1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    for (unsigned char c : content) {
        require((c >= 0x20 || c == '\t') && c != 0x7f, "download_headers", "Download header contains control bytes");
    }
    // No valid field can be mistaken for a status line here, since "/" is not permitted in a field
    // name.
    if (content.size() >= 5 && content.starts_with("HTTP/")) {
        status_line(content);
        return;
    }
    require(status != 0, "download_headers", "Download headers precede their status");
    if (content.empty()) {
        // After an admitted response an empty line ends its trailers.
        if (!admitted) admit();
        return;
    }
    field(content);
}

void DownloadResponseHeaders::status_line(std::string_view content) {
    ++status_lines;
    require(!body_started && status_lines <= max_status_lines, "download_headers",
            "Unexpected download response sequence");
    // For "HTTP/1.1 200 OK" the space is at 8, the code fills 9 to 11, and index 12 must be a
    // blank or the end of the line.
    const std::size_t space = content.find(' ');
    bool valid = space != std::string_view::npos && content.size() >= space + 4;
    if (valid) {
        const std::string_view version = content.substr(0, space);
        bool known = false;
        for (std::string_view candidate : status_versions) known = known || version == candidate;
        valid = known && (content.size() == space + 4 || content[space + 4] == ' ');
    }
    require(valid, "download_headers", "Invalid download status line");
    const std::uint64_t code = decimal(content.substr(space + 1, 3));
    require(code >= 100 && code <= 599, "download_headers", "Invalid download status");
    status = static_cast<std::int64_t>(code);
    // Fields of an interim answer must not count for the final one, so the block's state is
    // cleared. The running totals stay, or repeated answers could get round their limits.
    admitted = false;
    field_count = 0;
    content_length.reset();
    content_range.clear();
    content_encoding.clear();
    transfer_encoding.clear();
    content_type.clear();
    framing_fields.clear();
}

void DownloadResponseHeaders::field(std::string_view content) {
    ++field_count;
    // The caller has handled empty lines, so front() is valid. A leading blank would continue the
    // previous field, a folded form that is refused.
    require(content.front() != ' ' && content.front() != '\t' && field_count <= max_field_lines,
            "download_headers", "Invalid or excessive download fields");
    const std::size_t colon = content.find(':');
    require(colon != std::string_view::npos && colon >= 1, "download_headers", "Invalid download field");
    const std::string name = lower(content.substr(0, colon));
    const std::string_view value = trim(content.substr(colon + 1));
    for (unsigned char c : name) require(is_token(c), "download_headers", "Invalid download field name");
    if (!is_framing(name)) return;
    // The insert both records the name and detects a repeat. Once admitted, a trailer may no
    // longer change the framing the body is being counted by.
    require(!admitted && framing_fields.insert(name).second, "download_headers",
            "Duplicate or late download framing field");
    if (name == "content-length") {
        content_length = decimal(value);
    } else if (name == "content-range") {
        content_range = std::string(value);
    } else if (name == "content-encoding") {
        content_encoding = lower(value);
    } else if (name == "transfer-encoding") {
        transfer_encoding = lower(value);
    } else {
        content_type = lower(value);
    }
}

// Runs at the empty line ending a header block. It throws, returns with the response still
// unadmitted, or fixes start and opens the way for body().
void DownloadResponseHeaders::admit() {
    if (status >= 100 && status <= 199) {
        require(status != 101, "download_headers", "Download protocol upgrades are not supported");
        return;  // an interim answer: the final response follows
    }
    require(status < 300 || status > 399, "redirect_rejected", "Server redirects are not permitted");
    require(status == 200 || status == 206, "http_status", "Download failed with status " + std::to_string(status));
    require(!framing_fields.contains("content-encoding") || content_encoding == "identity", "download_headers",
            "Download content encoding changes authenticated bytes");
    // Chunked framing together with a declared length is ambiguous, so only one of them may be
    // present.
    require(!framing_fields.contains("transfer-encoding") || (transfer_encoding == "chunked" && !content_length),
            "download_headers", "Unsupported download transfer framing");
    require(!content_type.starts_with("multipart/byteranges"), "download_range",
            "Multipart download ranges are not supported");
    if (status == 200) {
        require(!framing_fields.contains("content-range"), "download_range",
                "A full response contains an unexpected range");
        // The server ignored any requested range and sends the file from its first byte;
        // body_start() tells the caller so.
        start = 0;
    } else {
        admit_range();
    }
    const std::uint64_t remaining = length - start;
    // With length 1000 and start 400, an exact transfer must declare 600; otherwise any
    // declaration up to 600 passes. A missing declaration is accepted and left to the body count.
    require(!content_length || (exact ? *content_length == remaining : *content_length <= remaining),
            "length_mismatch", "Server length differs from the authenticated download bound");
    admitted = true;
}

// Accepts only the range that runs from the offset to the end of the file. For offset 400 and
// length 1000 that is "bytes 400-999/1000"; a shorter range is refused even if it starts
// correctly.
void DownloadResponseHeaders::admit_range() {
    require(offset != 0 && framing_fields.contains("content-range"), "download_range",
            "A partial response requires the requested single range");
    const std::string_view range = content_range;
    const std::size_t space = range.find(' ');
    const std::size_t dash = range.find('-');
    const std::size_t slash = range.find('/');
    // The required order of the separators keeps the substring lengths below from wrapping.
    require(space != std::string_view::npos && dash != std::string_view::npos && slash != std::string_view::npos &&
                space < dash && dash < slash && lower(range.substr(0, space)) == "bytes",
            "download_range", "Invalid download content range");
    const std::uint64_t first = decimal(range.substr(space + 1, dash - space - 1));
    const std::uint64_t last = decimal(range.substr(dash + 1, slash - dash - 1));
    const std::uint64_t complete = decimal(range.substr(slash + 1));
    // length != 0 stands first because length - 1 would wrap for an empty file.
    require(length != 0 && first == offset && last == length - 1 && complete == length && first <= last,
            "download_range", "Server range differs from the authenticated remaining bytes");
    start = first;
}

void DownloadResponseHeaders::body(std::uint64_t count) {
    require(admitted, "download_headers", "Download body precedes admitted headers");
    body_started = true;
    // Both checks compare with the room left, and received grows only after they pass, so it stays
    // within both bounds and neither subtraction can wrap.
    require(count <= length - (start + received), "size_limit", "Download exceeds its authenticated length");
    require(!content_length || count <= *content_length - received, "length_mismatch",
            "Download exceeds its declared response length");
    received += count;
}

void DownloadResponseHeaders::finish() const {
    require(admitted, "download_headers", "Download has no admitted final response");
    // Without a declared length and without exact, any shorter body is accepted.
    require((!content_length || received == *content_length) && (!exact || received == length - start),
            "length_mismatch", "Download body is shorter than its authenticated response length");
}

}  // namespace zarnu
