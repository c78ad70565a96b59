// Stages a launcher update and kills itself with SIGKILL at a chosen point,
// as a power cut or a forced quit would end it, so that tests can look at
// what a staging leaves behind. Arguments:
//   DATA TRUST METADATA_ORIGIN TARGET_ORIGIN CA POINT [BYTES]
// POINT is one of
//   descriptor  during the descriptor's download (its first progress report)
//   archive     once BYTES of the archive have arrived
//   staging     when the extraction phase is announced
//   extraction  at the extraction's first progress report past zero bytes
//   activating  when the record is about to change
//   descriptor-store  once every byte of the archive has arrived, at the next
//               hard link: the descriptor's store, which follows the archive's
//               publication
//   moment      at its BYTES-th call of either callback (phases and progress
//               reports counted together), and at the latest at the
//               extraction's last progress report, before its tree is moved
//   cancel      refuses the BYTES-th progress report, and at the latest the
//               extraction's last one, as a user's cancel does
// Before a kill it writes "killed in PHASE" to standard error. Exits 0 when
// the staging finished without reaching the point, 1 with the error's code
// and sentence when it failed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/store/launcher_store.hpp"
#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "transport/https_transport.hpp"
#include "tuf/tuf_client.hpp"

namespace {

[[noreturn]] void die(const std::string& phase) {
    std::fprintf(stderr, "killed in %s\n", phase.c_str());
    std::fflush(stderr);
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: interrupted_staging DATA TRUST METADATA_ORIGIN TARGET_ORIGIN CA POINT [BYTES]\n");
        return 2;
    }
    const std::string point = argv[6];
    const std::uint64_t bytes = argc > 7 ? std::stoull(argv[7]) : 0;
    try {
        zarnu::HttpsTransport metadata(argv[3], argv[5], 0, nullptr);
        zarnu::HttpsTransport targets(argv[4], argv[5], 0, nullptr);
        zarnu::TufClient tuf(argv[2], metadata, targets, zarnu::TufLimits{}, [] {
            return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        });
        zarnu::LauncherStore store(argv[1]);

        std::string phase;
        std::uint64_t calls = 0;
        std::unique_ptr<zarnu::host::FileCrash> at_store;
        const auto events = [&](std::string_view told, bool) {
            phase = told;
            if (phase == point) die(phase);
            if (point == "moment" && ++calls >= bytes) die(phase);
        };
        const auto progress = [&](std::uint64_t done, std::uint64_t total) {
            if (point == "descriptor" && phase == "verifying") die(phase);
            if (point == "archive" && phase == "downloading" && done >= bytes) die(phase);
            if (point == "extraction" && phase == "staging" && done > 0) die(phase);
            if (point == "descriptor-store" && phase == "downloading" && total > 0 && done >= total && !at_store) {
                std::fprintf(stderr, "killed in %s\n", "descriptor-store");
                std::fflush(stderr);
                at_store = std::make_unique<zarnu::host::FileCrash>(zarnu::host::FileCall::link, 0);
            }
            const bool last_extracted = phase == "staging" && done >= total;
            if (point == "moment" && (++calls >= bytes || last_extracted)) die(phase);
            if (point == "cancel" && (++calls >= bytes || last_extracted)) {
                std::fprintf(stderr, "cancelled in %s\n", phase.c_str());
                return false;
            }
            return true;
        };
        store.stage(tuf, progress, events, false);
        std::puts("staged");
        return 0;
    } catch (const zarnu::Error& error) {
        std::fprintf(stderr, "%s: %s\n", error.code.c_str(), error.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return 1;
}
