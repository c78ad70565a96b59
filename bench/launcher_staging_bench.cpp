// A launcher update staged end to end from a signed repository on the loopback
// HTTPS server: metadata refresh, the descriptor's and the archive's
// resumable downloads with their checkpoints and receipts, verification,
// extraction into a staging folder and the rename into versions/. Beside it,
// in the same run, standard tools doing the same work:
//   curl --cacert CA (descriptor and archive, same server), sha256sum of the
//   archive, zstd -d | tar -x, and sha256sum -c over every extracted file.
//
// Sizes (the argument, in MiB): 64 and 256, in files of 8 KiB to 200 KiB
// (about 630 and 2,500 files), half random and half repeated text. The two
// differ only in size, so the peaks show whether memory grows with the archive.
//
// Memory: staging runs in a forked child that first hands freed heap back and
// resets its peak resident size, so wait4's figure is the peak during the
// staging ("zarnu_peak_rss_MiB"); "zarnu_start_rss_MiB" is where it started.
// The command line's peak is the largest of its processes, through wait4.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/store/launcher_store.hpp"
#include "archive_builder.hpp"
#include "bench_process.hpp"
#include "domain/crypto.hpp"
#include "https_test_server.hpp"
#include "launcher_fixture.hpp"
#include "noise.hpp"
#include "test_support.hpp"
#include "transport/https_transport.hpp"
#include "tuf/tuf_client.hpp"
#include "tuf_repository.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarnu;
using namespace zarnu::bench;
using namespace zarnu::testing;

constexpr std::uint64_t mebibyte = 1024 * 1024;

std::string file_content(std::uint64_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const std::uint64_t random_part = size / 2;
    fill_noise(bytes, random_part, state);
    static const std::string text = "launcher views, translations and helper scripts for the next release\n";
    for (std::uint64_t i = random_part; i < size; ++i) bytes[i] = text[(i + seed) % text.size()];
    return bytes;
}

// 8 KiB to 200 KiB, evenly spread (mean near 104 KiB): a launcher holds at
// most 4096 files, so 256 MiB make about 2,500 of them.
std::uint64_t file_size(std::uint64_t index) {
    constexpr std::uint64_t steps = 1000;
    const std::uint64_t k = index * 617 % steps;
    return 8192 + 196608 * k / steps;
}

// One published release of `mib` MiB and everything to stage it, made once.
struct Setting {
    TempDir folder;
    HttpsTestServer server;
    fs::path served = folder / "served";
    fs::path trust = folder / "trust";
    fs::path data = folder / "Data";
    fs::path tools = folder / "tools";
    fs::path checklist = folder / "files.sha256";
    std::string root_text;
    std::string archive_target;
    std::uint64_t archive_bytes = 0;
    std::uint64_t expanded_bytes = 0;
    std::size_t files = 0;
    std::unique_ptr<TufRepository> repository;

    explicit Setting(std::uint64_t mib) {
        fs::create_directories(served);
        const std::string build = "bench-" + std::to_string(mib);
        archive_target = "launcher/" + build + ".tar.zst";
        const fs::path archive = server.file_path(archive_target);
        fs::create_directories(archive.parent_path());

        // The archive is written while the files are made, never held whole.
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        std::ofstream sums(checklist, std::ios::trunc);
        SnapshotArchiveWriter writer([&](std::string_view piece) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        });
        std::vector<DescribedFile> listed;
        auto add_file = [&](const std::string& path, const std::string& content, bool executable) {
            const std::string sha = digest(content, "sha256");
            writer.add({path, content, executable ? 0755u : 0644u});
            sums << sha << "  " << path << "\n";
            listed.push_back({path, content.size(), sha, executable});
            expanded_bytes += content.size();
        };
        add_file("bin/zarnu", "#!/bin/sh\necho cli\n", true);
        add_file("bin/zarnu-gui", "#!/bin/sh\necho gui\n", true);
        for (std::uint64_t i = 1; expanded_bytes < mib * mebibyte; ++i) {
            const std::string path = "share/view" + std::to_string(i % 40) + "/part" + std::to_string(i) + ".dat";
            add_file(path, file_content(std::min(file_size(i), mib * mebibyte - expanded_bytes), i), false);
        }
        writer.finish();
        out.close();
        sums.close();
        if (!out || !sums) throw std::runtime_error("cannot write the benchmark release");
        files = listed.size();
        archive_bytes = fs::file_size(archive);
        const std::string descriptor =
            launcher_descriptor(build, listed, archive_bytes, digest_file(archive, "sha256")).dump();
        server.put_file(launcher_manifest_target(), descriptor);

        repository = std::make_unique<TufRepository>(served, "bench", false);
        repository->add_target("targets", launcher_manifest_target(), descriptor);
        repository->targets.at("targets")["targets"][archive_target] = {
            {"length", archive_bytes}, {"hashes", {{"sha256", digest_file(archive, "sha256")}}}};
        root_text = repository->publish_root();
        repository->publish();
        for (const auto& item : fs::directory_iterator(served))
            server.put_file("tuf/metadata/" + item.path().filename().string(), read_text(item.path()));
    }

    // A fresh data folder with an empty store and a trust folder that holds
    // only the first root, so every staging refreshes and downloads it all.
    void reset() {
        fs::remove_all(data);
        fs::remove_all(trust);
        fs::remove_all(tools);
        TufClient::initialize(trust, root_text);
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all);
        fs::create_directories(tools / "tree");
    }

    void stage() const {
        HttpsTransport metadata(server.origin() + "files/tuf/metadata/", server.ca_bundle(), 0, nullptr);
        HttpsTransport targets(server.origin() + "files/", server.ca_bundle(), 0, nullptr);
        TufClient client(trust, metadata, targets, TufLimits{}, [] {
            return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        });
        LauncherStore store(data);
        if (store.stage(client, {}, {}, false).at("staged") != true) throw std::runtime_error("nothing was staged");
    }

    std::string tools_line() const {
        const std::string ca = "'" + server.ca_bundle().string() + "'";
        const std::string url = server.origin() + "files/";
        const std::string packed = "'" + (tools / "archive.tar.zst").string() + "'";
        return "curl --silent --show-error --cacert " + ca + " -o '" + (tools / "descriptor.json").string() + "' '" +
               url + launcher_manifest_target() + "' && curl --silent --show-error --cacert " + ca + " -o " +
               packed + " '" + url + archive_target + "' && sha256sum " + packed + " && zstd -d -q -c " + packed +
               " | tar -x -C '" + (tools / "tree").string() + "' && cd '" + (tools / "tree").string() +
               "' && sha256sum -c --quiet '" + checklist.string() + "'";
    }
};

Setting& setting(std::uint64_t mib) {
    static std::map<std::uint64_t, std::unique_ptr<Setting>> made;
    auto& slot = made[mib];
    if (!slot) slot = std::make_unique<Setting>(mib);
    return *slot;
}

void BM_stage_launcher(benchmark::State& state) {
    Setting& s = setting(static_cast<std::uint64_t>(state.range(0)));
    const fs::path start_file = s.folder / "start-rss";
    Sides totals;
    double start_kib = 0;
    for (auto _ : state) {
        s.reset();
        const Run ours = in_child([&] {
            ::malloc_trim(0);
            reset_peak_rss();
            std::ofstream(start_file) << status_kib("VmRSS");
            s.stage();
        }, "the staging");
        const Run theirs = shell(s.tools_line());
        totals.add(ours, theirs);
        start_kib = std::max(start_kib, std::stod(read_text(start_file)));
        state.SetIterationTime(ours.seconds);
    }
    totals.report(state, static_cast<double>(s.expanded_bytes) / mebibyte, "curl_zstd_tar_sha256sum");
    state.counters["zarnu_start_rss_MiB"] = start_kib / 1024.0;
    state.counters["files"] = static_cast<double>(s.files);
    state.counters["archive_MiB"] = static_cast<double>(s.archive_bytes) / mebibyte;
    state.counters["expanded_MiB"] = static_cast<double>(s.expanded_bytes) / mebibyte;
}

BENCHMARK(BM_stage_launcher)->Arg(64)->Arg(256)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
