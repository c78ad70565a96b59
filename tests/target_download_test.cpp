// Target downloads: the plain and resumable paths, resume markers and their
// checkpoints, against the signer's repositories and the loopback HTTPS server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "domain/manifest_values.hpp"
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

// The tests run a client's download against a signed repository and then judge it by what lies in
// the download folder: the published target, `.partial` staging files and the `.resume.json`
// markers beside them. A fixture signs and serves the same bytes, and a test then swaps the served
// answer, plants markers by hand or cancels through the progress callback to reach the state it
// wants. Most calls go through a freshly built client, so a resumption can rest only on the files
// that the earlier call left. The last test keeps one client instead, because it replays a
// recorded sequence of file calls and fails them one at a time.
constexpr std::uint64_t mib = 1 << 20;

// The standard fixes the output of mt19937 for a given seed, so a failing run can be repeated with
// the same bytes. Tests that need two bodies of equal length take two seeds, which leaves the hash
// as the only thing that tells them apart.
std::string target_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Every name of a folder with the SHA-256 of its bytes: a refusal must leave it so.
std::map<std::string, std::string> listing(const fs::path& folder) {
    // The map sorts by name, so two listings compare equal whatever order the directory iterator
    // yields. A subfolder is entered as a bare word, without its contents. The iterator throws
    // when the folder does not exist, so callers make sure that it does.
    std::map<std::string, std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        names[name] = entry.is_regular_file() ? digest(read_text(entry.path()), "sha256") : "folder";
    }
    return names;
}

// The suffix ".partial" selects staging files only: a marker is called
// "t.bin.<nonce>.partial.resume.json" and so ends differently.
std::vector<std::string> names_ending(const fs::path& folder, const std::string& suffix) {
    std::vector<std::string> names;
    for (const std::string& name : folder_names(folder))
        if (name.ends_with(suffix)) names.push_back(name);
    return names;
}

// Both callbacks capture `this`, so the object must stay in place and outlive the download it is
// passed to. Phases and staging names are appended together, so the same index in both lists
// belongs to one event.
struct Recorded {
    std::vector<std::string> phases;
    std::vector<std::string> staging_names;
    std::vector<DownloadAdmission> admissions;

    DownloadEventHandler handler() {
        return [this](std::string_view phase, const nlohmann::json& description, std::string_view staging) {
            EXPECT_TRUE(description.contains("hashes"));
            // The views are copied into strings here, because they need not outlive the callback.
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
    // The order of the members below matters: the root path is built from the fixture's folder,
    // and the client comes after the transport it was built over, so it is destroyed first.
    explicit DownloadFixture(bool consistent = false) : tuf(consistent) {}

    // Signs and serves the same content under the same name. Tests that want a dishonest or broken
    // server change only the server's side after this call, so the signed length and hash still
    // describe the original bytes.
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
        // The old client refers to the old transport, so it has to go before the next line
        // replaces that transport. For the same reason a reference returned by an earlier call is
        // dead after this one.
        current.reset();
        transport = std::make_unique<HttpsTransport>(server.origin() + route, server.ca_bundle(), rate, nullptr);
        return client_over(*transport);
    }

    // A client whose targets come from `targets`.
    TufClient& client_over(Transport& targets) {
        // The client's clock answers tuf_test_now and not the machine's time, so the outcome does
        // not depend on the day the test runs.
        current = std::make_unique<TufClient>(tuf.trust, tuf.transport, targets, tuf.limits, [] {
            return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(tuf_test_now));
        });
        return *current;
    }

    // Builds a new client and a new connection on the "files/" route for each call, so no memory
    // of an earlier call can help a resumption. Calls that pass no options share the scope "scope"
    // and can therefore continue one another.
    fs::path download(const std::string& name, ProgressCallback progress = {}, DownloadEventHandler events = {},
                      TufDownloadOptions options = {"scope"}) {
        return client().download(name, root, std::move(progress), std::move(events), std::move(options));
    }

    // One entry per request for t.bin, in the order the server saw them and on whichever route;
    // "none" stands for a request without a Range header. An empty result means that the target
    // was not asked for at all.
    std::vector<std::string> ranges() const {
        std::vector<std::string> seen;
        for (const auto& request : server.requests())
            if (request.path.find("/t.bin") != std::string::npos) seen.push_back(request.range.value_or("none"));
        return seen;
    }

    // Returns nothing while no marker exists, which progress callbacks rely on. A second marker is
    // reported as a failure, but the first is still returned: an ASSERT cannot be used in a
    // function that returns a value.
    std::optional<nlohmann::json> only_marker() const {
        const auto markers = names_ending(root, ".resume.json");
        if (markers.empty()) return std::nullopt;
        EXPECT_EQ(markers.size(), 1u);
        return parse_json(read_text(root / markers.front()), 16384);
    }
    std::string only_staging() const {
        // When no staging file exists the expectation fails and an empty string is returned, so
        // the calling test goes on to its own comparisons and does not crash on front().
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
    // Returning false cancels the transfer. The count is looked at only when a piece has arrived,
    // so more than `bytes` may be kept: tests compare with "at least", and a limit of 1 stops at
    // the first data.
    return [bytes](std::uint64_t done, std::uint64_t) { return done < bytes; };
}

TEST(TargetDownload, PlainDownloadNamesItsStagingFileBesideTheDestinationAndReusesACurrentCopy) {
    TufClientFixture tuf(true);
    const std::string content = target_bytes(100000, 1);
    tuf.repository.add_target("targets", "a/b.bin", content);
    tuf.start();
    const std::string sha = digest(content, "sha256");
    fs::create_directories(tuf.served / "a");
    // With consistent names the digest goes before the last path component and not before the
    // folder: "a/b.bin" is served as "a/<sha256>.b.bin". The destination keeps the plain name.
    write_text(tuf.served / "a" / (sha + ".b.bin"), content);
    const fs::path root = tuf.folder / "downloads";

    Recorded first;
    std::vector<std::string> order;
    auto client = tuf.client();
    // A scope with a transport that cannot resume still downloads plainly.
    TufDownloadOptions options{"scope", [&](const DownloadAdmission& admission) {
                                   // Admissions and phases go into one shared list, since two
                                   // separate lists could not show that the admission callback
                                   // runs before the "prepared" event.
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
    // An ASSERT, because the next lines index into the list.
    ASSERT_EQ(first.staging_names.size(), 2u);
    const std::string& staging = first.staging_names[0];
    // The staging name is relative to the root and includes the folder. "a/b.bin." takes 8
    // characters, so the 32 hex digits of the nonce start at index 8, and ".partial" follows them.
    EXPECT_TRUE(staging.starts_with("a/b.bin.") && staging.ends_with(".partial") &&
                is_lower_hex(staging.substr(8, 32), 32))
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
    // Without an event handler and with an empty scope the admission callback must still run. The
    // request count compared below covers this call and the one before it.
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
    // The published copy is still good and would satisfy the call without a transfer, so it has to
    // go first. The bytes now served have the signed length of 100000, which leaves only the hash
    // to reveal the difference.
    fs::remove(root / "a" / "b.bin");
    EXPECT_ZARNU_CODE(client->download("a/b.bin", root, {}, {}, {}), "hash_mismatch");
    EXPECT_TRUE(folder_names(root / "a").empty());
}

// Checks both sides of the limit: a scope of 4097 characters is refused before a request is sent
// or the destination folder is made, while 4096 characters pass and the download completes.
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
        // Reads the marker from disk at each progress call and notes a count only when it differs
        // from the last one, which turns many calls into the list of checkpoints. There is no
        // marker to read before the first is written or after it is retired.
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

    // For 20 MiB the list is 0, a little over 8 MiB, a little over 16 MiB, and 20 MiB: the marker
    // written at the start, two on the way and one for the complete body.
    ASSERT_EQ(received.size(), 4u) << ::testing::PrintToString(received);
    EXPECT_EQ(received.front(), 0u);
    // The loop leaves out the last step, which is only the remaining 4 MiB or so. A checkpoint is
    // taken once a piece has carried the count to 8 MiB past the last one, so a step may overshoot
    // slightly but not fall short.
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
    // The count is read from the marker and not assumed to be 1 MiB, since the transfer stops at a
    // piece boundary at or after that point.
    const std::uint64_t kept = marker->at("received").get<std::uint64_t>();
    const std::string staging = fixture.only_staging();
    EXPECT_GE(kept, mib);
    // The staging file must hold exactly the recorded number of bytes. Cancelling therefore writes
    // a checkpoint of its own; without it, a stop at 1 MiB would leave the marker at 0, as the
    // first regular checkpoint comes at 8 MiB.
    EXPECT_EQ(staging, content.substr(0, kept));
    EXPECT_EQ(marker->at("prefix_sha256"), digest(staging, "sha256"));
    EXPECT_EQ(marker->at("scope_sha256"), digest("scope", "sha256"));
    EXPECT_EQ(marker->at("temporary").get<std::string>() + ".resume.json", names_ending(fixture.root, ".json")[0]);

    // Another scope starts anew and leaves this partial download alone.
    EXPECT_ZARNU_CODE(fixture.download("t.bin", stop_after(1), {}, {"other"}), "cancelled");
    EXPECT_EQ(names_ending(fixture.root, ".resume.json").size(), 2u);
    // Removes the marker and staging file of the other scope, so that the final check can expect
    // t.bin alone. The record is already parsed, so its file name can still be read after the
    // marker is deleted.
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
    // The marker's count and the actual size of the staging file are reported separately; they
    // agree here because nothing was written after the cancelling checkpoint.
    EXPECT_EQ(events.admissions[0].received, kept);
    EXPECT_EQ(events.admissions[0].file_bytes, kept);
    // The end of a byte range is inclusive. With 1048576 bytes kept of 3145728, the request reads
    // "bytes=1048576-3145727".
    EXPECT_EQ(fixture.ranges().back(), "bytes=" + std::to_string(kept) + "-" + std::to_string(content.size() - 1));
    EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
    EXPECT_EQ(folder_names(fixture.root), std::vector<std::string>{"t.bin"});
}

// What a server does to the second call of a download that the first left at
// about 1 MiB, and what that leaves.
TEST(TargetDownload, MisbehavingServers) {
    const std::string content = target_bytes(3 * mib, 5);
    const std::string other = target_bytes(3 * mib, 6);
    // Promises all 3145728 bytes. The case that sends only 1500000 of them is thus seen as a
    // broken connection and not as a short but finished body.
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
    // The longer body carries no Content-Length, so its five surplus bytes show up only as they
    // arrive. The wrong range answers a request that starts at about 1 MiB with bytes 0 to 9,
    // which must not be appended to the kept prefix.
    const std::vector<Case> cases = {
        {"whole body to a range", true, "full/", "", false, "", false},
        {"connection cut", false, "raw/", head + content.substr(0, 1500000), false, "network", true},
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
        // Cases without a first call have no download folder yet, and listing a missing folder
        // would throw.
        const auto before = fs::exists(fixture.root) ? listing(fixture.root) : std::map<std::string, std::string>{};
        if (!c.raw.empty()) fixture.server.put_raw("t.bin", c.raw);
        // Only the served file changes. The kept prefix comes from the signed content and the rest
        // from the other body, so the length is right and the hash over the whole file is wrong.
        if (c.swap_content) fixture.server.put_file("t.bin", other);

        // Collects the counts that the marker shows during the second call; the case answered with
        // a whole body looks for a 0 among them.
        std::set<std::uint64_t> seen;
        const ProgressCallback watch = [&](std::uint64_t, std::uint64_t) {
            if (const auto marker = fixture.only_marker()) seen.insert(marker->at("received").get<std::uint64_t>());
            return true;
        };
        // This reference lasts only until the fixture builds its next client, which the branch for
        // the cut connection does further down.
        auto& client = fixture.client(c.route);
        try {
            client.download("t.bin", fixture.root, watch, {}, {"scope"});
            EXPECT_TRUE(c.code.empty()) << "expected " << c.code;
        } catch (const Error& error) {
            EXPECT_EQ(error.code, c.code) << error.what();
        }

        // Four outcomes follow: success leaves only the target; bytes proved wrong or too many are
        // discarded with their marker; an answer refused before its body is used leaves the
        // earlier partial download untouched; a cut connection keeps what arrived.
        if (c.code.empty()) {
            EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
            EXPECT_EQ(folder_names(fixture.root), std::vector<std::string>{"t.bin"});
            // The whole body restarted the record at 0 before any of its bytes counted.
            EXPECT_TRUE(seen.contains(0)) << ::testing::PrintToString(seen);
        } else if (!c.kept) {
            EXPECT_TRUE(folder_names(fixture.root).empty()) << ::testing::PrintToString(folder_names(fixture.root));
        } else if (c.interrupt_first) {
            // Compares hashes and not just names, so neither the staging file nor the marker may
            // have been rewritten on the way to the refusal.
            EXPECT_EQ(listing(fixture.root), before);
        } else {
            // Cut at N: N bytes kept and vouched for; the next call asks from N.
            const auto marker = fixture.only_marker();
            ASSERT_TRUE(marker);
            // 1500000 bytes are far below the 8 MiB interval, so this count can only come from a
            // checkpoint made when the connection failed.
            EXPECT_EQ(marker->at("received"), 1500000u);
            EXPECT_EQ(fixture.only_staging(), content.substr(0, 1500000));
            fixture.client("files/").download("t.bin", fixture.root, {}, {}, {"scope"});
            EXPECT_EQ(fixture.ranges().back(), "bytes=1500000-" + std::to_string(content.size() - 1));
            EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
        }
    }
}

// A range request answered with the whole body starts the transfer again
// from byte 0; cut there, the marker must vouch for the new body's bytes, not
// for the old prefix followed by them, or no later call could ever continue.
TEST(TargetDownload, ARestartFromZeroThatIsCutAgainIsContinuedByTheNextCall) {
    DownloadFixture fixture;
    const std::string content = target_bytes(3 * mib, 13);
    fixture.publish({{"t.bin", content}});
    // The server's whole body, cut after `bytes`; once to a plain request,
    // then to the range request of the next call.
    const auto cut_after = [&](std::uint64_t bytes) {
        // The header announces the full length while the body ends early, so the client reports a
        // network error and keeps the bytes that it received.
        fixture.server.put_raw("t.bin", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                                            "\r\nConnection: close\r\n\r\n" + content.substr(0, bytes));
    };
    cut_after(mib);
    EXPECT_ZARNU_CODE(fixture.client("raw/").download("t.bin", fixture.root, {}, {}, {"scope"}), "network");
    EXPECT_EQ(fixture.only_marker()->at("received"), mib);

    bool restarted = false;
    const ProgressCallback watch = [&](std::uint64_t, std::uint64_t) {
        const auto marker = fixture.only_marker();
        // The flag stays set once a 0 has been seen, because later checkpoints of the same call
        // replace that count.
        restarted = restarted || (marker && marker->at("received") == 0u);
        return true;
    };
    cut_after(2 * mib);
    EXPECT_ZARNU_CODE(fixture.client("raw/").download("t.bin", fixture.root, watch, {}, {"scope"}), "network");
    EXPECT_EQ(fixture.ranges().back(), "bytes=" + std::to_string(mib) + "-" + std::to_string(content.size() - 1));
    EXPECT_TRUE(restarted) << "the whole body did not restart the record at 0";
    const auto marker = fixture.only_marker();
    ASSERT_TRUE(marker);
    // The second answer started at byte 0 and was cut after 2 MiB, so the count is 2 MiB. Adding
    // it to the 1 MiB of the first call would give 3 MiB, a complete length over bytes that are
    // not the target.
    EXPECT_EQ(marker->at("received"), 2 * mib);
    EXPECT_EQ(marker->at("prefix_sha256"), digest(std::string_view(content).substr(0, 2 * mib), "sha256"));

    Recorded events;
    // The "files/" route honours ranges again. Getting the right content now proves that the
    // staging file was truly rewritten from 0 and not merely recounted.
    fixture.client("files/").download("t.bin", fixture.root, {}, events.handler(), {"scope"});
    EXPECT_EQ(events.phases, (std::vector<std::string>{"resumed", "complete"}));
    EXPECT_EQ(fixture.ranges().back(), "bytes=" + std::to_string(2 * mib) + "-" + std::to_string(content.size() - 1));
    EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
    EXPECT_EQ(folder_names(fixture.root), std::vector<std::string>{"t.bin"});
}

TEST(TargetDownload, AThrowingCompleteHandlerFailsTheCallAfterPublication) {
    DownloadFixture fixture;
    const std::string content = target_bytes(mib, 7);
    fixture.publish({{"t.bin", content}});
    const DownloadEventHandler events = [](std::string_view phase, const nlohmann::json&, std::string_view) {
        // Lets "prepared" pass and throws only at the end, when the file is already in place and
        // the marker is gone. The caller gets the handler's own error, yet the published target
        // stays.
        if (phase == "complete") throw Error("handler_refused", "The receipt keeper refused the download");
    };
    EXPECT_ZARNU_ERROR(fixture.download("t.bin", {}, events), "handler_refused",
                       "The receipt keeper refused the download");
    EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
    EXPECT_EQ(folder_names(fixture.root), std::vector<std::string>{"t.bin"});
}

// A marker and staging file as an earlier call would have left them, written
// here without the client's writer.
nlohmann::json plant(const fs::path& root, const std::string& content, std::uint64_t received,
                     const std::string& nonce, const std::string& scope = "scope",
                     std::optional<std::uint64_t> signed_length = std::nullopt) {
    // Writes the first `received` bytes of the content and a marker that vouches for them. The
    // count must not exceed the content's size, because substr would quietly shorten the file
    // while the record kept the larger number.
    fs::create_directories(root);
    const fs::path staging = root / ("t.bin." + nonce + ".partial");
    write_text(staging, content.substr(0, received));
    // Replaces whatever mode the umask produced, leaving read and write for the owner alone.
    fs::permissions(staging, fs::perms::owner_read | fs::perms::owner_write);
    struct stat status {};
    // The identity in the record is the device and inode of this very file, so the file has to
    // exist before the marker can be composed.
    EXPECT_EQ(::stat(staging.c_str(), &status), 0);
    // These nine members make up a complete record. Passing another signed length produces a
    // marker whose hash is right but whose authorization no longer equals the current one, as if
    // it belonged to older metadata.
    const nlohmann::json record = {
        {"authorization",
         {{"hashes", {{"sha256", digest(content, "sha256")}}}, {"length", signed_length.value_or(content.size())}}},
        {"identity", {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}},
        {"kind", "zarnu-target-resume"},
        {"prefix_sha256", digest(content.substr(0, received), "sha256")},
        {"received", received},
        {"schema_version", 1},
        {"scope_sha256", digest(scope, "sha256")},
        {"target", "t.bin"},
        {"temporary", "t.bin." + nonce + ".partial"},
    };
    write_text(fs::path(staging.string() + ".resume.json"), record.dump());
    return record;
}

// Pads the number to the 32 hex digits of a nonce: 1 becomes 31 zeros and a 1, and 100 ends in 64.
// The array has room for the terminating null.
std::string nonce(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

TEST(ResumeMarker, RecordRules) {
    const std::string temporary = "t.bin." + nonce(1) + ".partial";
    const std::string content = "0123456789";
    TempDir folder;
    const nlohmann::json good = plant(folder.path(), content, 4, nonce(1));
    // The unchanged record must be accepted; otherwise the refusals below could all have one
    // common cause and would prove nothing about their own rule.
    validate_target_resume_state(good, temporary);

    const std::string unknown = "Unknown partial-download state was preserved; clear the disposable cache to retry";
    // A change may touch the record, the staging name it is checked against, or both. An empty
    // message means that only the error code is compared.
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&, std::string&)> change;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a tenth member", [](auto& r, auto&) { r["extra"] = 1; }, "download_resume_state", unknown},
        {"another schema", [](auto& r, auto&) { r["schema_version"] = 2; }, "download_resume_state", unknown},
        {"another kind", [](auto& r, auto&) { r["kind"] = "zarnu-launcher-download"; }, "download_resume_state", unknown},
        {"another nonce than its name", [](auto&, auto& t) { t = "t.bin." + nonce(2) + ".partial"; },
         "download_resume_state", unknown},
        {"upper-case digest", [](auto& r, auto&) { r["prefix_sha256"] = std::string(64, 'A'); },
         "download_resume_state", unknown},
        {"negative count", [](auto& r, auto&) { r["received"] = -1; }, "download_resume_state", unknown},
        {"identity of three", [](auto& r, auto&) { r["identity"].push_back(1); }, "download_resume_state", unknown},
        {"more than the length", [](auto& r, auto&) { r["received"] = 11; }, "download_resume_state",
         "Invalid partial-download bounds"},
        {"no hashes", [](auto& r, auto&) { r["authorization"]["hashes"] = nlohmann::json::object(); },
         "download_resume_state", "Invalid partial-download bounds"},
        {"a third authorization member", [](auto& r, auto&) { r["authorization"]["x"] = 1; },
         "download_resume_state", "Invalid partial-download bounds"},
        {"temporary of another target",
         [](auto& r, auto&) { r["target"] = "u.bin"; },
         "download_resume_state", "Partial-download nonce differs from its path"},
        {"a target that leaves the folder",
         [](auto& r, auto& t) {
             // Target, temporary and expected name are changed together, so they agree with each
             // other and only the path itself is left to be refused.
             r["target"] = "../t.bin";
             t = "../t.bin." + nonce(1) + ".partial";
             r["temporary"] = t;
         },
         "unsafe_path", ""},
        {"nine members without the kind",
         [](auto& r, auto&) {
             // Swapping one member for another keeps the total at nine, so counting members cannot
             // catch it; the missing name has to be noticed when it is looked up.
             r.erase("kind");
             r["other"] = "zarnu-target-resume";
         },
         "download_resume_state", "Malformed partial-download state was preserved"},
        {"authorization without its length",
         [](auto& r, auto&) {
             // The same exchange one level down: the authorization still has two members, but not
             // the one that holds the length.
             r["authorization"].erase("length");
             r["authorization"]["size"] = 10;
         },
         "download_resume_state", "Malformed partial-download state was preserved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's change does not carry over into the next.
        nlohmann::json record = good;
        std::string expected = temporary;
        c.change(record, expected);
        try {
            validate_target_resume_state(record, expected);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, c.code);
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
    }
}

TEST(ResumeMarker, TheLargestMatchingPrefixIsContinuedAndOtherMarkersAreLeftAlone) {
    DownloadFixture fixture;
    const std::string content = target_bytes(2 * mib, 8);
    fixture.publish({{"t.bin", content}});
    // Five markers compete. The first two match with 5 and 9 bytes, the one with 20 loses its
    // staging file, the one with 50 belongs to another scope, and the one with 60 was signed for
    // another length. The winner is therefore 9, the largest count that can be continued, and not
    // the largest on disk.
    plant(fixture.root, content, 5, nonce(1));
    plant(fixture.root, content, 9, nonce(2));
    plant(fixture.root, content, 20, nonce(3));
    fs::remove(fixture.root / ("t.bin." + nonce(3) + ".partial"));
    plant(fixture.root, content, 50, nonce(4), "other scope");
    plant(fixture.root, content, 60, nonce(5), "scope", content.size() + 1);
    auto untouched = listing(fixture.root);
    // The chosen pair turns into the target, so it is taken out of the expected remainder. The
    // matching marker with 5 bytes stays in: losing the choice must not get it deleted.
    untouched.erase("t.bin." + nonce(2) + ".partial");
    untouched.erase("t.bin." + nonce(2) + ".partial.resume.json");

    Recorded events;
    fixture.download("t.bin", {}, events.handler());
    EXPECT_EQ(events.phases, (std::vector<std::string>{"resumed", "complete"}));
    EXPECT_EQ(events.staging_names[0], "t.bin." + nonce(2) + ".partial");
    // Comparing the whole list also shows that there was exactly one request for the target,
    // starting at byte 9.
    EXPECT_EQ(fixture.ranges(), std::vector<std::string>{"bytes=9-" + std::to_string(content.size() - 1)});
    auto after = listing(fixture.root);
    EXPECT_EQ(after["t.bin"], digest(content, "sha256"));
    after.erase("t.bin");
    EXPECT_EQ(after, untouched);
}

TEST(ResumeMarker, ChangedBytesAreRefusedOnEveryCallAndKept) {
    DownloadFixture fixture;
    const std::string content = target_bytes(mib, 9);
    fixture.publish({{"t.bin", content}});
    plant(fixture.root, content, 9, nonce(1));
    const fs::path staging = fixture.root / ("t.bin." + nonce(1) + ".partial");
    std::string bytes = read_text(staging);
    // Flips one bit within the nine recorded bytes. The size still fits the marker's count, so
    // only the prefix hash can notice.
    bytes[3] ^= 1;
    write_text(staging, bytes);
    const auto before = listing(fixture.root);
    // The second round shows that the refusal is stable: the first one neither removed the
    // evidence nor rewrote the marker to fit the changed bytes.
    for (int call = 0; call < 2; ++call) {
        Recorded events;
        EXPECT_ZARNU_ERROR(fixture.download("t.bin", {}, events.handler()), "download_resume_changed",
                           "Recorded partial bytes changed");
        EXPECT_TRUE(events.phases.empty());
        EXPECT_EQ(listing(fixture.root), before);
    }
    // The prefix is checked before any transfer, so the server has not been asked for the target
    // in either call.
    EXPECT_TRUE(fixture.ranges().empty());
}

TEST(ResumeMarker, AMarkerChangedByAnotherWriterStopsTheNextCheckpoint) {
    DownloadFixture fixture;
    const std::string content = target_bytes(mib, 10);
    fixture.publish({{"t.bin", content}});
    std::string edited;
    const ProgressCallback edit = [&](std::uint64_t done, std::uint64_t) {
        const auto markers = names_ending(fixture.root, ".resume.json");
        // Edits once, after the first marker exists and data has arrived. The added space leaves
        // the parsed JSON the same, so the change is found only if the marker's bytes are compared
        // and not its values.
        if (done > 0 && edited.empty() && !markers.empty()) {
            edited = read_text(fixture.root / markers[0]) + " ";
            write_text(fixture.root / markers[0], edited);
        }
        return true;
    };
    EXPECT_ZARNU_ERROR(fixture.download("t.bin", edit), "download_resume_changed",
                       "Resume marker changed before checkpoint");
    // The other writer's version must survive: overwriting or deleting it would destroy a state
    // that the client did not write. The staging file stays too, and nothing is published.
    EXPECT_EQ(read_text(fixture.root / names_ending(fixture.root, ".resume.json").at(0)), edited);
    EXPECT_EQ(names_ending(fixture.root, ".partial").size(), 1u);
    EXPECT_FALSE(fs::exists(fixture.root / "t.bin"));
}

// Folders at and just past the scan's bounds; a refusal changes nothing.
TEST(ResumeMarker, ScanBounds) {
    const std::string content = target_bytes(4096, 11);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> fill;
        std::string code;
        std::string message;
    };
    const auto unrelated = [](int count) {
        // The inner function runs long after the outer one has returned, so it has to hold the
        // count by value.
        return [count](const fs::path& root) {
            fs::create_directories(root);
            for (int i = 0; i < count; ++i) write_text(root / ("other-" + std::to_string(i)), "");
        };
    };
    const auto older = [&](int count, bool matching) {
        // The older markers carry a signed length that is one too large, so they take up capacity
        // but cannot be continued. Their nonces start at 100 to keep clear of the matching
        // marker's 1.
        return [&content, count, matching](const fs::path& root) {
            for (int i = 0; i < count; ++i) plant(root, content, 1, nonce(100 + i), "scope", content.size() + 1);
            if (matching) plant(root, content, 7, nonce(1));
        };
    };
    const std::string capacity = "Retained partial downloads reached their capacity";
    // The limit of 32 markers includes the one a new download would add: 31 older ones leave room,
    // 32 do not. Continuing needs no new marker, so 31 older ones and a matching one pass at 32,
    // but 33 are refused even though one of them could be continued.
    const std::vector<Case> cases = {
        {"4096 entries", unrelated(4096), "", ""},
        {"4097 entries", unrelated(4097), "size_limit", "Download directory exceeds its bounded resume scan"},
        {"31 older markers", older(31, false), "", ""},
        {"32 older markers", older(32, false), "download_resume_capacity", capacity},
        {"32 markers, one to continue", older(31, true), "", ""},
        // Their staging files are gone: nothing can continue them, so they
        // keep no new download out.
        {"32 markers without their files",
         [&](const fs::path& root) {
             // Plants complete pairs first and then deletes the staging files, which leaves the 32
             // markers behind.
             older(32, false)(root);
             for (int i = 0; i < 32; ++i) fs::remove(root / ("t.bin." + nonce(100 + i) + ".partial"));
         },
         "", ""},
        {"33 markers, one to continue", older(32, true), "download_resume_capacity", capacity},
        {"a staging name without a marker",
         [&](const fs::path& root) {
             fs::create_directories(root);
             write_text(root / ("t.bin." + nonce(1) + ".partial"), "junk");
         },
         "", ""},
        {"an unknown marker name",
         [](const fs::path& root) {
             fs::create_directories(root);
             write_text(root / "t.bin.x.partial.resume.json", "{}");
         },
         "download_resume_state", "Unknown resume filename was preserved"},
        {"a marker of 16385 bytes",
         [](const fs::path& root) {
             fs::create_directories(root);
             write_text(root / ("t.bin." + nonce(1) + ".partial.resume.json"), std::string(16385, ' '));
         },
         "size_limit", ""},
        {"a marker of 16384 bytes with a tenth member",
         [&](const fs::path& root) {
             nlohmann::json record = plant(root, content, 1, nonce(1));
             record["padding"] = "";
             // Measures the record with an empty padding and then fills it up. Each 'p' adds one
             // byte, so the file is exactly 16384 bytes long: it passes the size limit and is
             // refused for its tenth member.
             const std::size_t size = record.dump().size();
             record["padding"] = std::string(16384 - size, 'p');
             write_text(root / ("t.bin." + nonce(1) + ".partial.resume.json"), record.dump());
         },
         "download_resume_state", "Unknown partial-download state was preserved; clear the disposable cache to retry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFixture fixture;
        fixture.publish({{"t.bin", content}});
        c.fill(fixture.root);
        const auto before = listing(fixture.root);
        // An empty code marks a folder within the bounds, where the download must go through
        // whatever else lies there.
        if (c.code.empty()) {
            fixture.download("t.bin");
            EXPECT_EQ(read_text(fixture.root / "t.bin"), content);
        } else {
            try {
                fixture.download("t.bin");
                ADD_FAILURE() << "accepted";
            } catch (const Error& error) {
                EXPECT_EQ(error.code, c.code) << error.what();
                if (!c.message.empty()) {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
            }
            // The refusal must come from the scan alone: no file was added, changed or removed,
            // and the target was not requested.
            EXPECT_EQ(listing(fixture.root), before);
            EXPECT_TRUE(fixture.ranges().empty());
        }
    }
}

// Every marker left beside a staging file vouches for exactly its first
// "received" bytes.
void expect_markers_vouch(const fs::path& root) {
    // A failed call may not have got as far as creating the folder, and then there is nothing to
    // check.
    if (!fs::exists(root)) return;
    for (const std::string& name : names_ending(root, ".resume.json")) {
        const auto record = parse_json(read_text(root / name), 16384);
        const fs::path staging = root / record.at("temporary").get<std::string>();
        // A marker whose staging file is gone makes no claim that could be false, so it is allowed
        // here.
        if (!fs::exists(staging)) continue;
        const std::string bytes = read_text(staging);
        const auto received = record.at("received").get<std::uint64_t>();
        // The file may be longer than the count, since bytes written after the last checkpoint are
        // not yet vouched for. It must not be shorter, and the ASSERT then leaves before the
        // prefix is compared.
        ASSERT_LE(received, bytes.size()) << name;
        EXPECT_EQ(record.at("prefix_sha256"), digest(std::string_view(bytes).substr(0, received), "sha256")) << name;
    }
}

// A marker is linked or renamed into place only after its staging file was
// flushed, with no write to that file in between.
void expect_flush_before_marker(const std::vector<host::RecordedCall>& calls) {
    using host::FileCall;
    std::size_t markers = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        if (call.call != FileCall::link && call.call != FileCall::rename) continue;
        // A link or rename records its source and its destination; the destination tells whether a
        // marker is being put in place. Other moves, such as that of the finished target, are
        // passed over.
        if (call.files.size() != 2 || !call.files[1].ends_with(".resume.json")) continue;
        ++markers;
        // Cutting the 12 characters of ".resume.json" off the marker's name gives the staging file
        // it describes.
        const std::string staging = call.files[1].substr(0, call.files[1].size() - 12);
        // Ends up as the latest call before the marker that wrote, resized or flushed the staging
        // file. It stays empty if there was none, which also fails the comparison. A marker that
        // reached the disk before its data could vouch for bytes that a crash had lost.
        std::optional<FileCall> last;
        for (std::size_t j = 0; j < i; ++j) {
            const auto& earlier = calls[j];
            const bool touches = std::find(earlier.files.begin(), earlier.files.end(), staging) != earlier.files.end();
            if (touches && (earlier.call == FileCall::flush || earlier.call == FileCall::write ||
                            earlier.call == FileCall::pwrite || earlier.call == FileCall::resize))
                last = earlier.call;
        }
        EXPECT_EQ(last, FileCall::flush) << "marker written at call " << i;
    }
    // Guards against a check that passes because it found nothing. In the recorded download the
    // markers are due at 0, at 65536 and at the full length.
    EXPECT_GE(markers, 3u);
}

TEST(TargetDownloadFaults, FailingEachCallKeepsMarkersTrueAndTheNextCallFinishes) {
    DownloadFixture fixture;
    // Checkpoints every 64 KiB, and a target past one of them, so that a
    // marker is also written mid-transfer: every step of an 8 MiB interval
    // in a few hundred runs that each write kilobytes, not megabytes.
    fixture.tuf.limits.checkpoint_bytes = 64 << 10;
    // This makes 82920 bytes: five chunks of 16384 and a last one of 1000. The fourth chunk
    // reaches 65536 and triggers the checkpoint in mid-transfer, and the rest still has to follow
    // it.
    const std::string content = target_bytes((80 << 10) + 1000, 12);
    fixture.publish({{"t.bin", content}});
    // The bytes come from memory in 16 KiB chunks: each chunk is one write,
    // as each of a socket's 16 KiB pieces is.
    MemoryTransport targets(fixture.tuf.served);
    targets.resumable_chunk = 16 << 10;
    targets.answer("t.bin", 200, content);

    // One client for the whole loop: its trust cache is settled by the first
    // download, so every later call makes the same file calls.
    TufClient& client = fixture.client_over(targets);
    // Each of the loop's few hundred runs flushes several times: on a memory
    // volume, where this machine allows one, none waits for a disk.
    const fs::path volume = fixture.tuf.folder / "volume";
    fs::create_directories(volume);
    const fs::path root = volume / "downloads";
    const auto download = [&] { client.download("t.bin", root, {}, {}, {"scope"}); };
    const auto fail_each_call = [&] {
        // The first download only settles the client's cache. The second, recorded one starts from
        // an empty folder like the later runs, so the calls counted in it are the ones the loop
        // will meet again.
        download();
        fs::remove_all(root);
        std::vector<host::RecordedCall> calls;
        {
            // The recorder lives only in this block, so the checks that follow do not add their
            // own file calls to the list.
            host::FileCallRecorder recorder;
            download();
            calls = recorder.calls();
        }
        ASSERT_EQ(read_text(root / "t.bin"), content);
        expect_flush_before_marker(calls);
        // The loop fails the move into place and the marker's removal too.
        const auto reached = [&](host::FileCall kind, const std::string& end) {
            return std::any_of(calls.begin(), calls.end(), [&](const host::RecordedCall& call) {
                return call.call == kind && !call.files.empty() && call.files.back().ends_with(end);
            });
        };
        EXPECT_TRUE(reached(host::FileCall::rename, "/downloads/t.bin"));
        EXPECT_TRUE(reached(host::FileCall::unlink, ".resume.json"));

        // Counts the calls of each kind. If a download made six writes, the loop below would run
        // six times for writes and let 0 to 5 of them pass before one fails.
        std::map<host::FileCall, std::uint64_t> counts;
        for (const auto& call : calls) ++counts[call.call];
        for (const auto& [kind, count] : counts) {
            for (std::uint64_t skip = 0; skip < count; ++skip) {
                SCOPED_TRACE(std::string(host::file_call_name(kind)) + " #" + std::to_string(skip));
                fs::remove_all(root);
                {
                    // Lets `skip` calls of this kind succeed and then fails a single one with EIO,
                    // so the clean-up after it works with a healthy disk again.
                    host::FileFault fault(kind, EIO, skip, 1);
                    try {
                        download();
                    } catch (const Error& error) {
                        // Nobody else writes here: a marker that seems changed
                        // is a clean-up hiding the failed call.
                        EXPECT_NE(error.code, "download_resume_changed") << error.what();
                        EXPECT_NE(error.code, "download_resume_state") << error.what();
                    }
                    // The download may succeed or throw, but the fault must have struck. Otherwise
                    // the sequence of calls has shifted and this run tested nothing.
                    EXPECT_EQ(fault.failures(), 1u);
                }
                // Runs after the fault object is gone, so that reading the folder cannot trip over
                // it. The checks must also come before the next download, which replaces what the
                // failed call left.
                expect_markers_vouch(root);
                download();
                EXPECT_EQ(read_text(root / "t.bin"), content);
                // Nothing of the failed call outlives the good one.
                EXPECT_EQ(folder_names(root), std::vector<std::string>{"t.bin"});
            }
        }

        // The server sends other bytes of the signed length: once the hash
        // pass has found them wrong, no failing clean-up step may report
        // anything but that, and none may keep the next call from finishing.
        std::string wrong = content;
        // Changes only the last byte and keeps the length, so the transfer completes and the error
        // appears in the hash pass over the finished file.
        wrong.back() = static_cast<char>(wrong.back() ^ 1);
        targets.answer("t.bin", 200, wrong);
        fs::remove_all(root);
        {
            host::FileCallRecorder recorder;
            EXPECT_ZARNU_ERROR(download(), "hash_mismatch", "Target hash does not match signed metadata");
            calls = recorder.calls();
        }
        // Ends as the index of the last positioned read, which marks the end of the hash pass; the
        // calls after it are the clean-up. The ASSERT rejects a recording without such a read.
        std::size_t hash_pass = 0;
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].call == host::FileCall::pread) hash_pass = i;
        ASSERT_GT(hash_pass, 0u);
        std::map<host::FileCall, std::uint64_t> earlier;
        std::size_t clean_up = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const host::FileCall kind = calls[i].call;
            // Counts calls of this kind from the very start, also those before the hash pass,
            // because the fault counts them too. If the clean-up's first flush is the fourth flush
            // overall, `skip` is 3. The count must therefore be raised before the `continue`.
            const std::uint64_t skip = earlier[kind]++;
            if (i <= hash_pass) continue;
            ++clean_up;
            SCOPED_TRACE(std::string("other bytes, ") + host::file_call_name(kind) + " #" + std::to_string(skip));
            fs::remove_all(root);
            // Set again in each round, because the end of the previous round switched the server
            // to the right content.
            targets.answer("t.bin", 200, wrong);
            {
                host::FileFault fault(kind, EIO, skip, 1);
                // Expects the same error as without the fault: a failing clean-up step must not
                // replace the reason why the download was refused.
                EXPECT_ZARNU_ERROR(download(), "hash_mismatch", "Target hash does not match signed metadata");
                EXPECT_EQ(fault.failures(), 1u);
            }
            expect_markers_vouch(root);
            targets.answer("t.bin", 200, content);
            download();
            EXPECT_EQ(read_text(root / "t.bin"), content);
            // At most a marker whose file is gone stays: it is never continued
            // nor counted, and the folder's owner removes it.
            for (const std::string& name : folder_names(root)) {
                if (name == "t.bin") continue;
                EXPECT_TRUE(name.ends_with(".partial.resume.json")) << name;
                EXPECT_FALSE(fs::exists(root / name.substr(0, name.size() - 12))) << name;
            }
            // That is the target and at most one orphaned marker; a single failed call can leave
            // no more than its own.
            EXPECT_LE(folder_names(root).size(), 2u);
        }
        // The marker's retirement and the file's removal with their flushes.
        EXPECT_GE(clean_up, 4u);
    };
    // The loop runs in a child process with a 64 MiB memory volume mounted over the folder. Test
    // failures recorded in the child do not reach this process, so they have to travel back
    // through its exit status.
    const int status = run_with_tmpfs(volume, 64 << 20, [&] {
        fail_each_call();
        // The checks ran in this child; its status carries their verdict.
        child_check(!::testing::Test::HasFailure(), "the fault loop found faults (see above)");
    });
    // No memory volume could be set up, so the same loop runs here on the ordinary folder, slower
    // but with the same checks.
    if (status == -1) {
        fail_each_call();
    } else {
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
