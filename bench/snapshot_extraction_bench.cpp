// Extraction and verification of a snapshot of a few hundred MiB, next to
// `zstd -d | tar -x`, `sha256sum -c` over the same archive and files and a
// final `sync`, in the same run. Extraction flushes every file and folder to
// the device before it returns, so the pipeline ends by flushing too.
//
// Shapes (the argument of each benchmark):
//   0  large files: about 257 MiB in about 121 files of 1 to 3.25 MiB
//   1  small files: about 256 MiB in about 12,300 files of 512 B to 64 KiB
//   2  small files: the same sizes, 64 MiB (about 3,100 files)
// Shapes 1 and 2 differ only in size, so their memory figures show whether
// memory grows with the archive.
//
// Memory: before each extraction, freed heap is handed back to the system
// and the process's peak resident size is reset (Linux: "5" written to
// /proc/self/clear_refs), so "peak_rss_MiB" is the largest resident size
// during that extraction and "rss_growth_MiB" what the extraction added to
// the process. For the command pipeline, "peak_rss_MiB" is the largest
// resident size of any of its processes (wait4's usage includes the shell's
// waited-for children).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_builder.hpp"
#include "bench_process.hpp"
#include "domain/crypto.hpp"
#include "noise.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "work_folder.hpp"

namespace {

namespace fs = std::filesystem;
using zarnu::testing::SnapshotArchiveWriter;
using zarnu::testing::SnapshotFile;

constexpr std::uint64_t mebibyte = 1024 * 1024;

using zarnu::bench::reset_peak_rss;
using zarnu::bench::status_kib;
using zarnu::bench::WorkFolder;

WorkFolder& work() {
    static WorkFolder folder;
    return folder;
}

// Half random bytes, half repeated text: compresses to a little over half,
// like a mix of packed assets and plain data.
std::string file_content(std::uint64_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const std::uint64_t random_part = size / 2;
    zarnu::bench::fill_noise(bytes, random_part, state);
    static const std::string text = "level geometry, dialogue lines and shader constants for the next scene\n";
    for (std::uint64_t i = random_part; i < size; ++i) bytes[i] = text[(i + seed) % text.size()];
    return bytes;
}

struct Shape {
    const char* name;
    std::uint64_t target_bytes;
    std::uint64_t (*file_size)(std::uint64_t index);
};

// 1 MiB to 3.25 MiB in steps of 256 KiB.
std::uint64_t large_file_size(std::uint64_t index) { return mebibyte + (index % 10) * 256 * 1024; }

// 512 B to just under 64 KiB, most of them small: the square of an even
// spread puts the mean near 21 KiB, so 256 MiB make about 12,300 files.
std::uint64_t small_file_size(std::uint64_t index) {
    constexpr std::uint64_t steps = 1000;
    const std::uint64_t k = index * 617 % steps;
    return 512 + 63900 * k * k / (steps * steps);
}

const Shape shapes[] = {
    {"large", 257 * mebibyte, large_file_size},
    {"small", 256 * mebibyte, small_file_size},
    {"small64", 64 * mebibyte, small_file_size},
};

struct Snapshot {
    fs::path archive;
    fs::path checklist;  // "sha256  path" lines for sha256sum -c
    zarnu::SnapshotManifest manifest;
    std::uint64_t archive_bytes = 0;
};

// Writes the archive while the files are generated, so the benchmark process
// never holds more than one file in memory.
Snapshot make_snapshot(const Shape& shape) {
    Snapshot snapshot;
    const std::uint64_t target_bytes = shape.target_bytes;
    const std::string name = std::string("snapshot-") + shape.name;
    snapshot.archive = work().path() / (name + ".tar.zst");
    snapshot.checklist = work().path() / (name + ".sha256");

    std::ofstream out(snapshot.archive, std::ios::binary | std::ios::trunc);
    std::ofstream checklist(snapshot.checklist, std::ios::trunc);
    SnapshotArchiveWriter writer([&](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    std::vector<SnapshotFile> listed;
    std::map<std::string, zarnu::PackageFile> files;
    std::uint64_t total = 0;
    auto add = [&](const std::string& path, std::string content, bool executable) {
        const std::string sha = zarnu::digest(content, "sha256");
        writer.add({path, content, executable ? 0755u : 0644u});
        checklist << sha << "  " << path << "\n";
        files[path] = zarnu::PackageFile{content.size(), sha, executable};
        total += content.size();
    };
    add("bin/game", file_content(256 * 1024, 0), true);
    for (std::uint64_t i = 1; total < target_bytes; ++i) {
        const std::string path = "content/pack" + std::to_string(i % 40) + "/asset" + std::to_string(i) + ".dat";
        add(path, file_content(std::min(shape.file_size(i), target_bytes - total), i), false);
    }
    writer.finish();
    out.close();
    checklist.close();
    if (!out || !checklist) throw std::runtime_error("cannot write the benchmark snapshot");

    snapshot.archive_bytes = fs::file_size(snapshot.archive);
    zarnu::SnapshotManifest& manifest = snapshot.manifest;
    manifest.build_id = "bench-1";
    manifest.platform = "macos-aarch64";
    manifest.executable = "bin/game";
    manifest.archive_target = name + ".tar.zst";
    manifest.archive_length = snapshot.archive_bytes;
    manifest.archive_sha256 = zarnu::digest_file(snapshot.archive, "sha256");
    manifest.expanded_length = total;
    manifest.files = std::move(files);
    return snapshot;
}

const Snapshot& snapshot_of(std::int64_t shape) {
    static std::map<std::int64_t, std::unique_ptr<Snapshot>> made;
    auto& slot = made[shape];
    if (!slot) slot = std::make_unique<Snapshot>(make_snapshot(shapes[shape]));
    return *slot;
}

void remove_tree(benchmark::State& state, const fs::path& path) {
    state.PauseTiming();
    fs::remove_all(path);
    state.ResumeTiming();
}

void counters(benchmark::State& state, const Snapshot& snapshot, double peak_kib) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.manifest.expanded_length));
    state.counters["files"] = static_cast<double>(snapshot.manifest.files.size());
    state.counters["archive_MiB"] = static_cast<double>(snapshot.archive_bytes) / mebibyte;
    state.counters["expanded_MiB"] = static_cast<double>(snapshot.manifest.expanded_length) / mebibyte;
    state.counters["peak_rss_MiB"] = peak_kib / 1024.0;
}

void BM_extract_snapshot(benchmark::State& state) {
    const Snapshot& snapshot = snapshot_of(state.range(0));
    const fs::path destination = work().path() / "extracted";
    fs::remove_all(destination);
    std::uint64_t peak = 0;
    std::uint64_t growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Freed heap handed back first, so that what the extraction allocates
        // shows as growth instead of reusing pages the snapshot's creation left.
        ::malloc_trim(0);
        const std::uint64_t before = status_kib("VmRSS");
        reset_peak_rss();
        state.ResumeTiming();

        zarnu::extract_snapshot(snapshot.manifest, snapshot.archive, destination, {}, nullptr);

        state.PauseTiming();
        const std::uint64_t high = status_kib("VmHWM");
        peak = std::max(peak, high);
        growth = std::max(growth, high > before ? high - before : 0);
        state.ResumeTiming();
        remove_tree(state, destination);
    }
    counters(state, snapshot, static_cast<double>(peak));
    state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}

// Runs a shell command line; answers its exit status and the largest
// resident size in KiB of the shell and the children it waited for.
int run_shell(const std::string& command, std::uint64_t& max_rss_kib) {
    const zarnu::bench::Finished finished = zarnu::bench::spawn_and_wait({"/bin/sh", "-c", command}, false, false);
    max_rss_kib = finished.peak_rss_kib;
    return finished.status;
}

std::string quoted(const fs::path& path) {
    std::string text(1, '\'');
    text += path.string();
    text += '\'';
    return text;
}

void BM_zstd_tar_sha256sum_sync(benchmark::State& state) {
    const Snapshot& snapshot = snapshot_of(state.range(0));
    const fs::path destination = work().path() / "unpacked";
    fs::remove_all(destination);
    const std::string command = "mkdir " + quoted(destination) + " && zstd -d -q -c " + quoted(snapshot.archive) +
                                " | tar -x -C " + quoted(destination) + " && cd " + quoted(destination) +
                                " && sha256sum --quiet -c " + quoted(snapshot.checklist) + " && sync";
    std::uint64_t peak = 0;
    for (auto _ : state) {
        std::uint64_t rss = 0;
        if (run_shell(command, rss) != 0) {
            state.SkipWithError("the zstd | tar | sha256sum | sync pipeline failed");
            break;
        }
        peak = std::max(peak, rss);
        remove_tree(state, destination);
    }
    counters(state, snapshot, static_cast<double>(peak));
}

// Registered shape by shape, so that the two sides of one shape run one
// after the other and meet the machine in about the same state.
#define ZARNU_SHAPE(shape)                                                                                   \
    BENCHMARK(BM_extract_snapshot)->Arg(shape)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK(BM_zstd_tar_sha256sum_sync)->Arg(shape)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()

ZARNU_SHAPE(0);
ZARNU_SHAPE(1);
ZARNU_SHAPE(2);

}  // namespace
