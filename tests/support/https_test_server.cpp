/*
 * Runs the Python server as a child and talks to it through a shared temporary folder. The
 * constructor starts the server and blocks until it has printed a line of JSON with its ports, so
 * a constructed object is ready for requests. After that, tests place content by writing files
 * into the folder, and requests() reads back the log the server keeps there.
 */
#include "https_test_server.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace zarnu::testing {

namespace fs = std::filesystem;

namespace {

// The order must follow the Listener enum, because port() uses the enum value as an index into the
// ports stored in this order. A new listener needs an entry in both and a larger ports_ array.
constexpr const char* listener_names[] = {"trusted", "other_name", "expired", "unrelated", "plain"};

// Keeps a JSON null apart from an empty string, so a test can tell a missing value from an empty
// one.
std::optional<std::string> text_or_none(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

const char* const server_script = ZARNU_SOURCE_DIR "/tests/support/https_test_server.py";
// Unbuffered output matters for startup: a port line held in Python's buffer would leave the
// constructor waiting until its deadline.
const std::vector<std::string> python_environment{"PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"};

}  // namespace

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Published{}) {}

// folder_ is declared before certificates_ and run_, so its path is usable in the initializer and
// it is destroyed last, after the server has been ended. Published::trusted_port has an effect
// only together with a certificates folder.
HttpsTestServer::HttpsTestServer(const Published& published)
    : certificates_(published.certificates.empty() ? folder_ / "certs" : published.certificates) {
    fs::create_directory(folder_ / "run");
    std::vector<std::string> arguments{server_script, folder_.path().string()};
    if (!published.certificates.empty())
        arguments.insert(arguments.end(), {"--certificates", published.certificates.string(), "--port",
                                           std::to_string(published.trusted_port)});
    run_ = std::make_unique<ProgramRun>(ZARNU_PYTHON, arguments, python_environment, folder_ / "run");
    // The server prints its ports once every listener is open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string output;
    // Waiting for the newline keeps a half-written line from being parsed. The loop gives up early
    // when poll() reports an end, and otherwise after 60 seconds, with the server's error output
    // in the message.
    while ((output = run_->standard_output()).find('\n') == std::string::npos) {
        if (run_->poll() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("The HTTPS test server did not start: " + run_->standard_error());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const nlohmann::json ports = nlohmann::json::parse(output);
    for (std::size_t i = 0; i < std::size(listener_names); ++i) {
        ports_[i] = ports.at(listener_names[i]).get<std::uint16_t>();
    }
}

// The ProgramRun ends the server's whole group.
HttpsTestServer::~HttpsTestServer() = default;

std::uint16_t HttpsTestServer::port(Listener listener) const { return ports_[static_cast<int>(listener)]; }

// The result ends in a slash, so a route is appended without a leading one.
std::string HttpsTestServer::origin(Listener listener) const {
    const std::string scheme = listener == Listener::plain ? "http" : "https";
    return scheme + "://127.0.0.1:" + std::to_string(port(listener)) + "/";
}

void HttpsTestServer::make_certificates(const fs::path& folder) {
    // Declared before `maker` so that the folder outlives the run that uses it.
    TempDir logs;
    ProgramRun maker(ZARNU_PYTHON, {server_script, "--make-certificates", folder.string()}, python_environment,
                     logs.path());
    if (maker.wait() != 0) throw std::runtime_error("The certificates were not made: " + maker.standard_error());
}

fs::path HttpsTestServer::ca_bundle() const { return certificates_ / "ca.pem"; }
fs::path HttpsTestServer::unrelated_ca_bundle() const { return certificates_ / "unrelated-ca.pem"; }

fs::path HttpsTestServer::file_path(const std::string& name) const { return folder_.path() / "files" / name; }

fs::path HttpsTestServer::put_file(const std::string& name, const std::string& bytes) const {
    const fs::path path = file_path(name);
    // `name` may contain subfolders, which are created here.
    fs::create_directories(path.parent_path());
    write_text(path, bytes);
    return path;
}

void HttpsTestServer::put_raw(const std::string& name, const std::string& bytes) const {
    const fs::path path = folder_.path() / "raw" / name;
    fs::create_directories(path.parent_path());
    write_text(path, bytes);
}

// Builds the path and creates nothing; the test makes the file when the answer should go out.
fs::path HttpsTestServer::marker(const std::string& name) const { return folder_ / name; }

// Reads the whole log anew on each call, one JSON object per line, in the order logged. A log that
// does not exist yet gives an empty result. Every key must be present in a record, with null for
// no value, since at() throws on a missing one.
std::vector<LoggedRequest> HttpsTestServer::requests() const {
    std::vector<LoggedRequest> result;
    std::ifstream log(folder_ / "requests.log");
    for (std::string line; std::getline(log, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        LoggedRequest request;
        request.method = record.at("method").get<std::string>();
        request.path = record.at("path").get<std::string>();
        request.range = text_or_none(record.at("range"));
        request.user_agent = text_or_none(record.at("user_agent"));
        request.authorization = text_or_none(record.at("authorization"));
        request.content_length = text_or_none(record.at("content_length"));
        request.content_type = text_or_none(record.at("content_type"));
        request.expect = text_or_none(record.at("expect"));
        request.transfer_encoding = text_or_none(record.at("transfer_encoding"));
        request.body_sha256 = text_or_none(record.at("body_sha256"));
        if (!record.at("body_length").is_null()) request.body_length = record.at("body_length").get<std::uint64_t>();
        result.push_back(std::move(request));
    }
    return result;
}

}  // namespace zarnu::testing
