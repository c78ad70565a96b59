/*
 * Serves requests from scripted answers or from files in a folder, without a socket. Every reply
 * made here passes through respond(), which logs the path, finds the answer and enforces the size
 * limit. The two get calls hand back any status, while the downloads insist on 200.
 * download_into() delivers in chunks only when resumable_chunk is set and otherwise leaves the
 * work to the base class.
 */
#include "memory_transport.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "domain/error.hpp"
#include "platform/storage/allocated_file.hpp"

namespace zarnu::testing {

MemoryTransport::MemoryTransport(std::filesystem::path folder) : folder_(std::move(folder)) {}

// Replaces an earlier answer for the same path; forget() lets the folder serve it again.
void MemoryTransport::answer(const std::string& path, std::int64_t status, std::string body) {
    answers_[path] = Answer{status, std::move(body)};
}

void MemoryTransport::forget(const std::string& path) { answers_.erase(path); }

MemoryTransport::Answer MemoryTransport::find(std::string_view path) const {
    // A scripted answer wins even when the file exists, so a test can hide or alter a file without
    // touching it.
    if (const auto scripted = answers_.find(path); scripted != answers_.end()) return scripted->second;
    const std::filesystem::path file = folder_ / std::string(path);
    if (!std::filesystem::is_regular_file(file)) return Answer{404, "not found"};
    std::ifstream input(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << input.rdbuf();
    return Answer{200, bytes.str()};
}

TransportResponse MemoryTransport::respond(std::string_view path, std::uint64_t limit) {
    // Logged before the lookup and the limit check, so missing and refused requests appear too.
    requests.emplace_back(path);
    Answer answer = find(path);
    // The HTTPS transport stops reading at the limit and refuses the reply.
    require(answer.body.size() <= limit, "size_limit", "Server sent more than the authenticated size limit");
    return TransportResponse{answer.status, std::move(answer.body)};
}

TransportResponse MemoryTransport::get(std::string_view path, std::uint64_t limit) { return respond(path, limit); }

TransportResponse MemoryTransport::get_component(std::string_view name, std::uint64_t limit) {
    return respond(name, limit);
}

void MemoryTransport::download(std::string_view path, const std::filesystem::path& destination, std::uint64_t limit,
                               ProgressCallback progress) {
    const TransportResponse response = respond(path, limit);
    require(response.status == 200, "http_status", "Download failed with status " + std::to_string(response.status));
    // The checks and the single progress call come before the file is opened, so a refusal or a
    // cancellation creates no destination file.
    require(!std::filesystem::exists(destination), "file_write", "Download destination already exists");
    if (progress && !progress(response.body.size(), response.body.size()))
        throw Error("cancelled", "Transfer cancelled at a safe boundary");
    std::ofstream output(destination, std::ios::binary);
    output << response.body;
    require(static_cast<bool>(output), "file_write", "Cannot write download");
}

bool MemoryTransport::supports_resumption() const { return resumable_chunk > 0; }

void MemoryTransport::download_into(std::string_view path, AllocatedFile& file, std::uint64_t offset,
                                    ProgressCallback progress, ByteCallback on_bytes, RestartCallback on_restart) {
    if (resumable_chunk == 0)
        return Transport::download_into(path, file, offset, std::move(progress), std::move(on_bytes),
                                        std::move(on_restart));
    const std::uint64_t length = file.reservation().length;
    // A transfer may only go on where the file's written part ends. With a reservation of 10
    // bytes, all written, offset 10 is refused; offset 0 on an unwritten file passes.
    require(offset == file.written() && (offset == 0 || offset < length), "download_range",
            "Download cursor differs from the recorded prefix");
    const TransportResponse response = respond(path, length);
    require(response.status == 200, "http_status", "Download failed with status " + std::to_string(response.status));
    const std::string_view body = response.body;
    // With a body of 10 bytes, offset 4 and chunks of 4, this writes 4 bytes, then the last 2. The
    // min covers a body shorter than the offset: the loop then does not run, and substr is not
    // asked for a start beyond the end.
    for (std::uint64_t at = std::min<std::uint64_t>(offset, body.size()); at < body.size();) {
        const std::string_view chunk = body.substr(at, resumable_chunk);
        file.write(chunk);
        if (on_bytes) on_bytes(chunk);
        at += chunk.size();
        // Asked after the chunk is written and reported, so a cancelled transfer keeps that chunk
        // and `at` counts it.
        if (progress && !progress(at, length)) throw Error("cancelled", "Transfer cancelled at a safe boundary");
    }
}

}  // namespace zarnu::testing
