#pragma once

// Admission of a download response before its body reaches the file.
//
// A file download writes the server's bytes straight into a reserved file
// whose length the repository authenticated in advance, so the response is
// judged from its raw header lines before the first body byte is written:
// only a final 200, or a 206 that answers exactly the single range asked for,
// with identity encoding, a framing the client can count, and a declared
// length that fits the authenticated one. The body is then counted as it
// arrives and confirmed complete at the end. Every refusal throws at once.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zarnu {

class DownloadResponseHeaders {
public:
    // `length` is the authenticated length of the whole file, `offset` the
    // first byte asked for (0 without a range); `exact` asks for the body to
    // be exactly the remaining bytes.
    DownloadResponseHeaders(std::uint64_t length, std::uint64_t offset, bool exact);

    // One raw header line as the HTTPS library hands it over, line end
    // included: status lines, field lines, the empty line ending a block and
    // trailer lines after a chunked body.
    void line(std::string_view text);
    // Counts one body chunk before it is written.
    void body(std::uint64_t count);
    // After a transfer that ended without error: the admitted body is whole.
    void finish() const;

    bool is_admitted() const { return admitted; }
    // First byte of the file that the admitted body carries.
    std::uint64_t body_start() const { return start; }

private:
    void admit();
    void field(std::string_view content);
    void status_line(std::string_view content);
    void admit_range();

    std::uint64_t length;
    std::uint64_t offset;
    std::uint64_t start;
    std::uint64_t header_bytes = 0;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> content_length;
    std::string content_range;
    std::string content_encoding;
    std::string transfer_encoding;
    std::string content_type;
    std::set<std::string> framing_fields;
    std::int64_t status = 0;
    std::uint32_t status_lines = 0;
    std::uint32_t field_count = 0;
    bool exact;
    bool admitted = false;
    bool body_started = false;
};

}  // namespace zarnu
