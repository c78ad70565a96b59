// Runs one resumable target download the way the launcher store's staging is
// to run it (receipts kept by a TargetDownloads observer over ROOT, the file
// landing in ROOT/downloads, a rate-limited HTTPS transport) and, when told to, ends
// itself by SIGKILL from its own callbacks at one point of that download:
//
//   download_until_killed ROOT TRUST ORIGIN CA TARGET REFERENCE RATE POINT [BYTES]
//
// ORIGIN serves the repository's metadata below "files/meta/" and its targets
// below "files/"; REFERENCE is the receipt's reference as JSON text; RATE
// bounds the target transfer in bytes per second. POINT is one of
//   none             run to the end
//   prepared         once the observer has made the "prepared" receipt durable
//   reserved         once the staging file is reserved, before its first
//                    checkpoint is flushed
//   bytes            once the staging file holds at least BYTES bytes, before
//                    the download has taken in the chunk that brought them
//   hash-pass        half way through the verification after the transfer
//   renamed          after the staging file was moved into place, in place of
//                    the removal of its resume marker
//   before-complete  after publication, before the observer hears "complete"
// The two points inside the download are reached through the file-call seam:
// a crash armed from the download's own callbacks ends the process in place of
// the next call of one kind. A failed download lets the keeper release what it
// cannot resume, as staging does. It exits 0 with the destination's path on
// standard output, or 1 with the refusal's code and sentence on standard error.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/downloads/download_receipts.hpp"
#include "app/downloads/receipt_keeper.hpp"
#include "domain/error.hpp"
#include "host/file_calls.hpp"
#include "transport/https_transport.hpp"
#include "tuf/target_download.hpp"
#include "tuf/tuf_client.hpp"

namespace {

using namespace zarnu;

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

struct KillPoint {
    std::string name;
    std::uint64_t bytes = 0;
};

// The target transport with the byte-count and end-of-transfer points.
class KillingTransport : public Transport {
public:
    KillingTransport(HttpsTransport& inner, const KillPoint& point) : inner_(inner), point_(point) {}

    TransportResponse get(std::string_view path, std::uint64_t limit) override { return inner_.get(path, limit); }
    void download(std::string_view path, const std::filesystem::path& destination, std::uint64_t limit,
                  ProgressCallback progress) override {
        inner_.download(path, destination, limit, std::move(progress));
    }
    bool supports_resumption() const override { return inner_.supports_resumption(); }

    void download_into(std::string_view path, AllocatedFile& file, std::uint64_t offset, ProgressCallback progress,
                       ByteCallback on_bytes, RestartCallback on_restart) override {
        std::uint64_t in_file = offset;
        const ByteCallback counted = [&](std::string_view chunk) {
            // The transport wrote the chunk before telling anyone of it.
            in_file += chunk.size();
            if (point_.name == "bytes" && in_file >= point_.bytes) die();
            on_bytes(chunk);
        };
        const RestartCallback restarted = [&] {
            in_file = 0;
            on_restart();
        };
        inner_.download_into(path, file, offset, std::move(progress), counted, restarted);
        transferred = true;
    }

    bool transferred = false;

private:
    HttpsTransport& inner_;
    const KillPoint& point_;
};

int run(int argc, char** argv) {
    if (argc < 9) {
        std::cerr << "usage: download_until_killed ROOT TRUST ORIGIN CA TARGET REFERENCE RATE POINT [BYTES]\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::filesystem::path trust = argv[2];
    const std::string origin = argv[3];
    const std::filesystem::path ca = argv[4];
    const std::string target = argv[5];
    const nlohmann::json reference = nlohmann::json::parse(argv[6]);
    const std::uint64_t rate = std::stoull(argv[7]);
    const KillPoint point{argv[8], argc > 9 ? std::stoull(argv[9]) : 0};

    std::filesystem::create_directories(root / "download-intents");
    std::filesystem::create_directories(root / "downloads");

    HttpsTransport metadata(origin + "files/meta/", ca, 0, nullptr);
    HttpsTransport targets(origin + "files/", ca, rate, nullptr);
    KillingTransport killing(targets, point);
    TufClient client(trust, metadata, killing, TufLimits{}, [] {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    });

    // Armed at most once, from a callback of the download.
    std::optional<host::FileCrash> crash;
    TargetDownloads keeper{root, {}};
    const DownloadEventHandler observer = keeper.observer(target, reference);
    const DownloadEventHandler events = [&](std::string_view phase, const nlohmann::json& description,
                                            std::string_view staging) {
        if (phase == "complete" && point.name == "before-complete") die();
        observer(phase, description, staging);
        if (phase == "prepared" && point.name == "prepared") die();
    };
    const ProgressCallback progress = [&](std::uint64_t done, std::uint64_t total) {
        if (point.name == "hash-pass" && killing.transferred && done >= total / 2) die();
        // After the last hash pass only the publication is left: the move into
        // place, a flush, and then the first removal, that of the marker.
        if (point.name == "renamed" && killing.transferred && done >= total && !crash)
            crash.emplace(host::FileCall::unlink, 0);
        return true;
    };
    // Admission comes just before the staging file is made and reserved; the
    // next flush is the first checkpoint's.
    const auto admission = [&](const DownloadAdmission&) {
        if (point.name == "reserved") crash.emplace(host::FileCall::flush, 0);
    };

    std::filesystem::path destination;
    try {
        destination = client.download(target, root / "downloads", progress, events,
                                      {target_download_resume_scope(target, reference), admission});
    } catch (...) {
        keeper.release_unresumable();
        throw;
    }
    std::cout << destination.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Error& error) {
        std::cerr << error.code << ": " << error.what() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
