/*
 * Sends ticket requests and report files through HttpsTransport to a test server that records what
 * reaches it, then compares the record with what the caller asked for. The fixture holds the
 * server and a temporary folder, and each test builds its own transport from the server's origin
 * and CA bundle. Refusals are checked from both sides: the error code the caller sees, and the
 * request count on the server, which shows whether anything was sent. The later tests alter the
 * file or the reply during an upload, to show that only the bytes first looked at can count as
 * delivered.
 */
#include "transport/https_transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/crypto.hpp"
#include "https_test_server.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;

// Sixty-four lower-case hex digits, the shape an upload accepts;
// RefusesBadArgumentsBeforeConnecting varies its length, case and alphabet.
const std::string ticket(64, 'a');

// The pattern repeats every 23 bytes, which divides no power of two, so a block sent twice or out
// of order changes the digest. Byte 22 is 'w' and byte 23 is 'a' again, while byte 4096 is 'c'
// because 4096 % 23 is 2.
std::string upload_pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

// Append mode writes at the current end, so the file grows by one byte and its earlier bytes stay
// as they were.
void append_byte(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << 'z';
}

class HttpsUploadsTest : public ::testing::Test {
public:
    void SetUp() override {
        // A write to a connection the server closed must not raise SIGPIPE:
        // the tests keep its default action, which would end them.
        struct sigaction action {};
        // With a null new action, sigaction only reads the current one, so this checks the default
        // handling without installing anything.
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
        ASSERT_EQ(action.sa_handler, SIG_DFL);
    }

    HttpsTransport transport() { return HttpsTransport(server.origin(), server.ca_bundle(), 0, nullptr); }

    fs::path report(const std::string& bytes, const std::string& name = "report.bin") {
        testing::write_text(work / name, bytes);
        return work / name;
    }

    HttpsTestServer server;
    testing::TempDir work;
};

TEST_F(HttpsUploadsTest, TicketRequestsSendCompactJsonUpTo4KiB) {
    HttpsTransport https = transport();
    // {"k":"..."} is the text plus 8 bytes.
    const nlohmann::json largest = {{"k", std::string(4088, 'x')}};
    // The route names the reply the server gives: status 201 with a body of five bytes.
    const TransportResponse reply = https.post_json("upload/201/5", largest, {});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "rrrrr");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].content_type, "application/json");
    // 4088 characters plus the 8 bytes around them make 4096, the largest request that is still
    // sent.
    EXPECT_EQ(requests[0].content_length, "4096");
    // Without an Expect header the client does not ask the server for a 100 Continue before it
    // sends the body.
    EXPECT_EQ(requests[0].expect, std::nullopt);
    EXPECT_EQ(requests[0].body_sha256, digest(largest.dump(), "sha256"));
    EXPECT_EQ(requests[0].user_agent, "Zarnu/0.1");

    // The JSON object keeps its keys sorted, so "a" is sent before "b" although it is listed
    // second, and the accented letter travels as its two raw UTF-8 bytes, not as an escape.
    const nlohmann::json unicode = {{"b", 1}, {"a", "\xc3\xa9"}};
    https.post_json("upload/200", unicode, {});
    EXPECT_EQ(server.requests().at(1).body_sha256, digest("{\"a\":\"\xc3\xa9\",\"b\":1}", "sha256"));

    // One character more gives 4097 bytes. The request count stays at 2 afterwards, so the limit
    // applies before anything is sent.
    const nlohmann::json too_large = {{"k", std::string(4089, 'x')}};
    EXPECT_ZARNU_ERROR(https.post_json("upload/200", too_large, {}), "size_limit", "Ticket request exceeds 4 KiB");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpsUploadsTest, RepliesAreBoundedAndReturnedWhateverTheirStatus) {
    HttpsTransport https = transport();
    const fs::path path = report("crash");
    // A reply body of exactly 16384 bytes is returned whole; one more byte turns the reply into an
    // error, for ticket requests and uploads alike.
    EXPECT_EQ(https.post_json("upload/200/16384", {{"a", 1}}, {}).body.size(), 16384u);
    EXPECT_ZARNU_ERROR(https.post_json("upload/200/16385", {{"a", 1}}, {}), "size_limit",
                       "Server sent more than the authenticated size limit");
    // A 413 is returned as an ordinary reply and not thrown, so callers have to look at the status
    // themselves.
    const TransportResponse refused = https.upload_report("upload/413/3", path, 5, ticket, {});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "rrr");
    EXPECT_ZARNU_ERROR(https.upload_report("upload/200/16385", path, 5, ticket, {}), "size_limit",
                       "Server sent more than the authenticated size limit");
    server.put_raw("moved", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /upload/200\r\nContent-Length: 0\r\n\r\n");
    EXPECT_ZARNU_ERROR(https.upload_report("raw/moved", path, 5, ticket, {}), "redirect_rejected",
                       "Server redirects are not permitted");
    // Two ticket requests, two uploads and the redirected one make five. Following the redirect to
    // /upload/200 would have added a sixth.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(HttpsUploadsTest, ReportsAreStreamedWithTheirTicket) {
    const std::string bytes = upload_pattern(1000000);
    const fs::path path = report(bytes);
    HttpsTransport https = transport();
    std::uint64_t last_done = 0;
    std::uint64_t last_total = 0;
    const TransportResponse reply = https.upload_report("upload/200", path, bytes.size(), ticket,
                                                        [&](std::uint64_t done, std::uint64_t total) {
                                                            // Only the values of the latest call are kept, so
                                                            // the checks below see the final progress report,
                                                            // where done has reached the total.
                                                            last_done = done;
                                                            last_total = total;
                                                            return true;
                                                        });
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(last_done, bytes.size());
    EXPECT_EQ(last_total, bytes.size());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].authorization, "Bearer " + ticket);
    EXPECT_EQ(requests[0].content_length, std::to_string(bytes.size()));
    EXPECT_EQ(requests[0].content_type, "application/octet-stream");
    EXPECT_EQ(requests[0].expect, std::nullopt);
    // The length is announced up front and the body is not chunked, so the server knows how many
    // bytes to expect.
    EXPECT_EQ(requests[0].transfer_encoding, std::nullopt);
    EXPECT_EQ(requests[0].body_sha256, digest(bytes, "sha256"));
    EXPECT_EQ(testing::read_text(path), bytes);
}

TEST_F(HttpsUploadsTest, RefusesBadArgumentsBeforeConnecting) {
    HttpsTransport https = transport();
    const fs::path path = report("12345");
    // In turn: upper-case digits, one character short, one too many, a letter outside hex, and
    // empty.
    for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                   std::string(63, 'a') + "g", std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_ZARNU_ERROR(https.upload_report("upload/200", path, 5, bad, {}), "crash_ticket",
                           "Upload capability is invalid");
    }
    // Zero shares the message of the upper bound. The next call asks for 104857601 bytes, one
    // above 100 MiB, for a file of five bytes and still gets the size error, so the range is
    // checked before the size is compared with the file.
    EXPECT_ZARNU_ERROR(https.upload_report("upload/200", path, 0, ticket, {}), "size_limit",
                       "Report upload exceeds 100 MiB");
    EXPECT_ZARNU_ERROR(https.upload_report("upload/200", path, 104857601, ticket, {}), "size_limit",
                       "Report upload exceeds 100 MiB");

    fs::create_symlink(path, work / "link");
    fs::create_directory(work / "folder");
    const char* invalid = "Frozen upload snapshot is invalid";
    // The link leads to a file of the right size, so being a link is the only reason to refuse it.
    EXPECT_ZARNU_ERROR(https.upload_report("upload/200", work / "link", 5, ticket, {}), "crash_changed", invalid);
    // The file holds five bytes, so a declared size of four is a mismatch even though four bytes
    // could be read.
    EXPECT_ZARNU_ERROR(https.upload_report("upload/200", path, 4, ticket, {}), "crash_changed", invalid);
    EXPECT_ZARNU_ERROR(https.upload_report("upload/200", work / "missing", 5, ticket, {}), "crash_changed", invalid);
    EXPECT_ZARNU_ERROR(https.upload_report("upload/200", work / "folder", 5, ticket, {}), "crash_changed", invalid);
    EXPECT_ZARNU_CODE(https.upload_report("../upload/200", path, 5, ticket, {}), "unsafe_path");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsUploadsTest, TheLargestReportIsAccepted) {
    const fs::path path = work / "largest.bin";
    {
        std::ofstream out(path, std::ios::binary);
        // Seeking to offset 104857599 and writing one byte gives exactly 104857600 bytes, without
        // writing the rest. The block closes the stream, so the byte is on file before the upload
        // opens it.
        out.seekp(104857599);
        out.put('!');
    }
    EXPECT_EQ(transport().upload_report("upload/200", path, 104857600, ticket, {}).status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body_length, 104857600u);
    EXPECT_EQ(requests[0].body_sha256, digest_file(path, "sha256"));
}

// The upload reads the file that was looked at, never another one swapped in
// under its name between the look and the open: not a link to another file,
// not another file of a different size.
TEST_F(HttpsUploadsTest, ANameSwappedWhileUploadingNeverSendsTheOtherFile) {
    // The other file is twice as long and filled with 'S', so both its size and its digest tell it
    // apart from the reviewed one.
    const std::string reviewed = upload_pattern(4096);
    report(std::string(8192, 'S'), "other");
    fs::create_symlink(work / "other", work / "link");
    HttpsTransport https = transport();
    int sent = 0;
    for (const char* stand_in : {"link", "other"}) {
        SCOPED_TRACE(stand_in);
        const fs::path name = report(reviewed, "report");
        const fs::path alternate = work / stand_in;
        std::atomic<bool> stop = false;
        // One exchange per system call, so the name flips as fast as it can.
        std::thread swapper([&] {
            while (!stop) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, alternate.c_str(), RENAME_EXCHANGE);
        });
        for (int attempt = 0; attempt < 200; ++attempt) {
            // Both outcomes are allowed, since the swap may fall anywhere: a full upload of the
            // reviewed bytes, or a crash_changed refusal.
            try {
                EXPECT_EQ(https.upload_report("upload/200", name, reviewed.size(), ticket, {}).status, 200);
                ++sent;
            } catch (const Error& error) {
                EXPECT_EQ(error.code, "crash_changed") << error.what();
            }
        }
        stop = true;
        // The thread must have ended before the names are sorted out, or one more exchange could
        // undo the repair.
        swapper.join();
        // Put the stand-in back under its own name for the next round.
        if (testing::read_text(name) != reviewed) fs::rename(name, alternate);
        fs::remove(name);
    }
    // Without one success, the digest loop below would have nothing to check.
    EXPECT_GT(sent, 0);
    const auto requests = server.requests();
    // Refused attempts leave no request behind, so the server has seen exactly the uploads that
    // succeeded.
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(sent));
    for (const auto& request : requests) EXPECT_EQ(request.body_sha256, digest(reviewed, "sha256"));
}

TEST_F(HttpsUploadsTest, AReportThatChangesWhileSentIsNeverAccepted) {
    const std::size_t size = 32 << 20;
    const std::string bytes = upload_pattern(size);
    HttpsTransport https = transport();
    struct Case {
        const char* name;
        const char* route;
        bool grow;
        bool at_end;  // change once every byte is sent, while the answer is held back
        const char* code;
    };
    const std::vector<Case> cases{
        {"shrinks", "upload/200", false, false, "network"},
        {"grows", "upload/200", true, false, "crash_changed"},
        {"grows after its last byte", "upload-hold/200/release", true, true, "crash_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = report(bytes);
        // A marker left by the round before would release the held answer at once, before the file
        // has changed.
        fs::remove(server.marker("release"));
        bool changed = false;
        const auto change = [&](std::uint64_t done, std::uint64_t total) {
            // Either in the middle of the transfer, or at the call where done equals the full
            // 33554432 bytes.
            const bool moment = c.at_end ? done == total && total == size : done > 0 && done < total;
            // Progress is reported repeatedly, so the flag limits the change to one per round.
            if (moment && !changed) {
                changed = true;
                if (c.grow) {
                    append_byte(path);
                } else {
                    fs::resize_file(path, 0);
                }
                // Written after the change, so an answer waiting for the marker cannot arrive
                // while the file is still intact.
                testing::write_text(server.marker("release"), "");
            }
            return true;
        };
        try {
            https.upload_report(c.route, path, size, ticket, change);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, c.code) << error.what();
            if (error.code == "crash_changed") {
                EXPECT_STREQ(error.what(), "Frozen upload snapshot changed during transfer");
            }
        }
        // Fails the round if the moment never came, since an error alone would not show that the
        // change caused it.
        EXPECT_TRUE(changed);
    }
}

TEST_F(HttpsUploadsTest, AnAnswerBeforeTheWholeReportIsNeverSuccess) {
    const std::size_t size = 32 << 20;
    const fs::path path = report(upload_pattern(size));
    try {
        transport().upload_report("upload-early/200", path, size, ticket, {});
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        // Either error will do; what matters is that status 200 for a partly sent report does not
        // reach the caller as success.
        EXPECT_TRUE(error.code == "network" || error.code == "crash_changed") << error.code << ": " << error.what();
    }
}

}  // namespace
}  // namespace zarnu
