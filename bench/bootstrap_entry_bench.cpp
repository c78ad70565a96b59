// A direct start: the installed bootstrap started with "--cli" up to the exit
// of the launcher version it became, a program that ends at once; next to
// starting that same program directly with the same command line, in the same
// run. The difference is what the launch logic costs a click: the bootstrap's
// own start, its lifetime lock, reading the store's record and the version's
// descriptor, and the replacement of its image.

#include <benchmark/benchmark.h>


#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/store/launcher_store.hpp"
#include "bench_process.hpp"
#include "bootstrap_run.hpp"
#include "domain/crypto.hpp"
#include "launcher_fixture.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_directories.hpp"
#include "test_support.hpp"
#include "work_folder.hpp"

namespace {

namespace fs = std::filesystem;

// A data folder whose active launcher version is the sample game program,
// which prints one line and ends, with the bootstrap installed beside it.
struct Installation {
    zarnu::bench::WorkFolder folder;
    fs::path data = folder.path() / "data";
    fs::path bootstrap;
    fs::path launcher;

    Installation() {
        zarnu::initialize_client_runtime();
        zarnu::private_directory(data);
        const std::string program = zarnu::testing::read_text(zarnu::testing::helper_program("zarnu-sample-game"));
        zarnu::testing::LauncherPayload payload = zarnu::testing::launcher_payload("bench");
        payload["bin/zarnu"] = {program, true};
        const std::string archive = zarnu::testing::launcher_archive(payload);
        zarnu::atomic_write(data / "launcher.tar.zst", archive);
        zarnu::LauncherStore store(data);
        const auto reference = store.seed_initial(
            zarnu::testing::launcher_descriptor("bench-1", payload, archive).dump(), data / "launcher.tar.zst", {});
        fs::remove(data / "launcher.tar.zst");
        {
            const auto owner = store.owner();
            auto record = store.load();
            record.active = reference;
            record.candidate = nullptr;
            store.save(record);
        }
        bootstrap = zarnu::testing::install_bootstrap(data);
        launcher = store.payload(reference) / "bin" / "zarnu";
    }
};

Installation& installation() {
    static Installation installed;
    return installed;
}

// Runs the program with its output discarded and answers its exit status.
int run(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> line{program.string()};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return zarnu::bench::spawn_and_wait(std::move(line), true, true).status;
}

void BM_DirectStartThroughTheBootstrap(benchmark::State& state) {
    const auto& installed = installation();
    const std::vector<std::string> arguments{"--data-dir", installed.data.string(), "--cli"};
    for (auto _ : state) {
        if (run(installed.bootstrap, arguments) != 0) state.SkipWithError("the bootstrap failed");
    }
}
BENCHMARK(BM_DirectStartThroughTheBootstrap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TheSameLauncherStartedDirectly(benchmark::State& state) {
    const auto& installed = installation();
    const std::vector<std::string> arguments{"--data-dir", installed.data.string()};
    for (auto _ : state) {
        if (run(installed.launcher, arguments) != 0) state.SkipWithError("the launcher failed");
    }
}
BENCHMARK(BM_TheSameLauncherStartedDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
