// Target downloads: the plain and resumable paths, resume markers and their
// checkpoints, against the signer's repositories and the loopback HTTPS server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "file_layer.hpp"
#include "https_test_server.hpp"
#include "transport/https_transport.hpp"
#include "tuf/target_download.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf_client_fixture.hpp"

namespace {

using namespace zarnu;
using namespace zarnu::testing;
namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1 << 20;

std::string target_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

bool is_nonce(std::string_view text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Every name of a folder with the SHA-256 of its bytes: a refusal must leave it so.
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        names[name] = entry.is_regular_file() ? digest(read_text(entry.path()), "sha256") : "folder";
    }
    return names;
}

std::vector<std::string> names_ending(const fs::path& folder, const std::string& suffix) {
    std::vector<std::string> names;
    for (const std::string& name : folder_names(folder))
        if (name.ends_with(suffix)) names.push_back(name);
    return names;
}

struct Recorded {
    std::vector<std::string> phases;
    std::vector<std::string> staging_names;
    std::vector<DownloadAdmission> admissions;

    DownloadEventHandler handler() {
        return [this](std::string_view phase, const nlohmann::json& description, std::string_view staging) {
            EXPECT_TRUE(description.contains("hashes"));
            phases.emplace_back(phase);
            staging_names.emplace_back(staging);
        };
    }
    TufDownloadOptions options(std::string scope) {
        return {std::move(scope), [this](const DownloadAdmission& admission) { admissions.push_back(admission); }};
    }
};

// A signed repository whose metadata comes from memory and whose targets come
// from the loopback HTTPS server; markers and staging files land in root.
class DownloadFixture {
public:
    explicit DownloadFixture(bool consistent = false) : tuf(consistent) {}

    void publish(const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) {
            tuf.repository.add_target("targets", name, content);
            server.put_file(name, content);
            contents[name] = content;
        }
        tuf.start();
    }

    // A client whose targets come from the given server route.
    TufClient& client(const std::string& route = "files/", std::uint64_t rate = 0) {
        current.reset();
        transport = std::make_unique<HttpsTransport>(server.origin() + route, server.ca_bundle(), rate, nullptr);
        current = std::make_unique<TufClient>(tuf.trust, tuf.transport, *transport, tuf.limits, [] {
            return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(tuf_test_now));
        });
        return *current;
    }

    fs::path download(const std::string& name, ProgressCallback progress = {}, DownloadEventHandler events = {},
                      TufDownloadOptions options = {"scope"}) {
        return client().download(name, root, std::move(progress), std::move(events), std::move(options));
    }

    std::vector<std::string> ranges() const {
        std::vector<std::string> seen;
        for (const auto& request : server.requests())
            if (request.path.find("/t.bin") != std::string::npos) seen.push_back(request.range.value_or("none"));
        return seen;
    }

    std::optional<nlohmann::json> only_marker() const {
        const auto markers = names_ending(root, ".resume.json");
        if (markers.empty()) return std::nullopt;
        EXPECT_EQ(markers.size(), 1u);
        return parse_json(read_text(root / markers.front()), 16384);
    }
    std::string only_staging() const {
        const auto files = names_ending(root, ".partial");
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : read_text(root / files.front());
    }

    TufClientFixture tuf;
    HttpsTestServer server;
    fs::path root = tuf.folder / "downloads";
    std::map<std::string, std::string> contents;
    std::unique_ptr<HttpsTransport> transport;
    std::unique_ptr<TufClient> current;
};

// Cancels once at least `bytes` have arrived.
ProgressCallback stop_after(std::uint64_t bytes) {
    return [bytes](std::uint64_t done, std::uint64_t) { return done < bytes; };
}

TEST(TargetDownload, PlainDownloadNamesItsStagingFileBesideTheDestinationAndReusesACurrentCopy) {
    TufClientFixture tuf(true);
    const std::string content = target_bytes(100000, 1);
    tuf.repository.add_target("targets", "a/b.bin", content);
    tuf.start();
    const std::string sha = digest(content, "sha256");
    fs::create_directories(tuf.served / "a");
    write_text(tuf.served / "a" / (sha + ".b.bin"), content);
    const fs::path root = tuf.folder / "downloads";

    Recorded first;
    std::vector<std::string> order;
    auto client = tuf.client();
    // A scope with a transport that cannot resume still downloads plainly.
    TufDownloadOptions options{"scope", [&](const DownloadAdmission& admission) {
                                   order.push_back("admission");
                                   first.admissions.push_back(admission);
                               }};
    const DownloadEventHandler events = [&](std::string_view phase, const nlohmann::json&, std::string_view name) {
        order.emplace_back(phase);
        first.staging_names.emplace_back(name);
    };
    EXPECT_EQ(client->download("a/b.bin", root, {}, events, options), root / "a" / "b.bin");
    EXPECT_EQ(order, (std::vector<std::string>{"admission", "prepared", "complete"}));
    EXPECT_EQ(read_text(root / "a" / "b.bin"), content);
    EXPECT_EQ(folder_names(root / "a"), std::vector<std::string>{"b.bin"});
    EXPECT_EQ(tuf.transport.requests.back(), "a/" + sha + ".b.bin");
    ASSERT_EQ(first.staging_names.size(), 2u);
    const std::string& staging = first.staging_names[0];
    EXPECT_TRUE(staging.starts_with("a/b.bin.") && staging.ends_with(".partial") && is_nonce(staging.substr(8, 32)))
        << staging;
    EXPECT_EQ(first.staging_names[1], staging);
    EXPECT_FALSE(first.admissions[0].current);
    EXPECT_EQ(first.admissions[0].directory, root / "a");

    // A current copy: one "complete" under a new, unused staging name; no transfer.
    const std::size_t requests = tuf.transport.requests.size();
    Recorded again;
    client->download("a/b.bin", root, {}, again.handler(), again.options("scope"));
    EXPECT_EQ(again.phases, std::vector<std::string>{"complete"});
    EXPECT_NE(again.staging_names[0], staging);
    EXPECT_FALSE(fs::exists(root / again.staging_names[0]));
    ASSERT_EQ(again.admissions.size(), 1u);
    EXPECT_TRUE(again.admissions[0].current);
    Recorded quiet;
    client->download("a/b.bin", root, {}, {}, quiet.options(""));
    EXPECT_EQ(quiet.admissions.size(), 1u);
    EXPECT_EQ(tuf.transport.requests.size(), requests);

    // A changed copy is replaced, unless its check is cancelled.
    write_text(root / "a" / "b.bin", "stale");
    EXPECT_ZARNU_CODE(client->download("a/b.bin", root, [](auto, auto) { return false; }, {}, {}), "cancelled");
    EXPECT_EQ(read_text(root / "a" / "b.bin"), "stale");
    client->download("a/b.bin", root, {}, {}, {});
    EXPECT_EQ(read_text(root / "a" / "b.bin"), content);

    // Served bytes that differ from the signed ones are never published.
    write_text(tuf.served / "a" / (sha + ".b.bin"), target_bytes(100000, 2));
    fs::remove(root / "a" / "b.bin");
    EXPECT_ZARNU_CODE(client->download("a/b.bin", root, {}, {}, {}), "hash_mismatch");
    EXPECT_TRUE(folder_names(root / "a").empty());
}

TEST(TargetDownload, ScopeIsBoundedBeforeAnyRequest) {
    TufClientFixture tuf(false);
    tuf.repository.add_target("targets", "t.bin", "signed");
    tuf.start();
    write_text(tuf.served / "t.bin", "signed");
    auto client = tuf.client();
    EXPECT_ZARNU_ERROR(client->download("t.bin", tuf.folder / "d", {}, {}, {std::string(4097, 's'), {}}), "size_limit",
                       "Download resume scope exceeds its bounded contract");
    EXPECT_TRUE(tuf.transport.requests.empty());
    EXPECT_FALSE(fs::exists(tuf.folder / "d"));
    client->download("t.bin", tuf.folder / "d", {}, {}, {std::string(4096, 's'), {}});
    EXPECT_EQ(read_text(tuf.folder / "d" / "t.bin"), "signed");
}

TEST(TargetDownload, CheckpointsFollowTheTransferAndTheMarkerIsRetired) {
    DownloadFixture fixture;
    const std::string content = target_bytes(20 * mib, 3);
    fixture.publish({{"t.bin", content}});

    std::vector<std::uint64_t> received;
    const ProgressCallback watch = [&](std::uint64_t, std::uint64_t) {
        if (const auto marker = fixture.only_marker()) {
            const auto count = marker->at("received").get<std::uint64_t>();
            if (received.empty() || received.back() != count) received.push_back(count);
        }
        return true;
    };
    Recorded events;
    fixture.download("t.bin", watch, events.handler());
    EXPECT_EQ(events.phases, (std::vector<std::string>{"prepared", "complete"}));
    EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
    EXPECT_EQ(folder_names(fixture.root), std::vector<std::string>{"t.bin"});

    ASSERT_EQ(received.size(), 4u) << ::testing::PrintToString(received);
    EXPECT_EQ(received.front(), 0u);
    for (std::size_t i = 1; i + 1 < received.size(); ++i) {
        EXPECT_GE(received[i] - received[i - 1], 8 * mib);
        EXPECT_LT(received[i] - received[i - 1], 9 * mib);
    }
    EXPECT_EQ(received.back(), 20971520u);
}

TEST(TargetDownload, CancelledDownloadKeepsItsBytesAndTheNextCallAsksForTheRest) {
    DownloadFixture fixture;
    const std::string content = target_bytes(3 * mib, 4);
    fixture.publish({{"t.bin", content}});

    EXPECT_ZARNU_CODE(fixture.download("t.bin", stop_after(mib)), "cancelled");
    const auto marker = fixture.only_marker();
    ASSERT_TRUE(marker);
    const std::uint64_t kept = marker->at("received").get<std::uint64_t>();
    const std::string staging = fixture.only_staging();
    EXPECT_GE(kept, mib);
    EXPECT_EQ(staging, content.substr(0, kept));
    EXPECT_EQ(marker->at("prefix_sha256"), digest(staging, "sha256"));
    EXPECT_EQ(marker->at("scope_sha256"), digest("scope", "sha256"));
    EXPECT_EQ(marker->at("temporary").get<std::string>() + ".resume.json", names_ending(fixture.root, ".json")[0]);

    // Another scope starts anew and leaves this partial download alone.
    EXPECT_ZARNU_CODE(fixture.download("t.bin", stop_after(1), {}, {"other"}), "cancelled");
    EXPECT_EQ(names_ending(fixture.root, ".resume.json").size(), 2u);
    for (const auto& name : names_ending(fixture.root, ".resume.json")) {
        const auto record = parse_json(read_text(fixture.root / name), 16384);
        if (record.at("scope_sha256") == digest("other", "sha256")) fs::remove(fixture.root / name);
        if (record.at("scope_sha256") == digest("other", "sha256"))
            fs::remove(fixture.root / record.at("temporary").get<std::string>());
    }

    Recorded events;
    fixture.download("t.bin", {}, events.handler(), events.options("scope"));
    EXPECT_EQ(events.phases, (std::vector<std::string>{"resumed", "complete"}));
    ASSERT_EQ(events.admissions.size(), 1u);
    EXPECT_TRUE(events.admissions[0].resuming);
    EXPECT_EQ(events.admissions[0].received, kept);
    EXPECT_EQ(events.admissions[0].file_bytes, kept);
    EXPECT_EQ(fixture.ranges().back(), "bytes=" + std::to_string(kept) + "-" + std::to_string(content.size() - 1));
    EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
    EXPECT_EQ(folder_names(fixture.root), std::vector<std::string>{"t.bin"});
}

// What a server does to the second call of a download that the first left at
// about 1 MiB, and what that leaves.
TEST(TargetDownload, MisbehavingServers) {
    const std::string content = target_bytes(3 * mib, 5);
    const std::string other = target_bytes(3 * mib, 6);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    struct Case {
        std::string name;
        bool interrupt_first;           // a cancelled first call leaves a partial file
        std::string route;              // where the second call's bytes come from
        std::string raw;                // the raw answer, when the route is raw/
        bool swap_content;              // the server's file changes between the calls
        std::string code;               // empty: the call succeeds
        bool kept;                      // staging file and marker stay
    };
    const std::vector<Case> cases = {
        {"whole body to a range", true, "full/", "", false, "", false},
        {"connection cut", false, "raw/", head + content.substr(0, 1500000), false, "*", true},
        {"other bytes after a resume", true, "files/", "", true, "hash_mismatch", false},
        {"longer body", false, "raw/", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content + "extra", false,
         "size_limit", false},
        {"wrong content range", true, "raw/",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/" + std::to_string(content.size()) +
             "\r\nContent-Length: 10\r\n\r\n0123456789",
         false, "download_range", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFixture fixture;
        fixture.publish({{"t.bin", content}});
        if (c.interrupt_first) EXPECT_ZARNU_CODE(fixture.download("t.bin", stop_after(mib)), "cancelled");
        const auto before = fs::exists(fixture.root) ? listing(fixture.root) : std::map<std::string, std::string>{};
        if (!c.raw.empty()) fixture.server.put_raw("t.bin", c.raw);
        if (c.swap_content) fixture.server.put_file("t.bin", other);

        std::set<std::uint64_t> seen;
        const ProgressCallback watch = [&](std::uint64_t, std::uint64_t) {
            if (const auto marker = fixture.only_marker()) seen.insert(marker->at("received").get<std::uint64_t>());
            return true;
        };
        auto& client = fixture.client(c.route);
        try {
            client.download("t.bin", fixture.root, watch, {}, {"scope"});
            EXPECT_TRUE(c.code.empty()) << "expected " << c.code;
        } catch (const Error& error) {
            EXPECT_TRUE(c.code == "*" ? !error.code.empty() : error.code == c.code) << error.code << ": " << error.what();
        }

        if (c.code.empty()) {
            EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
            EXPECT_EQ(folder_names(fixture.root), std::vector<std::string>{"t.bin"});
            // The whole body restarted the record at 0 before any of its bytes counted.
            EXPECT_TRUE(seen.contains(0)) << ::testing::PrintToString(seen);
        } else if (!c.kept) {
            EXPECT_TRUE(folder_names(fixture.root).empty()) << ::testing::PrintToString(folder_names(fixture.root));
        } else if (c.interrupt_first) {
            EXPECT_EQ(listing(fixture.root), before);
        } else {
            // Cut at N: N bytes kept and vouched for; the next call asks from N.
            const auto marker = fixture.only_marker();
            ASSERT_TRUE(marker);
            EXPECT_EQ(marker->at("received"), 1500000u);
            EXPECT_EQ(fixture.only_staging(), content.substr(0, 1500000));
            fixture.client("files/").download("t.bin", fixture.root, {}, {}, {"scope"});
            EXPECT_EQ(fixture.ranges().back(), "bytes=1500000-" + std::to_string(content.size() - 1));
            EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
        }
    }
}

TEST(TargetDownload, AThrowingCompleteHandlerFailsTheCallAfterPublication) {
    DownloadFixture fixture;
    const std::string content = target_bytes(mib, 7);
    fixture.publish({{"t.bin", content}});
    const DownloadEventHandler events = [](std::string_view phase, const nlohmann::json&, std::string_view) {
        if (phase == "complete") throw Error("handler_refused", "The receipt keeper refused the download");
    };
    EXPECT_ZARNU_ERROR(fixture.download("t.bin", {}, events), "handler_refused",
                       "The receipt keeper refused the download");
    EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
    EXPECT_EQ(folder_names(fixture.root), std::vector<std::string>{"t.bin"});
}

}  // namespace
