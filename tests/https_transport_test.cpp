/*
 * Drives the HTTPS transport against a local test server and checks results on both sides: the
 * returned value, error code or file on disk, and the server's list of requests that reached it.
 * The fixture holds one server and one temporary folder per test; a test registers its files or
 * raw responses first, then builds a transport from the server's origin and CA bundle. Tests that
 * expect a refusal before connecting rely on that request list staying unchanged. Origin parsing,
 * URL quoting and the base class defaults are tested without the fixture, since they need no
 * server.
 */
#include "transport/https_transport.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/crypto.hpp"
#include "https_test_server.hpp"
#include "platform/storage/allocated_file.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using Listener = HttpsTestServer::Listener;
using namespace std::chrono_literals;

// Repeats 23 consecutive characters, so offset 25 holds 'c' when `first` is 'a'. A shorter pattern
// is a prefix of a longer one with the same start, and no byte is zero, which lets a test tell
// written bytes from untouched ones. Starting at 'A' gives bytes that share no value with the 'a'
// pattern.
std::string pattern(std::size_t size, char first = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i % 23);
    return bytes;
}

// Sets an environment variable for one test and puts the old value back.
class EnvironmentValue {
public:
    // Keeps the pointer `name`, not a copy, so the name must outlive this object; the tests pass
    // string literals.
    EnvironmentValue(const char* name, const std::string& value) : name_(name) {
        // The old value has to be copied before setenv, which may invalidate the pointer getenv
        // returned.
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // Restores in the destructor, so the value also returns when a failed assertion leaves the
    // test early. Nested objects for one variable would unwind in reverse order.
    ~EnvironmentValue() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            // A variable that was absent is removed again, since an empty value is not the same as
            // none to code that calls getenv.
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    // No value means the variable was unset; an empty string means it was set but empty.
    std::optional<std::string> old_;
};

// Thrown by a test's own callbacks, to see it arrive unchanged.
struct CallbackFailure : std::exception {
    // Has a type of its own so that EXPECT_THROW fails if the transport translates the exception
    // into one of its own errors.
    const char* what() const noexcept override { return "callback failure"; }
};

// GoogleTest builds a new fixture for each test, so recorded requests and files never carry over
// from one test to the next.
class HttpsTransportTest : public ::testing::Test {
public:
    void SetUp() override {
        // A write to a closed connection must not raise SIGPIPE: the tests
        // keep its default action, which would end them.
        struct sigaction action {};
        // With a null new action, sigaction only reads the current one. A fatal failure in SetUp
        // keeps the test body from running.
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
        ASSERT_EQ(action.sa_handler, SIG_DFL);
    }

    // Builds a new transport on each call. The budget is shared, not copied, so a test that keeps
    // its own pointer can read `used_bytes` after a transfer.
    HttpsTransport transport(Listener listener = Listener::trusted, std::shared_ptr<HttpsBudget> budget = {}) {
        return HttpsTransport(server.origin(listener), server.ca_bundle(), 0, std::move(budget));
    }

    // A partial download file of authenticated length `length` holding `prefix`.
    AllocatedFile partial(std::uint64_t length, const std::string& prefix) {
        // Writing the prefix through the object makes written() equal its size, which
        // download_into compares with the cursor it is given. The file name is fixed, so loops
        // discard one file before they create the next.
        AllocatedFile file(work / "partial", length);
        file.write(prefix);
        return file;
    }

    // Reads by path and not through the AllocatedFile, so it shows what really reached the file.
    std::string on_disk(const std::string& name = "partial") { return testing::read_text(work / name); }

    // The file holds exactly `prefix`: nothing after it was ever written.
    void expect_only_prefix(AllocatedFile& file, const std::string& prefix) {
        EXPECT_EQ(file.written(), prefix.size());
        const std::string bytes = on_disk();
        EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);
        // Holds both when the file ends at the prefix and when the rest is zeros. With a 100-byte
        // prefix in a file of 200, one nonzero byte at offsets 100 to 199 fails the check.
        EXPECT_EQ(bytes.find_first_not_of('\0', prefix.size()), std::string::npos);
    }

    HttpsTestServer server;
    testing::TempDir work;
};

TEST(HttpsTransportOrigin, AcceptsAndNormalisesOrRefuses) {
    struct Case {
        const char* origin;
        const char* code;  // empty when accepted
        const char* message;
        const char* normal;
        const char* authority;
    };
    const std::vector<Case> cases{
        {"https://host:8443/base", "", "", "https://host:8443/base/", "https://host:8443"},
        {"https://host", "", "", "https://host/", "https://host"},
        {"https://host/a/b/", "", "", "https://host/a/b/", "https://host"},
        {"HTTPS://host/", "https_required", "Zarnu service URLs must use HTTPS", "", ""},
        {"http://host/", "https_required", "Zarnu service URLs must use HTTPS", "", ""},
        {"https://", "invalid_url", "Invalid service URL", "", ""},
        {"https://ho st/", "invalid_url", "Invalid service URL", "", ""},
        {"https://user@host/", "invalid_url", "Service URL must not contain credentials, query, or fragment", "", ""},
        {"https://user:pw@host/", "invalid_url", "Service URL must not contain credentials, query, or fragment", "", ""},
        {"https://host/?q=1", "invalid_url", "Service URL must not contain credentials, query, or fragment", "", ""},
        {"https://host/#top", "invalid_url", "Service URL must not contain credentials, query, or fragment", "", ""},
    };
    for (const Case& c : cases) {
        // Names the case in each failure message, since all rows share the same assertion lines.
        SCOPED_TRACE(c.origin);
        if (std::string(c.code).empty()) {
            const HttpsTransport transport(c.origin, {}, 0, nullptr);
            EXPECT_EQ(transport.origin, c.normal);
            EXPECT_EQ(transport.authority, c.authority);
        } else {
            EXPECT_ZARNU_ERROR(HttpsTransport(c.origin, {}, 0, nullptr), c.code, c.message);
        }
    }
}

TEST(HttpsTransportOrigin, RateLimitBoundAndUrls) {
    // 1073741824 is 1024 * 1024 * 1024: the bound itself is accepted, and one byte per second more
    // is refused.
    EXPECT_NO_THROW(HttpsTransport("https://host/", {}, 1073741824, nullptr));
    EXPECT_ZARNU_ERROR(HttpsTransport("https://host/", {}, 1073741825, nullptr), "download_limit",
                       "Download limit exceeds 1 GiB/s");
    // The second argument says whether a slash stays a separator (true) or is quoted as %2F
    // (false).
    EXPECT_EQ(quote_url("a b+c/d", true), "a%20b%2Bc/d");
    EXPECT_EQ(quote_url("a b+c/d", false), "a%20b%2Bc%2Fd");
    // Quoting works byte by byte: the lone 0xC3 is not valid UTF-8 and still becomes %C3. An
    // existing percent sign is quoted too, so quoting a string twice changes it again.
    EXPECT_EQ(quote_url("\xc3%:~-._Zz09", false), "%C3%25%3A~-._Zz09");
    EXPECT_EQ(quote_url("", true), "");
    const HttpsTransport transport("https://host:8443/base", {}, 0, nullptr);
    EXPECT_EQ(transport.url("tuf/metadata/1.root.json"), "https://host:8443/base/tuf/metadata/1.root.json");
    // Either form could lead outside the base path, so url() refuses it instead of normalising it.
    EXPECT_ZARNU_CODE(transport.url("../x"), "unsafe_path");
    EXPECT_ZARNU_CODE(transport.url("/x"), "unsafe_path");
}

// A transport that keeps only the two operations it must define.
class MemoryTransport : public Transport {
public:
    // Records the path together with the limit, so a test can see that the base class passes both
    // on unchanged.
    TransportResponse get(std::string_view path, std::uint64_t limit) override {
        calls.push_back(std::string(path) + "@" + std::to_string(limit));
        return {200, "body"};
    }
    // Writes no file; the record alone would reveal a default that falls back to a plain download.
    void download(std::string_view path, const fs::path&, std::uint64_t, ProgressCallback) override {
        calls.push_back("download " + std::string(path));
    }
    std::vector<std::string> calls;
};

// Covers what a transport inherits when it defines only get() and download(): get_component()
// forwards to get(), and download_into() throws.
TEST(TransportDefaults, ComponentsAreFetchedAsPathsAndResumptionIsRefused) {
    testing::TempDir dir;
    MemoryTransport transport;
    EXPECT_EQ(transport.get_component("a/b", 7).body, "body");
    EXPECT_FALSE(transport.supports_resumption());
    AllocatedFile file(dir / "partial", 10);
    EXPECT_ZARNU_ERROR(transport.download_into("x", file, 0, {}, {}, {}), "download_resume_unsupported",
                       "This transport cannot resume target downloads");
    // A single entry shows that the refused download_into() called neither get() nor download().
    EXPECT_EQ(transport.calls, std::vector<std::string>{"a/b@7"});
}

// get() hands a 404 back as an ordinary response for the caller to judge, whereas download() turns
// it into an `http_status` error.
TEST_F(HttpsTransportTest, DocumentsReturnTheirStatusAndBody) {
    server.put_file("doc.json", "{\"a\":1}");
    HttpsTransport https = transport();
    const TransportResponse found = https.get("files/doc.json", 1024);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, "{\"a\":1}");
    const TransportResponse missing = https.get("files/none.json", 1024);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "missing file");
    const auto requests = server.requests();
    // Must be fatal, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].user_agent, "Zarnu/0.1");
    EXPECT_EQ(requests[0].range, std::nullopt);
}

// A component is a single name, so its slash is sent as %2F and cannot add a path level. Names of
// 1 to 8192 bytes pass, except "." and "..", which would be read as path steps.
TEST_F(HttpsTransportTest, ComponentsAreOneQuotedLevel) {
    HttpsTransport https = transport();
    EXPECT_EQ(https.get_component("a/b", 1024).status, 404);
    const std::string longest(8192, 'n');
    EXPECT_EQ(https.get_component(longest, 1024).status, 404);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/a%2Fb");
    EXPECT_EQ(requests[1].path, "/" + longest);
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string(8193, 'n')}) {
        EXPECT_ZARNU_ERROR(https.get_component(name, 1024), "size_limit", "Metadata filename exceeds its component bound");
    }
    // 16777217 is 16 * 1024 * 1024 + 1, one byte over the bound for bodies kept in memory.
    EXPECT_ZARNU_ERROR(https.get_component("x", 16777217), "size_limit", "In-memory response limit exceeds 16 MiB");
    EXPECT_ZARNU_ERROR(https.get("x", 16777217), "size_limit", "In-memory response limit exceeds 16 MiB");
    // Still the two requests from above: the four bad names and the two oversized limits were
    // refused before anything was sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpsTransportTest, RedirectsAreRefusedNotFollowed) {
    // The redirect's target exists and fits the limits, so a transport that followed it would
    // succeed and fail this test.
    server.put_file("target.bin", pattern(10));
    server.put_raw("moved", "HTTP/1.1 302 Found\r\nLocation: /files/target.bin\r\nContent-Length: 0\r\n\r\n");
    HttpsTransport https = transport();
    EXPECT_ZARNU_ERROR(https.get("raw/moved", 1024), "redirect_rejected", "Server redirects are not permitted");
    EXPECT_ZARNU_ERROR(https.download("raw/moved", work / "dl" / "file", 10, {}), "redirect_rejected",
                       "Server redirects are not permitted");
    EXPECT_FALSE(fs::exists(work / "dl" / "file"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/raw/moved");
    EXPECT_EQ(requests[1].path, "/raw/moved");
}

// The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99. The endless body shows
// that reading stops at the limit instead of waiting for an end that never comes.
TEST_F(HttpsTransportTest, BodiesStopAtTheirLimit) {
    server.put_file("hundred", pattern(100));
    HttpsTransport https = transport();
    EXPECT_EQ(https.get("files/hundred", 100).body, pattern(100));
    EXPECT_ZARNU_ERROR(https.get("files/hundred", 99), "size_limit", "Server sent more than the authenticated size limit");
    EXPECT_ZARNU_ERROR(https.get("endless", 1 << 20), "size_limit", "Server sent more than the authenticated size limit");
    EXPECT_ZARNU_ERROR(https.download("endless", work / "endless", 1 << 20, {}), "size_limit",
                       "Server sent more than the authenticated size limit");
    // A failed download removes the file it had begun.
    EXPECT_FALSE(fs::exists(work / "endless"));
}

TEST_F(HttpsTransportTest, ProxySettingsOfTheEnvironmentAreIgnored) {
    server.put_file("doc", "direct");
    // Port 9 on the loopback has no listener: a proxy there would fail every request.
    const EnvironmentValue https_proxy("https_proxy", "http://127.0.0.1:9");
    // Both the variable for https and the one for all schemes are set, since either could divert
    // the request.
    const EnvironmentValue all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    EXPECT_EQ(transport().get("files/doc", 100).body, "direct");
}

TEST_F(HttpsTransportTest, OnlyTheConfiguredTrustIsAccepted) {
    server.put_file("doc", "trusted");
    EXPECT_EQ(transport().get("files/doc", 100).body, "trusted");
    // Each of these listeners must be refused with the same CA bundle that the line above accepts,
    // so the difference lies in the certificate the server presents.
    for (Listener listener : {Listener::other_name, Listener::expired, Listener::unrelated}) {
        SCOPED_TRACE(static_cast<int>(listener));
        EXPECT_ZARNU_CODE(transport(listener).get("files/doc", 100), "network");
    }
    // The plain listener behind an https origin: TLS to a server that does not speak it.
    HttpsTransport plain("https://127.0.0.1:" + std::to_string(server.port(Listener::plain)) + "/", server.ca_bundle(),
                         0, nullptr);
    EXPECT_ZARNU_CODE(plain.get("files/doc", 100), "network");
    // Only the one good connection ever got as far as a request.
    EXPECT_EQ(server.requests().size(), 1u);

    // An empty bundle has its own error code, so a broken configuration can be told from a failed
    // connection, and it must not fall back to other trust.
    testing::write_text(work / "empty.pem", "");
    HttpsTransport empty(server.origin(), work / "empty.pem", 0, nullptr);
    EXPECT_ZARNU_ERROR(empty.get("files/doc", 100), "ca_bundle", "The configured CA bundle is empty");
    EXPECT_EQ(server.requests().size(), 1u);
}

// One transport object is used throughout while the variables change, which shows that trust is
// looked up for each request and not fixed at construction.
TEST_F(HttpsTransportTest, SystemTrustFollowsTheCertificateVariables) {
    server.put_file("doc", "system");
    // Names a folder this test never creates, so certificates installed on the machine cannot
    // affect the outcome.
    const EnvironmentValue no_folder("SSL_CERT_DIR", (work / "no-certificates").string());
    HttpsTransport system(server.origin(), {}, 0, nullptr);
    {
        const EnvironmentValue file("SSL_CERT_FILE", server.ca_bundle().string());
        EXPECT_EQ(system.get("files/doc", 100).body, "system");
    }
    {
        const EnvironmentValue file("SSL_CERT_FILE", server.unrelated_ca_bundle().string());
        EXPECT_ZARNU_CODE(system.get("files/doc", 100), "network");
    }
    // The built-in store of this machine does not know the test's CA.
    const EnvironmentValue file("SSL_CERT_FILE", "");
    EXPECT_ZARNU_CODE(system.get("files/doc", 100), "network");
}

// A budget is checked before a connection is opened, for documents and downloads alike. A deadline
// too far ahead is refused just like one already past; 31 seconds is too far, while other tests
// here use 20.
TEST_F(HttpsTransportTest, BudgetsRefuseBeforeConnecting) {
    struct Case {
        const char* name;
        HttpsBudget budget;
        const char* code;
        const char* message;
    };
    const auto now = std::chrono::steady_clock::now();
    const std::vector<Case> cases{
        {"a deadline 31 s ahead", {now + 31s, 1000, 0, {}}, "discovery_timeout",
         "Optional update check exhausted its time budget"},
        {"a deadline passed", {now - 1s, 1000, 0, {}}, "discovery_timeout",
         "Optional update check exhausted its time budget"},
        {"a spent budget", {now + 10s, 1000, 1001, {}}, "discovery_budget",
         "Optional update check exhausted its response budget"},
        {"a cancelled check", {now + 10s, 1000, 0, [] { return true; }}, "cancelled", "Optional update check cancelled"},
    };
    server.put_file("doc", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own copy of the budget, so nothing one case changes can reach the
        // table or the next case.
        HttpsTransport https = transport(Listener::trusted, std::make_shared<HttpsBudget>(c.budget));
        EXPECT_ZARNU_ERROR(https.get("files/doc", 100), c.code, c.message);
        EXPECT_ZARNU_ERROR(https.download("files/doc", work / c.name, 100, {}), c.code, c.message);
    }
    EXPECT_TRUE(server.requests().empty());
}

// Follows one budget of 500 bytes through three transfers of 200: the count goes to 200, then 400,
// and the third would reach 600 and is refused.
TEST_F(HttpsTransportTest, BudgetsCountEveryReceivedByte) {
    server.put_file("two-hundred", pattern(200));
    auto budget = std::make_shared<HttpsBudget>(HttpsBudget{std::chrono::steady_clock::now() + 20s, 500, 0, {}});
    HttpsTransport https = transport(Listener::trusted, budget);
    EXPECT_EQ(https.get("files/two-hundred", 200).body.size(), 200u);
    EXPECT_EQ(budget->used_bytes, 200u);
    // Counted against the budget before the transfer's own limit refuses them.
    EXPECT_ZARNU_CODE(https.get("files/two-hundred", 100), "size_limit");
    EXPECT_EQ(budget->used_bytes, 400u);
    // 100 bytes were left, so this transfer could start and fails on its way; its message is
    // longer than the one for a budget spent beforehand. The count stays at 400, without the
    // refused bytes.
    EXPECT_ZARNU_ERROR(https.get("files/two-hundred", 200), "discovery_budget",
                       "Optional update check exhausted its response budget; use Check for updates for a complete check");
    EXPECT_EQ(budget->used_bytes, 400u);
}

TEST_F(HttpsTransportTest, AStallUnderABudgetEndsAtItsDeadline) {
    // Promises 100 bytes and sends four, so only a time limit can end the transfer.
    server.put_raw("stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    for (bool file : {false, true}) {
        SCOPED_TRACE(file);
        // Both deadlines count from the same start: get() ends at about 1.5 s and the download at
        // about 3 s, which leaves each round roughly 1.5 s of waiting.
        auto budget = std::make_shared<HttpsBudget>(HttpsBudget{deadline + (file ? 1500ms : 0ms), 1000, 0, {}});
        HttpsTransport https = transport(Listener::trusted, budget);
        const std::string message = "Optional update check exhausted its time budget; use Check for updates when ready";
        if (file) {
            EXPECT_ZARNU_ERROR(https.download("stall/stall", work / "stalled", 100, {}), "discovery_timeout", message);
        } else {
            EXPECT_ZARNU_ERROR(https.get("stall/stall", 100), "discovery_timeout", message);
        }
        EXPECT_EQ(budget->used_bytes, 4u);
    }
}

// With no budget there is no deadline to report, so the transport's own handling of a stall ends
// the download, with the code `network` instead of `discovery_timeout`.
TEST_F(HttpsTransportTest, AStalledFileDownloadIsAbandonedWithoutABudget) {
    server.put_raw("stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    EXPECT_ZARNU_CODE(transport().download("stall/stall", work / "stalled", 100, {}), "network");
    EXPECT_FALSE(fs::exists(work / "stalled"));
}

// Separates two kinds of short body. One breaks its promised Content-Length and is a network error
// for every caller; the other ends by closing the connection, which HTTP allows, so only
// download_into(), which knows the exact length, refuses it.
TEST_F(HttpsTransportTest, CutShortBodies) {
    server.put_raw("truncated", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + pattern(50));
    server.put_raw("close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + pattern(50));
    HttpsTransport https = transport();
    EXPECT_ZARNU_CODE(https.get("raw/truncated", 100), "network");
    EXPECT_ZARNU_CODE(https.download("raw/truncated", work / "truncated", 100, {}), "network");
    EXPECT_FALSE(fs::exists(work / "truncated"));
    {
        AllocatedFile file = partial(100, "");
        EXPECT_ZARNU_ERROR(https.download_into("raw/close-delimited", file, 0, {}, {}, {}), "length_mismatch",
                           "Download body is shorter than its authenticated response length");
        // The 50 bytes stay recorded in the caller's file although the call threw, unlike
        // download(), which deletes its own file.
        EXPECT_EQ(file.written(), 50u);
    }
    // A plain download takes a shorter body; the caller checks what it got.
    https.download("raw/close-delimited", work / "short", 100, {});
    EXPECT_EQ(on_disk("short"), pattern(50));
}

TEST_F(HttpsTransportTest, DownloadsFillANewPrivateFile) {
    server.put_file("dir/file.bin", pattern(300000));
    HttpsTransport https = transport();
    std::vector<std::pair<std::uint64_t, bool>> observed;
    https.allocation_observer = [&](std::uint64_t limit, bool reserved) { observed.emplace_back(limit, reserved); };
    std::uint64_t last_done = 0;
    std::uint64_t last_total = 0;
    // The limit of 400000 is above the body's 300000 bytes on purpose: the progress total is the
    // limit passed in, not the length the server sends.
    https.download("files/dir/file.bin", work / "new" / "file.bin", 400000, [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_GE(done, last_done);
        last_done = done;
        last_total = total;
        // Returning true continues the transfer; false would cancel it.
        return true;
    });
    EXPECT_EQ(on_disk("new/file.bin"), pattern(300000));
    // Only the owner may read or write the file (0600), and the folder that the download created
    // is closed to others as well (0700).
    EXPECT_EQ(fs::status(work / "new" / "file.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(work / "new").permissions(), fs::perms::owner_all);
    EXPECT_EQ(last_done, 300000u);
    EXPECT_EQ(last_total, 400000u);
    // The observer is called once per download, with the limit. `reserved` is recorded but not
    // checked.
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].first, 400000u);

    // An existing destination is never fetched into.
    EXPECT_ANY_THROW(https.download("files/dir/file.bin", work / "new" / "file.bin", 400000, {}));
    // The count is unchanged, so the second download was refused before a request, and the first
    // file stays as it was.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(on_disk("new/file.bin"), pattern(300000));

    EXPECT_ZARNU_ERROR(https.download("files/none", work / "none", 10, {}), "http_status", "Download failed with status 404");
    EXPECT_FALSE(fs::exists(work / "none"));
}

TEST_F(HttpsTransportTest, ResumptionAsksForTheRestOnly) {
    const std::string whole = pattern(200000);
    server.put_file("file.bin", whole);
    HttpsTransport https = transport();
    EXPECT_TRUE(https.supports_resumption());
    AllocatedFile file = partial(200000, whole.substr(0, 120000));
    // Receives only the bytes from this transfer. A caller who wants the digest of the whole file
    // must have fed it the stored prefix beforehand.
    DigestState digest("sha256");
    std::uint64_t first_done = 0;
    https.download_into("files/file.bin", file, 120000, [&](std::uint64_t done, std::uint64_t total) {
        // Zero can mark "not called yet" because progress counts the prefix, so the first report
        // is already at least 120000.
        if (first_done == 0) first_done = done;
        EXPECT_EQ(total, 200000u);
        return true;
    }, [&](std::string_view chunk) { digest.update(chunk); }, [] { ADD_FAILURE() << "restarted"; });
    EXPECT_EQ(file.written(), 200000u);
    EXPECT_EQ(digest.value(), zarnu::digest(whole.substr(120000), "sha256"));
    EXPECT_GE(first_done, 120000u);
    file.finish(true);
    EXPECT_EQ(on_disk(), whole);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Range ends are inclusive and count from zero: 120000-199999 is the missing 80000 bytes of a
    // file of 200000.
    EXPECT_EQ(requests[0].range, "bytes=120000-199999");
}

TEST_F(HttpsTransportTest, AWholeBodyForARangeRestartsTheFileOnce) {
    const std::string whole = pattern(200000);
    server.put_file("file.bin", whole);
    HttpsTransport https = transport();
    // 'x' never occurs in the pattern, which runs from 'a' to 'w', so a part of the old prefix
    // left in the file would show in the final comparison.
    AllocatedFile file = partial(200000, std::string(50000, 'x'));
    std::vector<std::string> events;
    std::uint64_t new_bytes = 0;
    // Empty until the restart callback runs, so it also tells the other callbacks which side of
    // the restart they are on.
    std::optional<DigestState> fresh;
    https.download_into("full/file.bin", file, 50000, [&](std::uint64_t done, std::uint64_t total) {
        // Before the restart the prefix counts; after it only the new body does.
        EXPECT_EQ(done, fresh ? new_bytes : 50000u);
        EXPECT_EQ(total, 200000u);
        return true;
    }, [&](std::string_view chunk) {
        // The number of chunks is not fixed, so a run of them is recorded as a single event.
        if (events.empty() || events.back() != "bytes") events.push_back("bytes");
        ASSERT_TRUE(fresh);
        fresh->update(chunk);
        new_bytes += chunk.size();
    }, [&] {
        events.push_back("restart");
        // Replaces any earlier state: a digest that had covered the old prefix would be wrong for
        // the new body.
        fresh.emplace("sha256");
    });
    // The restart must come first and only once; bytes handed out earlier would go to a digest
    // about to be dropped.
    EXPECT_EQ(events, (std::vector<std::string>{"restart", "bytes"}));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->value(), zarnu::digest(whole, "sha256"));
    file.finish(true);
    EXPECT_EQ(on_disk(), whole);
    EXPECT_EQ(server.requests().at(0).range, "bytes=50000-199999");
}

// Each response is at fault in its status or headers, so it must be refused before a body byte
// reaches the file or the callback. The request resumes at 100 of 200 bytes, so the right range
// would be 100-199.
TEST_F(HttpsTransportTest, RefusedResponsesLeaveOnlyTheEarlierPrefix) {
    // Capitals differ from both the lower-case prefix and the zeros after it, so a leaked byte is
    // visible wherever it lands.
    const std::string body = pattern(100, 'A');
    struct Case {
        const char* name;
        std::string response;
        const char* code;
        const char* message;
    };
    const std::string partial_head = "HTTP/1.1 206 Partial Content\r\n";
    const std::vector<Case> cases{
        {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: upgrade\r\n\r\n",
         "download_headers", "Download protocol upgrades are not supported"},
        {"wrong range", partial_head + "Content-Range: bytes 0-99/200\r\nContent-Length: 100\r\n\r\n" + body,
         "download_range", "Server range differs from the authenticated remaining bytes"},
        {"multipart", partial_head + "Content-Type: multipart/byteranges; boundary=z\r\nContent-Length: 100\r\n\r\n" + body,
         "download_range", "Multipart download ranges are not supported"},
        {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 100\r\n\r\n" + body,
         "download_headers", "Download content encoding changes authenticated bytes"},
        {"chunked with a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n64\r\n" + body + "\r\n0\r\n\r\n",
         "download_headers", "Unsupported download transfer framing"},
        {"a repeated framing field",
         "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Type: a/b\r\nContent-Length: 100\r\n\r\n" + body,
         "download_headers", "Duplicate or late download framing field"},
        {"a 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n" + body, "http_status",
         "Download failed with status 404"},
        {"a redirect", "HTTP/1.1 302 Found\r\nLocation: /files/x\r\nContent-Length: 100\r\n\r\n" + body,
         "redirect_rejected", "Server redirects are not permitted"},
    };
    HttpsTransport https = transport();
    const std::string prefix = pattern(100, 'a');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.put_raw("case", c.response);
        // A new file for each case, so its 100-byte prefix again matches the cursor passed below.
        AllocatedFile file = partial(200, prefix);
        bool bytes_seen = false;
        EXPECT_ZARNU_ERROR(https.download_into("raw/case", file, 100, {}, [&](std::string_view) { bytes_seen = true; },
                                               {}), c.code, c.message);
        EXPECT_FALSE(bytes_seen);
        expect_only_prefix(file, prefix);
        file.discard();
    }
}

TEST_F(HttpsTransportTest, InterimAnswersAndTrailersOnTheWire) {
    const std::string body = pattern(100, 'A');
    HttpsTransport https = transport();
    // The interim 100 response must be skipped; the status and length that count are those of the
    // 200 after it.
    server.put_raw("continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body);
    AllocatedFile file = partial(100, "");
    https.download_into("raw/continue", file, 0, {}, {}, {});
    file.finish(true);
    EXPECT_EQ(on_disk(), body);

    // The chunk size is hexadecimal: 64 is 100 bytes. The text stops after the zero chunk, so each
    // case below adds its own trailer and the closing blank line.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + body + "\r\n0\r\n";
    server.put_raw("trailer", chunked + "X-Checksum: 1\r\n\r\n");
    https.download("raw/trailer", work / "with-trailer", 100, {});
    EXPECT_EQ(on_disk("with-trailer"), body);
    // The length is correct, yet it arrives after the body it should frame, so the download fails
    // and its complete file is removed.
    server.put_raw("late-length", chunked + "Content-Length: 100\r\n\r\n");
    EXPECT_ZARNU_ERROR(https.download("raw/late-length", work / "late-length", 100, {}), "download_headers",
                       "Duplicate or late download framing field");
    EXPECT_FALSE(fs::exists(work / "late-length"));
}

TEST_F(HttpsTransportTest, CursorsMustMatchTheRecordedPrefix) {
    server.put_file("file.bin", pattern(100));
    HttpsTransport https = transport();
    AllocatedFile file = partial(100, pattern(40));
    const char* message = "Download cursor differs from the recorded prefix";
    // The file holds 40 bytes and the cursor says 30; continuing would overwrite recorded bytes or
    // leave the digest out of step.
    EXPECT_ZARNU_ERROR(https.download_into("files/file.bin", file, 30, {}, {}, {}), "download_range", message);
    AllocatedFile full(work / "full", 100);
    full.write(pattern(100));
    // Here the cursor does match, but nothing is left to ask for: the range would be 100-99.
    EXPECT_ZARNU_ERROR(https.download_into("files/file.bin", full, 100, {}, {}, {}), "download_range", message);
    EXPECT_TRUE(server.requests().empty());
}

// Throws from each callback in turn. The exception must stop the transfer and reach the caller
// with its own type.
TEST_F(HttpsTransportTest, CallbackExceptionsArriveUnchanged) {
    const std::string whole = pattern(300000);
    server.put_file("file.bin", whole);
    struct Case {
        const char* name;
        ProgressCallback progress;
        Transport::ByteCallback on_bytes;
        Transport::RestartCallback on_restart;
        std::function<bool()> probe;
        const char* route;
    };
    const auto fail_progress = [](std::uint64_t, std::uint64_t) -> bool { throw CallbackFailure(); };
    const auto fail_bytes = [](std::string_view) { throw CallbackFailure(); };
    const auto fail_restart = [] { throw CallbackFailure(); };
    int probes = 0;
    const auto fail_probe = [&probes]() -> bool {
        // The budget asks once before connecting, so throwing on the first call would test only
        // that early check, not a running transfer.
        if (++probes > 1) throw CallbackFailure();  // the first answer lets the transfer start
        return false;
    };
    // Each row sets one callback and leaves the others empty. The `on_restart` row needs the route
    // that answers a range with the whole body, since only that triggers a restart.
    const std::vector<Case> cases{
        {"progress", fail_progress, {}, {}, {}, "files/file.bin"},
        {"on_bytes", {}, fail_bytes, {}, {}, "files/file.bin"},
        {"on_restart", {}, {}, fail_restart, {}, "full/file.bin"},
        {"budget probe", {}, {}, {}, fail_probe, "files/file.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<HttpsBudget> budget;
        // The byte limit of 1 << 30 and the 20 s deadline are generous, so only the probe can end
        // the transfer. Other rows run without a budget.
        if (c.probe) budget = std::make_shared<HttpsBudget>(HttpsBudget{std::chrono::steady_clock::now() + 20s, 1 << 30, 0, c.probe});
        HttpsTransport https = transport(Listener::trusted, budget);
        AllocatedFile file = partial(300000, whole.substr(0, 1000));
        EXPECT_THROW(https.download_into(c.route, file, 1000, c.progress, c.on_bytes, c.on_restart), CallbackFailure);
        file.discard();
    }
    HttpsTransport https = transport();
    // Returning false is the ordinary way to cancel, and it ends in the transport's own error, not
    // in an exception from the callback.
    EXPECT_ZARNU_ERROR(https.download("files/file.bin", work / "cancelled", 300000,
                                      [](std::uint64_t, std::uint64_t) { return false; }),
                       "cancelled", "Transfer cancelled at a safe boundary");
}

}  // namespace
}  // namespace zarnu
