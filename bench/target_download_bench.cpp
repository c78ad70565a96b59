// Target downloads of a 256 MiB target of a signed repository from the
// loopback HTTPS server, verification included, in the same run as standard
// tools doing the same work:
//   resumable / plain   `TufClient::download` with and without a resume
//                       scope, beside `curl --cacert CA -o FILE URL` followed
//                       by `sha256sum FILE`;
//   resume_to_event     the time from the call to its "resumed" event over a
//                       partial file of 64, 128 or 255 MiB (the handler
//                       throws there, which leaves the files as they were),
//                       beside `head -c N FILE | sha256sum`.
// Every side runs in a child process of its own, so the peak resident sizes
// (wait4's largest resident size) compare like with like.

#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_process.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "https_test_server.hpp"
#include "memory_transport.hpp"
#include "noise.hpp"
#include "transport/https_transport.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf_repository.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarnu::bench;
using namespace zarnu;
using namespace zarnu::testing;

constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr std::uint64_t target_mib = 256;

// The repository, its trust folder and the server, made once per run.
struct Setting {
    TempDir folder;
    HttpsTestServer server;
    fs::path served = folder / "served";
    fs::path trust = folder / "trust";
    fs::path root = folder / "downloads";
    std::unique_ptr<TufRepository> repository;
    std::unique_ptr<MemoryTransport> metadata;

    Setting() {
        fs::create_directories(served);
        repository = std::make_unique<TufRepository>(served, "bench", false);
        std::string content(target_mib * mebibyte, '\0');
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        fill_noise(content, content.size(), state);
        repository->add_target("targets", "t.bin", content);
        server.put_file("t.bin", content);
        const std::string root_text = repository->publish_root();
        repository->publish();
        TufClient::initialize(trust, root_text);
        metadata = std::make_unique<MemoryTransport>(served);
    }

    fs::path download(const std::string& scope, ProgressCallback progress = {}, DownloadEventHandler events = {}) {
        HttpsTransport targets(server.origin() + "files/", server.ca_bundle(), 0, nullptr);
        TufClient client(trust, *metadata, targets, TufLimits{}, [] {
            return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(1893456000LL * 1000000));
        });
        return client.download("t.bin", root, std::move(progress), std::move(events), {scope, {}});
    }

    std::string curl_line() const {
        const fs::path file = folder / "curl.bin";
        return "curl --silent --show-error --cacert '" + server.ca_bundle().string() + "' -o '" + file.string() +
               "' '" + server.origin() + "files/t.bin' && sha256sum '" + file.string() + "'";
    }
};

Setting& setting() {
    static Setting instance;
    return instance;
}

void BM_download(benchmark::State& state) {
    Setting& s = setting();
    const std::string scope = state.range(0) != 0 ? "bench" : "";
    Sides totals;
    for (auto _ : state) {
        fs::remove_all(s.root);
        const Run ours = in_child([&] { s.download(scope); }, "the client's download");
        const Run theirs = shell(s.curl_line());
        totals.add(ours, theirs);
        state.SetIterationTime(ours.seconds);
    }
    totals.report(state, target_mib, "curl_sha256sum");
    state.SetLabel(scope.empty() ? "plain" : "resumable");
}

// The call until its "resumed" event: the marker scan and the re-hash of the
// recorded prefix, nothing transferred.
void BM_resume_to_event(benchmark::State& state) {
    Setting& s = setting();
    const std::uint64_t prefix = static_cast<std::uint64_t>(state.range(0)) * mebibyte;
    fs::remove_all(s.root);
    try {
        s.download("bench", [prefix](std::uint64_t done, std::uint64_t) { return done < prefix; });
    } catch (const Error& error) {
        if (error.code != "cancelled") throw;
    }
    fs::path staging;
    for (const auto& entry : fs::directory_iterator(s.root))
        if (entry.path().extension() == ".partial") staging = entry.path();
    const std::uint64_t kept = fs::file_size(staging);
    const DownloadEventHandler stop = [](std::string_view phase, const nlohmann::json&, std::string_view) {
        if (phase == "resumed") throw Error("bench_stop", "Stopped at the resumed event");
    };
    Sides totals;
    for (auto _ : state) {
        const Run ours = in_child([&] {
            try {
                s.download("bench", {}, stop);
            } catch (const Error& error) {
                if (error.code != "bench_stop") throw;
            }
        }, "the client's download");
        const Run theirs =
            shell("head -c " + std::to_string(kept) + " '" + staging.string() + "' | sha256sum");
        totals.add(ours, theirs);
        state.SetIterationTime(ours.seconds);
    }
    totals.report(state, static_cast<double>(kept) / mebibyte, "head_sha256sum");
}

BENCHMARK(BM_download)->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_resume_to_event)->Arg(64)->Arg(128)->Arg(255)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
