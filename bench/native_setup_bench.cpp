// Installing a launcher of a few hundred MiB in many files from an initial
// package, beside what a shell does for the same bytes: `sha256sum` of the
// package's files, `zstd -dc | tar -x` of both archives, `sha256sum` of every
// extracted file and a final `sync` (the install flushes what it writes).
// Then uninstalling that installation beside `rm -rf` of an identical one.
// Both in the same run.
//
// Each side runs in a child process of its own, so "peak_rss_MiB" (wait4's
// largest resident size of the child and what it waited for) shows what the
// side itself holds. "ratio_to_tools" is the tools' time over ours: above 1
// ours was faster. ZARNU_BENCH_INSTALL_MIB sets the launcher's payload (256
// by default), spread over files of 16 KiB to about 256 KiB.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/data_folder/native_install.hpp"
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

std::uint64_t payload_mib() {
    return zarnu::testing::mib_setting("ZARNU_BENCH_INSTALL_MIB", 256);
}

// 16 KiB to just under 256 KiB, spread evenly: about 2,000 files per 256 MiB.
std::uint64_t file_size(std::uint64_t index) { return 16 * 1024 + (index * 7919 % 240) * 1024; }

struct Package {
    fs::path folder;
    std::string seal;
    std::vector<std::string> archives;  // paths of the two archives
    std::uint64_t payload_bytes = 0;    // of the launcher's files
    std::uint64_t files = 0;            // of the launcher
};

zarnu::testing::TempDir& scratch() {
    static zarnu::testing::TempDir folder;
    return folder;
}

// Made once, in a child, so that its memory does not count against either side.
const Package& package() {
    static Package made;
    if (!made.folder.empty()) return made;
    made.folder = scratch() / "package";
    const std::uint64_t target = payload_mib() * mebibyte;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; total < target; ++i, ++made.files) total += std::min(file_size(i), target - total);
    made.payload_bytes = total;
    in_child(
        [&] {
            zarnu::testing::PackageContents contents;
            std::uint64_t state = 0x9E3779B97F4A7C15ull;
            std::uint64_t written = 0;
            for (std::uint64_t i = 0; written < target; ++i) {
                const std::uint64_t size = std::min(file_size(i), target - written);
                std::string bytes(size, '\0');
                fill_noise(bytes, size, state);
                contents.launcher.push_back(
                    {"share/pack" + std::to_string(i % 32) + "/asset" + std::to_string(i) + ".dat", bytes, false});
                written += size;
            }
            const zarnu::testing::BuiltPackage built = zarnu::testing::build_native_package(made.folder, contents);
            zarnu::testing::write_text(made.folder.parent_path() / "archives",
                                       built.bootstrap_archive + "\n" + built.launcher_archive + "\n");
        },
        "making the package");
    made.seal = zarnu::digest_file(made.folder / "initial-package.json", "sha256");
    const std::string names = zarnu::testing::read_text(made.folder.parent_path() / "archives");
    const std::size_t line = names.find('\n');
    made.archives = {(made.folder / names.substr(0, line)).string(),
                     (made.folder / names.substr(line + 1, names.size() - line - 2)).string()};
    return made;
}

std::string shell_quoted(const fs::path& path) {
    std::string text(1, '\'');
    text += path.string();
    text += '\'';
    return text;
}

fs::path data_root(const std::string& name) { return scratch() / name; }

void install(const fs::path& root) {
    const Package& source = package();
    const zarnu::NativeSetupCallbacks none;
    zarnu::NativeInstaller::install({source.folder, root, false, false}, source.seal, none);
}

// The tools' install: the package verified, both archives unpacked, every
// file hashed, and everything flushed.
std::string tools_install(const fs::path& root) {
    const Package& source = package();
    std::string line = "sha256sum " + shell_quoted(source.folder) + "/* > /dev/null";
    for (std::size_t i = 0; i < source.archives.size(); ++i) {
        const fs::path part = root / std::to_string(i);
        line += " && mkdir -p " + shell_quoted(part) + " && zstd -dc -q " + shell_quoted(source.archives[i]) + " | tar -x -C " +
                shell_quoted(part);
    }
    return line + " && cd " + shell_quoted(root) + " && find . -type f -exec sha256sum {} + > /dev/null && sync";
}

void BM_install_beside_tools(benchmark::State& state) {
    const Package& source = package();
    const fs::path ours = data_root("installed");
    const fs::path theirs = data_root("unpacked");
    Sides sides;
    for (auto _ : state) {
        fs::remove_all(ours);
        fs::remove_all(theirs);
        const Run installed = in_child([&] { install(ours); }, "install");
        const Run unpacked = shell(tools_install(theirs));
        state.SetIterationTime(installed.seconds);
        sides.add(installed, unpacked);
    }
    fs::remove_all(ours);
    fs::remove_all(theirs);
    sides.report(state, static_cast<double>(source.payload_bytes) / mebibyte, "tools");
    state.counters["files"] = static_cast<double>(source.files);
    state.counters["ratio_to_tools"] = sides.theirs.seconds / sides.ours.seconds;
}

void BM_uninstall_beside_rm(benchmark::State& state) {
    const Package& source = package();
    const fs::path ours = data_root("to-uninstall");
    const fs::path theirs = data_root("to-remove");
    Sides sides;
    for (auto _ : state) {
        fs::remove_all(ours);
        fs::remove_all(theirs);
        in_child([&] { install(ours); }, "install");
        in_child([&] { install(theirs); }, "install");
        const Run uninstalled = in_child(
            [&] {
                const zarnu::NativeSetupCallbacks none;
                if (!zarnu::NativeInstaller::uninstall({ours, false, {}}, none).data_removed) {
                    throw std::runtime_error("the data folder stayed");
                }
            },
            "uninstall");
        const Run removed = shell("rm -rf " + shell_quoted(theirs));
        if (fs::exists(theirs)) throw std::runtime_error("rm left the folder");
        state.SetIterationTime(uninstalled.seconds);
        sides.add(uninstalled, removed);
    }
    sides.report(state, static_cast<double>(source.payload_bytes) / mebibyte, "rm");
    state.counters["files"] = static_cast<double>(source.files);
    state.counters["ratio_to_rm"] = sides.theirs.seconds / sides.ours.seconds;
}

BENCHMARK(BM_install_beside_tools)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_uninstall_beside_rm)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
