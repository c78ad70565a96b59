/*
 * Feeds scripted download responses to DownloadResponseHeaders and checks, for each one, either
 * the error it raises or the file offset at which its admitted body starts. An Exchange holds the
 * parameters and the script of a transfer, and run replays it in a fixed order: header lines, body
 * chunks, trailing lines, end check. Rows that must fail go through expect_refused and attempt,
 * the others through expect_admitted. Each row gets a fresh object, so no state passes from row to
 * row. The tests follow the life of a response from line format, status and fields to the final
 * verdict, partial ranges and body length.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "transport/download_response_headers.hpp"

namespace zarnu {
namespace {

// One transfer as the admission sees it: header lines in order, then body
// chunks, then (when `finish`) the end-of-transfer check.
struct Exchange {
    // The tables below fill these members by position, so a changed order shifts the meaning of
    // each row. The name serves only the failure trace.
    const char* name;
    // Size of the whole file, also for a resumed transfer: a resume at 100 of 200 still passes 200
    // here and expects 100 body bytes.
    std::uint64_t length;
    // First byte wanted. It may not exceed the length, and a 206 answer is acceptable only when it
    // is above 0.
    std::uint64_t offset;
    // When true, the body has to reach the end of the file. When false, a response may declare or
    // deliver less, such as 150 of 200 bytes.
    bool exact;
    std::vector<std::string> lines;
    // Sizes only, since the admission counts body bytes and is not given their content.
    std::vector<std::uint64_t> chunks;
    // False leaves the transfer open, so a row about headers needs no matching body.
    bool finish;
    std::vector<std::string> after_body = {};  // lines that arrive after the chunks
};

// The code alone would not tell the rows apart, because download_headers stands for many different
// refusals, so the message is handed to the check too.
struct Refusal {
    Exchange exchange;
    const char* code;
    const char* message;
};

// For a 206 the start equals the offset asked. For a 200 it is 0 even when a range was asked,
// because the server then sends the whole file.
struct Admission {
    Exchange exchange;
    std::uint64_t start;  // first file byte the admitted body carries
};

// Ends at the first call that throws, so the steps after a refusal do not run. The object comes
// from the caller, who may want to question it afterwards.
void run(const Exchange& exchange, DownloadResponseHeaders& headers) {
    for (const std::string& line : exchange.lines) headers.line(line);
    for (std::uint64_t chunk : exchange.chunks) headers.body(chunk);
    for (const std::string& line : exchange.after_body) headers.line(line);
    if (exchange.finish) headers.finish();
}

// Builds the object inside the checked call because the constructor can refuse too, as it does for
// offset 11 of length 10.
void attempt(const Exchange& exchange) {
    DownloadResponseHeaders headers(exchange.length, exchange.offset, exchange.exact);
    run(exchange, headers);
}

void expect_refused(const std::vector<Refusal>& cases) {
    for (const Refusal& refusal : cases) {
        // All rows share one source line, so without this trace a failure would not show which row
        // it belongs to.
        SCOPED_TRACE(refusal.exchange.name);
        EXPECT_ZARNU_ERROR(attempt(refusal.exchange), refusal.code, refusal.message);
    }
}

void expect_admitted(const std::vector<Admission>& cases) {
    for (const Admission& admission : cases) {
        SCOPED_TRACE(admission.exchange.name);
        // Built here and not through attempt, because its state is read after the run. Rows that
        // stop right after the empty line must already count as admitted, before a body byte
        // arrives.
        DownloadResponseHeaders headers(admission.exchange.length, admission.exchange.offset, admission.exchange.exact);
        EXPECT_NO_THROW(run(admission.exchange, headers));
        EXPECT_TRUE(headers.is_admitted());
        EXPECT_EQ(headers.body_start(), admission.start);
    }
}

// The total must be at least 9: below that the unsigned subtraction wraps round to a huge filler
// length. For 8192 the filler is 8183 bytes.
std::string field_of_size(std::size_t total) {
    // "X-Pad: " + filler + CRLF is exactly `total` bytes.
    return "X-Pad: " + std::string(total - 9, 'p') + "\r\n";
}

// Yields interim_count + 1 status lines, each followed by an empty line, so 7 gives the eight that
// are admitted and 8 the nine that are not.
std::vector<std::string> interim_then_ok(int interim_count) {
    std::vector<std::string> lines;
    for (int i = 0; i < interim_count; ++i) {
        lines.push_back("HTTP/1.1 100 Continue\r\n");
        lines.push_back("\r\n");
    }
    lines.push_back("HTTP/1.1 200 OK\r\n");
    lines.push_back("\r\n");
    return lines;
}

constexpr const char* ok = "HTTP/1.1 200 OK\r\n";
constexpr const char* partial = "HTTP/1.1 206 Partial Content\r\n";
// From here on come the expected messages that several rows share. A message reworded in the class
// has to be changed here as well.
constexpr const char* bounded = "Download headers exceed their bounded format";
constexpr const char* sequence = "Unexpected download response sequence";
constexpr const char* status_line = "Invalid download status line";
// Expected for a bad Content-Length, for bad numbers inside a Content-Range and for a status code
// with a letter, each time under the code download_headers, even where a range is at fault.
constexpr const char* number = "Invalid download length or range";
constexpr const char* late = "Duplicate or late download framing field";
constexpr const char* range_differs = "Server range differs from the authenticated remaining bytes";
// Covers a declared length above the bytes still due and, for an exact transfer, one below them.
constexpr const char* bound_differs = "Server length differs from the authenticated download bound";
constexpr const char* shorter = "Download body is shorter than its authenticated response length";

// Pins two bounds from both sides: 8192 bytes for one line and 65536 for the header lines
// together, with line ends and the closing empty line counted in.
TEST(DownloadResponseHeaders, LineBoundsAndBytes) {
    std::vector<std::string> at_total{ok};
    // Seven lines at the line limit and a shorter eighth one reach the total without any line
    // breaking its own bound.
    for (int i = 0; i < 7; ++i) at_total.push_back(field_of_size(8192));
    // 17 + 7 * 8192 + 8173 + 2 = 65536 bytes of header lines in all.
    at_total.push_back(field_of_size(8173));
    // Copied before the closing empty line is added, so back() is still the last padded field. One
    // byte more there makes 65535 bytes, and the two of the empty line bring the sum to 65537.
    std::vector<std::string> over_total = at_total;
    over_total.back() = field_of_size(8174);
    at_total.push_back("\r\n");
    over_total.push_back("\r\n");

    // An LF alone ends a line, so the CR before it is optional. Tab is the control byte that a
    // value may hold, and UTF-8 bytes such as 0xc3 and 0xa9 pass unchanged.
    expect_admitted({
        {{"a line of 8192 bytes", 10, 0, false, {ok, field_of_size(8192), "\r\n"}, {}, false}, 0},
        {{"65536 header bytes in all", 10, 0, false, at_total, {}, false}, 0},
        {{"tab and high bytes in a value", 10, 0, false, {ok, "X-A: b\tc\xc3\xa9\r\n", "\r\n"}, {}, false}, 0},
        {{"bare LF line ends", 10, 0, false, {"HTTP/1.1 200 OK\n", "\n"}, {}, false}, 0},
    });
    // The control byte literal is split because a hex escape takes in the hex digits after it:
    // unsplit, it would yield the single byte 0x1c. The NUL row passes its size of 10, since a
    // string built from the bare pointer would stop at the NUL and test a line without an end
    // instead. A CR is accepted directly before the LF but not inside the line.
    expect_refused({
        {{"a line of 8193 bytes", 10, 0, false, {ok, field_of_size(8193)}, {}, false}, "download_headers", bounded},
        {{"65537 header bytes in all", 10, 0, false, over_total, {}, false}, "download_headers", bounded},
        {{"no line end", 10, 0, false, {"HTTP/1.1 200 OK"}, {}, false},
         "download_headers", "Download header line is incomplete"},
        {{"CR without LF", 10, 0, false, {"HTTP/1.1 200 OK\r"}, {}, false},
         "download_headers", "Download header line is incomplete"},
        {{"a control byte", 10, 0, false, {ok, std::string("X-A: b\x01" "c\r\n")}, {}, false},
         "download_headers", "Download header contains control bytes"},
        {{"a NUL byte", 10, 0, false, {ok, std::string("X-A: b\0c\r\n", 10)}, {}, false},
         "download_headers", "Download header contains control bytes"},
        {{"DEL", 10, 0, false, {ok, "X-A: b\x7f\r\n"}, {}, false},
         "download_headers", "Download header contains control bytes"},
        {{"a stray CR inside", 10, 0, false, {ok, "X-A: b\rc\r\n"}, {}, false},
         "download_headers", "Download header contains control bytes"},
    });
}

TEST(DownloadResponseHeaders, StatusLines) {
    // Eight interim answers and the final one make nine status lines, so the bound counts interim
    // and final lines alike.
    std::vector<std::string> nine = interim_then_ok(8);
    // Versions 1.0 and 1.1 carry a minor digit, while 2 and 3 stand without one. The code may end
    // the line or be followed by a space with nothing after it.
    expect_admitted({
        {{"eight status lines", 10, 0, false, interim_then_ok(7), {}, false}, 0},
        {{"no reason phrase", 10, 0, false, {"HTTP/1.1 200\r\n", "\r\n"}, {}, false}, 0},
        {{"HTTP/1.0", 10, 0, false, {"HTTP/1.0 200 OK\r\n", "\r\n"}, {}, false}, 0},
        {{"HTTP/2 with its empty reason", 10, 0, false, {"HTTP/2 200 \r\n", "\r\n"}, {}, false}, 0},
        {{"HTTP/3 partial", 200, 100, true,
          {"HTTP/3 206\r\n", "content-range: bytes 100-199/200\r\n", "\r\n"}, {}, false}, 100},
    });
    // The messages show the order of the checks. Shape comes first: version, space, three
    // characters of code, then a space or the end. Digits come next, and the range 100 to 599
    // last. So 20 fails as a status line, 2x0 as a number and 099 as a status.
    expect_refused({
        {{"nine status lines", 10, 0, false, nine, {}, false}, "download_headers", sequence},
        {{"a status line after body bytes", 10, 0, false, {ok, "\r\n"}, {4}, false, {ok}}, "download_headers", sequence},
        {{"reason glued to the code", 10, 0, false, {"HTTP/1.1 200OK\r\n"}, {}, false}, "download_headers", status_line},
        {{"HTTP/2.0", 10, 0, false, {"HTTP/2.0 200\r\n"}, {}, false}, "download_headers", status_line},
        {{"HTTP/1.2", 10, 0, false, {"HTTP/1.2 200 OK\r\n"}, {}, false}, "download_headers", status_line},
        {{"no space", 10, 0, false, {"HTTP/1.1\r\n"}, {}, false}, "download_headers", status_line},
        {{"a two-digit code", 10, 0, false, {"HTTP/1.1 20\r\n"}, {}, false}, "download_headers", status_line},
        {{"a code below 100", 10, 0, false, {"HTTP/1.1 099 x\r\n"}, {}, false},
         "download_headers", "Invalid download status"},
        {{"a code above 599", 10, 0, false, {"HTTP/1.1 600 x\r\n"}, {}, false},
         "download_headers", "Invalid download status"},
        {{"a code with a letter", 10, 0, false, {"HTTP/1.1 2x0 OK\r\n"}, {}, false}, "download_headers", number},
        {{"a field first", 10, 0, false, {"Content-Length: 10\r\n"}, {}, false},
         "download_headers", "Download headers precede their status"},
        {{"an empty line first", 10, 0, false, {"\r\n"}, {}, false},
         "download_headers", "Download headers precede their status"},
    });
}

TEST(DownloadResponseHeaders, FieldLines) {
    std::vector<std::string> many{ok};
    for (int i = 0; i < 128; ++i) many.push_back("X-Field: " + std::to_string(i) + "\r\n");
    // Copied before the empty line is added, so the extra line is the 129th field and not a line
    // after a finished header block.
    std::vector<std::string> too_many = many;
    too_many.push_back("X-Field: one more\r\n");
    many.push_back("\r\n");

    // Field names ignore case, and spaces and tabs around a value are dropped, so the oddly spaced
    // line declares 10 and a 10-byte body completes it. A repeat is harmless for a field without a
    // part in the framing.
    expect_admitted({
        {{"128 fields", 10, 0, false, many, {}, false}, 0},
        {{"an unrelated field twice", 10, 0, false, {ok, "Via: a\r\n", "Via: b\r\n", "\r\n"}, {}, false}, 0},
        {{"names in any case, values trimmed", 10, 0, false,
          {ok, "CONTENT-LENGTH: \t 10 \t\r\n", "\r\n"}, {10}, true}, 0},
        {{"leading zeros", 10, 0, false, {ok, "Content-Length: 0010\r\n", "\r\n"}, {10}, true}, 0},
        {{"an empty unrelated value", 10, 0, false, {ok, "X-Empty:\r\n", "\r\n"}, {}, false}, 0},
    });
    // A line that starts with a space or tab is refused, not joined to the one before. A second
    // Content-Length fails even with the same value and different capitals, and so does one that
    // comes as a trailer. A length consists of digits alone, and 18446744073709551616 is one more
    // than 64 bits can hold.
    expect_refused({
        {{"129 fields", 10, 0, false, too_many, {}, false},
         "download_headers", "Invalid or excessive download fields"},
        {{"a folded line", 10, 0, false, {ok, "X-A: b\r\n", " continued\r\n"}, {}, false},
         "download_headers", "Invalid or excessive download fields"},
        {{"a tab-folded line", 10, 0, false, {ok, "\tcontinued\r\n"}, {}, false},
         "download_headers", "Invalid or excessive download fields"},
        {{"no colon", 10, 0, false, {ok, "Garbage\r\n"}, {}, false}, "download_headers", "Invalid download field"},
        {{"no name", 10, 0, false, {ok, ": value\r\n"}, {}, false}, "download_headers", "Invalid download field"},
        {{"a space before the colon", 10, 0, false, {ok, "Content-Length : 10\r\n"}, {}, false},
         "download_headers", "Invalid download field name"},
        {{"a slash in the name", 10, 0, false, {ok, "X/A: 1\r\n"}, {}, false},
         "download_headers", "Invalid download field name"},
        {{"Content-Length twice", 10, 0, false, {ok, "Content-Length: 10\r\n", "content-length: 10\r\n"}, {}, false},
         "download_headers", late},
        {{"Content-Type twice", 10, 0, false, {ok, "Content-Type: a/b\r\n", "Content-Type: a/b\r\n"}, {}, false},
         "download_headers", late},
        {{"Content-Length as a trailer", 10, 0, false,
          {ok, "Transfer-Encoding: chunked\r\n", "\r\n"}, {10}, false, {"Content-Length: 10\r\n"}},
         "download_headers", late},
        {{"a signed length", 10, 0, false, {ok, "Content-Length: +10\r\n"}, {}, false}, "download_headers", number},
        {{"an empty length", 10, 0, false, {ok, "Content-Length:\r\n"}, {}, false}, "download_headers", number},
        {{"a length with a space", 10, 0, false, {ok, "Content-Length: 1 0\r\n"}, {}, false},
         "download_headers", number},
        {{"a length past 64 bits", 10, 0, false, {ok, "Content-Length: 18446744073709551616\r\n"}, {}, false},
         "download_headers", number},
    });
}

TEST(DownloadResponseHeaders, FinalResponses) {
    // The empty line after an interim answer has to clear the fields read so far: a kept length of
    // 99 would clash with the 10-byte file or make the real Content-Length a duplicate. The 200
    // that answers a range starts at 0 and delivers all 200 bytes, although only the last 100 were
    // asked for.
    expect_admitted({
        {{"100 then 200", 10, 0, false, {"HTTP/1.1 100 Continue\r\n", "\r\n", ok, "Content-Length: 10\r\n", "\r\n"},
          {10}, true}, 0},
        {{"fields of an interim answer are forgotten", 10, 0, true,
          {"HTTP/1.1 103 Early Hints\r\n", "Content-Length: 99\r\n", "\r\n", ok, "Content-Length: 10\r\n", "\r\n"},
          {10}, true}, 0},
        {{"identity in capitals", 10, 0, false, {ok, "Content-Encoding: IDENTITY\r\n", "\r\n"}, {}, false}, 0},
        {{"chunked alone", 10, 0, false, {ok, "Transfer-Encoding: Chunked\r\n", "\r\n"}, {}, false}, 0},
        {{"chunked with ordinary trailers", 10, 0, true, {ok, "Transfer-Encoding: chunked\r\n", "\r\n"}, {4, 6}, true,
          {"X-Checksum: 1\r\n", "\r\n"}}, 0},
        {{"a 200 answering a range", 200, 100, true, {ok, "Content-Length: 200\r\n", "\r\n"}, {200}, true}, 0},
        {{"an ordinary content type", 10, 0, false, {ok, "Content-Type: application/octet-stream\r\n", "\r\n"},
          {}, false}, 0},
    });
    // A 204 fails just as a 404 does, with its number in the message, while redirects have an
    // error code of their own. The multipart row has no Content-Range, yet expects the multipart
    // message, so that check must come before the demand for a range. Chunked is accepted alone,
    // but not beside a length or after another coding. A length of 150 fails because the transfer
    // is exact, and 201 exceeds the file even when it is not.
    expect_refused({
        {{"101", 10, 0, false, {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: x\r\n", "\r\n"}, {}, false},
         "download_headers", "Download protocol upgrades are not supported"},
        {{"301", 10, 0, false, {"HTTP/1.1 301 Moved\r\n", "Location: /x\r\n", "\r\n"}, {}, false},
         "redirect_rejected", "Server redirects are not permitted"},
        {{"399", 10, 0, false, {"HTTP/1.1 399 x\r\n", "\r\n"}, {}, false},
         "redirect_rejected", "Server redirects are not permitted"},
        {{"404", 10, 0, false, {"HTTP/1.1 404 Not Found\r\n", "\r\n"}, {}, false},
         "http_status", "Download failed with status 404"},
        {{"204", 10, 0, false, {"HTTP/1.1 204 No Content\r\n", "\r\n"}, {}, false},
         "http_status", "Download failed with status 204"},
        {{"gzip", 10, 0, false, {ok, "Content-Encoding: gzip\r\n", "\r\n"}, {}, false},
         "download_headers", "Download content encoding changes authenticated bytes"},
        {{"an empty encoding", 10, 0, false, {ok, "Content-Encoding:\r\n", "\r\n"}, {}, false},
         "download_headers", "Download content encoding changes authenticated bytes"},
        {{"chunked with a length", 10, 0, false,
          {ok, "Content-Length: 10\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, {}, false},
         "download_headers", "Unsupported download transfer framing"},
        {{"gzip, chunked", 10, 0, false, {ok, "Transfer-Encoding: gzip, chunked\r\n", "\r\n"}, {}, false},
         "download_headers", "Unsupported download transfer framing"},
        {{"multipart", 200, 100, true,
          {partial, "Content-Type: Multipart/ByteRanges; boundary=x\r\n", "\r\n"}, {}, false},
         "download_range", "Multipart download ranges are not supported"},
        {{"a range on a 200", 200, 100, true, {ok, "Content-Range: bytes 100-199/200\r\n", "\r\n"}, {}, false},
         "download_range", "A full response contains an unexpected range"},
        {{"a short length for an exact transfer", 200, 0, true, {ok, "Content-Length: 150\r\n", "\r\n"}, {}, false},
         "length_mismatch", bound_differs},
        {{"a long length", 200, 0, false, {ok, "Content-Length: 201\r\n", "\r\n"}, {}, false},
         "length_mismatch", bound_differs},
    });
}

TEST(DownloadResponseHeaders, PartialResponses) {
    // Closes the header block as well, so a row that adds a Content-Length has to spell out its
    // lines.
    auto partial_with = [](const std::string& range) {
        return std::vector<std::string>{partial, "Content-Range: " + range + "\r\n", "\r\n"};
    };
    // Positions count from 0 and the last one is inclusive, so the range has to run from the
    // offset to length - 1. With 200 bytes and offset 100 that is 100-199, or 100 bytes, here sent
    // as 60 + 40. From offset 199 a single byte is left.
    expect_admitted({
        {{"the remaining range", 200, 100, true, partial_with("bytes 100-199/200"), {60, 40}, true}, 100},
        {{"the unit in capitals", 200, 100, true, partial_with("Bytes 100-199/200"), {}, false}, 100},
        {{"with its length", 200, 100, true,
          {partial, "Content-Range: bytes 100-199/200\r\n", "Content-Length: 100\r\n", "\r\n"}, {100}, true}, 100},
        {{"the last byte", 200, 199, true, partial_with("bytes 199-199/200"), {1}, true}, 199},
    });
    // With offset 0 no range was asked, so a 206 is refused even when it covers the whole file. A
    // broken layout is reported under download_range, but a part that is no number, such as the
    // star or the gap before the dash, under download_headers. A well-formed range must then agree
    // in all three numbers: first byte, last byte and complete length.
    expect_refused({
        {{"a 206 without a range asked", 200, 0, true, partial_with("bytes 0-199/200"), {}, false},
         "download_range", "A partial response requires the requested single range"},
        {{"a 206 without Content-Range", 200, 100, true, {partial, "\r\n"}, {}, false},
         "download_range", "A partial response requires the requested single range"},
        {{"an unknown unit", 200, 100, true, partial_with("items 100-199/200"), {}, false},
         "download_range", "Invalid download content range"},
        {{"no space", 200, 100, true, partial_with("bytes100-199/200"), {}, false},
         "download_range", "Invalid download content range"},
        {{"slash before dash", 200, 100, true, partial_with("bytes 100/200-199"), {}, false},
         "download_range", "Invalid download content range"},
        {{"an unknown complete length", 200, 100, true, partial_with("bytes 100-199/*"), {}, false},
         "download_headers", number},
        {{"an empty first byte", 200, 100, true, partial_with("bytes -199/200"), {}, false},
         "download_headers", number},
        {{"the whole file as a range", 200, 100, true, partial_with("bytes 0-199/200"), {}, false},
         "download_range", range_differs},
        {{"a range short of the end", 200, 100, true, partial_with("bytes 100-198/200"), {}, false},
         "download_range", range_differs},
        {{"another complete length", 200, 100, true, partial_with("bytes 100-199/300"), {}, false},
         "download_range", range_differs},
        {{"a length that disagrees", 200, 100, true,
          {partial, "Content-Range: bytes 100-199/200\r\n", "Content-Length: 99\r\n", "\r\n"}, {}, false},
         "length_mismatch", bound_differs},
    });
}

TEST(DownloadResponseHeaders, BodyAndEnd) {
    // Without a declared length, a transfer that is not exact may end early, so 150 of 200 passes.
    // Once 150 is declared, the end check needs all of them, here 100 + 50.
    expect_admitted({
        {{"a short body without a length", 200, 0, false, {ok, "\r\n"}, {150}, true}, 0},
        {{"a declared shorter body, whole", 200, 0, false, {ok, "Content-Length: 150\r\n", "\r\n"}, {100, 50}, true}, 0},
        {{"exactly the length", 200, 0, true, {ok, "\r\n"}, {200}, true}, 0},
    });
    // Excess shows while chunks arrive, so those rows leave finish false; a shortfall shows only
    // at the end and needs it set. Two ceilings apply: 150 + 51 = 201 breaks the file's 200 and
    // gives size_limit, while 60 + 41 = 101 breaks just the declared 100 and gives
    // length_mismatch. For a range the ceiling is the 100 bytes that remain, not the file size. An
    // interim answer does not open the way for a body.
    expect_refused({
        {{"a constructor offset past the length", 10, 11, false, {}, {}, false},
         "download_range", "Resume offset exceeds authenticated length"},
        {{"body before headers end", 10, 0, false, {ok}, {1}, false},
         "download_headers", "Download body precedes admitted headers"},
        {{"body after an interim answer", 10, 0, false, {"HTTP/1.1 100 Continue\r\n", "\r\n"}, {1}, false},
         "download_headers", "Download body precedes admitted headers"},
        {{"more than the authenticated length", 200, 0, false, {ok, "\r\n"}, {150, 51}, false},
         "size_limit", "Download exceeds its authenticated length"},
        {{"more than the remaining range", 200, 100, true,
          {partial, "Content-Range: bytes 100-199/200\r\n", "\r\n"}, {101}, false},
         "size_limit", "Download exceeds its authenticated length"},
        {{"more than declared", 200, 0, false, {ok, "Content-Length: 100\r\n", "\r\n"}, {60, 41}, false},
         "length_mismatch", "Download exceeds its declared response length"},
        {{"no final response", 10, 0, false, {"HTTP/1.1 100 Continue\r\n", "\r\n"}, {}, true},
         "download_headers", "Download has no admitted final response"},
        {{"no header block end", 10, 0, false, {ok, "Content-Length: 10\r\n"}, {}, true},
         "download_headers", "Download has no admitted final response"},
        {{"short of its length", 200, 0, false, {ok, "Content-Length: 100\r\n", "\r\n"}, {99}, true},
         "length_mismatch", shorter},
        {{"short of an exact transfer", 200, 0, true, {ok, "\r\n"}, {199}, true}, "length_mismatch", shorter},
        {{"short of an exact range", 200, 100, true,
          {partial, "Content-Range: bytes 100-199/200\r\n", "\r\n"}, {50}, true}, "length_mismatch", shorter},
    });
}

}  // namespace
}  // namespace zarnu
