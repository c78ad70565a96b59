#pragma once

// A real HTTPS service on 127.0.0.1 for tests, with a CA and server
// certificates made fresh for each run (see https_test_server.py beside this
// file for its routes). It runs as a child process in a group of its own and
// is stopped with that group when the object goes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu::testing {

// One request as the server logged it, before it answered.
struct LoggedRequest {
    std::string method;
    std::string path;  // as sent, percent-encoding included
    std::optional<std::string> range;
    std::optional<std::string> user_agent;
    std::optional<std::string> authorization;
    std::optional<std::string> content_length;
    std::optional<std::string> content_type;
    std::optional<std::string> expect;
    std::optional<std::string> transfer_encoding;
    std::optional<std::string> body_sha256;
    std::optional<std::uint64_t> body_length;
};

class HttpsTestServer {
public:
    // Which certificate a listener presents, or none at all.
    enum class Listener { trusted, other_name, expired, unrelated, plain };

    // A service whose CA and address were handed out before it runs: the
    // certificates in `certificates` (see make_certificates) and the trusted
    // listener on `trusted_port`.
    struct Published {
        std::filesystem::path certificates;
        std::uint16_t trusted_port = 0;
    };

    HttpsTestServer();
    explicit HttpsTestServer(const Published& published);
    ~HttpsTestServer();

    // Makes a CA and the listeners' certificates in `folder`, valid for ten
    // years, for a service started later with Published.
    static void make_certificates(const std::filesystem::path& folder);
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // "https://127.0.0.1:PORT/" (http:// for the plain listener).
    std::string origin(Listener listener = Listener::trusted) const;
    std::uint16_t port(Listener listener = Listener::trusted) const;

    // The CA that issued every certificate except the unrelated one, and that other CA.
    std::filesystem::path ca_bundle() const;
    std::filesystem::path unrelated_ca_bundle() const;

    // Served below /files/ (ranges honoured) and /full/ (always whole).
    std::filesystem::path put_file(const std::string& name, const std::string& bytes) const;
    // Where /files/NAME is served from, for files too large to hand over whole.
    std::filesystem::path file_path(const std::string& name) const;
    // Written verbatim below /raw/ and /stall/.
    void put_raw(const std::string& name, const std::string& bytes) const;
    // The path whose existence releases an /upload-hold/ answer.
    std::filesystem::path marker(const std::string& name) const;

    std::vector<LoggedRequest> requests() const;

private:
    TempDir folder_;
    std::filesystem::path certificates_;
    std::unique_ptr<ProgramRun> run_;
    std::uint16_t ports_[5] = {};
};

}  // namespace zarnu::testing
