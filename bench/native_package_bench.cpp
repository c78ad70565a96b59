// The full read of an initial package whose two archives hold a few hundred
// MiB of incompressible payload, beside `sha256sum` over the same files in
// the same run. Both sides hash every byte of the folder once; the read also
// checks the descriptor, the TUF root's signature and the release descriptors.
//
// Each side runs in a child process of its own (the package is also made in
// one), so "peak_rss_MiB" (wait4's largest resident size of the child) shows
// what the read itself holds. Two sizes show that memory stays flat as the
// archives grow: they are streamed, never loaded. "ratio_to_sha256sum" is
// sha256sum's time over the read's: above 1 the read was faster.
// ZARNU_BENCH_PACKAGE_MIB sets the larger payload (256 by default); the
// smaller one is a quarter of it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/installer/native_package.hpp"
#include "bench_process.hpp"
#include "domain/crypto.hpp"
#include "mib_setting.hpp"
#include "noise.hpp"
#include "package_builder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarnu::bench;

constexpr std::uint64_t mebibyte = 1024 * 1024;

std::uint64_t larger_size_mib() {
    return zarnu::testing::mib_setting("ZARNU_BENCH_PACKAGE_MIB", 256);
}

// Pseudo-random bytes, so that the archives stay as large as their payload.
std::string noise(std::uint64_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    fill_noise(bytes, size, state);
    return bytes;
}

struct Package {
    fs::path folder;
    std::string seal;
    std::uint64_t bytes = 0;  // every file of the folder
};

zarnu::testing::TempDir& scratch() {
    static zarnu::testing::TempDir folder;
    return folder;
}

// A quarter of the payload goes to the bootstrap, the rest to the launcher.
const Package& package_of(std::uint64_t mib) {
    static std::map<std::uint64_t, Package> made;
    Package& package = made[mib];
    if (!package.folder.empty()) return package;
    package.folder = scratch() / ("package-" + std::to_string(mib));
    in_child(
        [&] {
            zarnu::testing::PackageContents contents;
            contents.bootstrap.push_back({"lib/payload.bin", noise(mib * mebibyte / 4, mib), false});
            contents.launcher.push_back({"share/payload.bin", noise(mib * mebibyte - mib * mebibyte / 4, mib + 1), false});
            zarnu::testing::build_native_package(package.folder, contents);
        },
        "making the package");
    package.seal = zarnu::digest_file(package.folder / "initial-package.json", "sha256");
    for (const auto& entry : fs::directory_iterator(package.folder)) package.bytes += entry.file_size();
    return package;
}

std::vector<std::string> sha256sum(const Package& package) {
    std::vector<std::string> line{"sha256sum"};
    for (const auto& entry : fs::directory_iterator(package.folder)) line.push_back(entry.path().string());
    return line;
}

void BM_read_native_package(benchmark::State& state) {
    const Package& package = package_of(static_cast<std::uint64_t>(state.range(0)));
    Sides sides;
    for (auto _ : state) {
        const Run read = in_child([&] { zarnu::read_native_package(package.folder, package.seal, {}); },
                                  "read_native_package");
        const Run tool = command(sha256sum(package));
        state.SetIterationTime(read.seconds);
        sides.add(read, tool);
    }
    sides.report(state, static_cast<double>(package.bytes) / mebibyte, "sha256sum");
    state.counters["ratio_to_sha256sum"] = sides.theirs.seconds / sides.ours.seconds;
}

BENCHMARK(BM_read_native_package)
    ->Apply([](benchmark::internal::Benchmark* b) {
        const auto larger = static_cast<std::int64_t>(larger_size_mib());
        b->Arg(larger / 4)->Arg(larger);
    })
    ->ArgNames({"MiB"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
