// Downloads of a large file from the loopback HTTPS server of the tests,
// through the transport and, in the same run, through curl:
//   download                `download` into a new file, beside `curl -o FILE`
//                           followed by `sync FILE` (the transport flushes the
//                           file it finishes);
//   download_into_digest    `download_into` feeding a SHA-256 from on_bytes,
//                           beside the same curl and sync followed by
//                           `sha256sum FILE`;
//   rate_limited            `download` with a rate limit, beside curl's
//                           `--limit-rate` at the same rate.
// Each side runs in a child process of its own, so "peak_rss_MiB" (wait4's
// largest resident size of the child and the children it waited for) compares
// like with like. Two sizes show whether memory stays flat as files grow.
// "ratio_to_curl" is curl's time over the transport's: above 1 the transport
// was faster.
// ZARNU_BENCH_HTTPS_MIB sets the larger size (1024 by default); the smaller
// one is a quarter of it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_process.hpp"
#include "domain/crypto.hpp"
#include "https_test_server.hpp"
#include "mib_setting.hpp"
#include "noise.hpp"
#include "platform/storage/allocated_file.hpp"
#include "transport/https_transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarnu::bench;

constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr std::uint64_t rate_limited_mib = 64;
constexpr std::uint64_t rate_limit = 32 * mebibyte;

std::uint64_t larger_size_mib() {
    return zarnu::testing::mib_setting("ZARNU_BENCH_HTTPS_MIB", 1024);
}

zarnu::testing::HttpsTestServer& server() {
    static zarnu::testing::HttpsTestServer instance;
    return instance;
}

struct ServedFile {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
};

// Pseudo-random bytes, written and hashed piece by piece so the benchmark
// never holds the file in memory.
const ServedFile& served_file(std::uint64_t mib) {
    static std::map<std::uint64_t, ServedFile> made;
    ServedFile& file = made[mib];
    if (!file.name.empty()) return file;
    file.name = "large-" + std::to_string(mib);
    file.size = mib * mebibyte;
    const fs::path path = server().file_path(file.name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    zarnu::DigestState digest("sha256");
    std::string piece(mebibyte, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull + mib;
    for (std::uint64_t written = 0; written < file.size; written += mebibyte) {
        fill_noise(piece, piece.size(), state);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        digest.update(piece);
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write the served file");
    file.sha256 = digest.value();
    return file;
}

fs::path destination() { return server().file_path("downloaded"); }

// Runs the commands one after another; times them together.
Run commands(const std::vector<std::vector<std::string>>& lines) {
    Run total;
    for (const std::vector<std::string>& line : lines) {
        const Run run = command(line);
        total.seconds += run.seconds;
        total.peak_rss_kib = std::max(total.peak_rss_kib, run.peak_rss_kib);
    }
    return total;
}

zarnu::HttpsTransport transport(std::uint64_t rate) {
    return zarnu::HttpsTransport(server().origin(), server().ca_bundle(), rate, nullptr);
}

std::vector<std::string> curl(const ServedFile& file, std::uint64_t rate) {
    std::vector<std::string> line{"curl", "--silent", "--show-error", "--cacert", server().ca_bundle().string(),
                                  "-o", destination().string()};
    if (rate != 0) {
        line.push_back("--limit-rate");
        line.push_back(std::to_string(rate));
    }
    line.push_back(server().origin() + "files/" + file.name);
    return line;
}

void report(benchmark::State& state, const Sides& sides, const ServedFile& file) {
    sides.report(state, static_cast<double>(file.size) / mebibyte, "curl");
    state.counters["ratio_to_curl"] = sides.theirs.seconds / sides.ours.seconds;
}

void BM_download(benchmark::State& state) {
    const ServedFile& file = served_file(static_cast<std::uint64_t>(state.range(0)));
    const std::uint64_t rate = static_cast<std::uint64_t>(state.range(1));
    Sides totals;
    for (auto _ : state) {
        fs::remove(destination());
        const Run ours = in_child([&] {
            transport(rate).download("files/" + file.name, destination(), file.size, {});
        }, "the transport's download");
        if (fs::file_size(destination()) != file.size) state.SkipWithError("the transport's file is incomplete");
        fs::remove(destination());
        const Run theirs = commands({curl(file, rate), {"sync", destination().string()}});
        fs::remove(destination());
        state.SetIterationTime(ours.seconds);
        totals.add(ours, theirs);
    }
    report(state, totals, file);
}

void BM_download_into_digest(benchmark::State& state) {
    const ServedFile& file = served_file(static_cast<std::uint64_t>(state.range(0)));
    Sides totals;
    for (auto _ : state) {
        fs::remove(destination());
        const Run ours = in_child([&] {
            zarnu::AllocatedFile target(destination(), file.size);
            zarnu::DigestState digest("sha256");
            transport(0).download_into("files/" + file.name, target, 0, {}, [&](std::string_view chunk) {
                digest.update(chunk);
            }, {});
            target.finish(true);
            if (digest.value() != file.sha256) throw std::runtime_error("digest differs");
        }, "the transport's download");
        fs::remove(destination());
        const Run theirs =
            commands({curl(file, 0), {"sync", destination().string()}, {"sha256sum", destination().string()}});
        fs::remove(destination());
        state.SetIterationTime(ours.seconds);
        totals.add(ours, theirs);
    }
    report(state, totals, file);
}

// The two sizes of the unlimited rows, without and with a rate argument.
void download_sizes(benchmark::internal::Benchmark* benchmark) {
    const auto larger = static_cast<std::int64_t>(larger_size_mib());
    benchmark->Args({larger / 4, 0})->Args({larger, 0});
}

void digest_sizes(benchmark::internal::Benchmark* benchmark) {
    const auto larger = static_cast<std::int64_t>(larger_size_mib());
    benchmark->Arg(larger / 4)->Arg(larger);
}

BENCHMARK(BM_download)
    ->Apply(download_sizes)
    ->ArgNames({"MiB", "rate"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_download)
    ->Args({rate_limited_mib, rate_limit})
    ->ArgNames({"MiB", "rate"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_download_into_digest)
    ->Apply(digest_sizes)
    ->ArgNames({"MiB"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
