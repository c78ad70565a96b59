// The sample run's launcher: a real launcher as far as the bootstrap can
// tell. It attaches to its version (taking its leases, and for a candidate
// start acknowledging them), reports its health, confirms its start as a
// launcher that came up does, and prints what it was started with.
//
// For "--launch GAME" it starts the installed game and stays itself: a
// launcher that replaced itself before its confirmation would give up its
// startup lease and be rejected. A game that is not installed yet is
// installed first from the archive its payload carries under games/, standing
// in for the download a real launcher would make.
//
// Started with "--stage-update", an option of the sample's own, it stages the
// launcher release that the data folder's repository publishes, over the
// folder's trust cache, as a launcher's update check would; from the command
// line, Ctrl+C cancels it.
//
// Its build ID is a build setting, so that one source makes the release the
// sample package installs and the later release the sample repository
// publishes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/launching/game_direct_start.hpp"
#include "app/launching/launcher_start.hpp"
#include "app/store/launcher_runtime.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/crypto.hpp"
#include "domain/error.hpp"
#include "domain/game_manifest.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "loaded_libraries.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/interrupts.hpp"
#include "platform/processes/process_image.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "transport/https_transport.hpp"
#include "tuf/tuf_client.hpp"

#ifndef ZARNU_SAMPLE_LAUNCHER_BUILD
#error "ZARNU_SAMPLE_LAUNCHER_BUILD names the release this launcher belongs to"
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t record_bound = 524288;
constexpr std::uint64_t manifest_bound = 4194304;
constexpr std::uint64_t settings_bound = 65536;

struct Options {
    fs::path data;
    std::string game;
    bool stage_update = false;
};

Options read_options(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "--data-dir") options.data = zarnu::path_from_utf8(arguments[index + 1]);
        if (arguments[index] == "--launch") options.game = arguments[index + 1];
    }
    for (const auto& argument : arguments) options.stage_update = options.stage_update || argument == "--stage-update";
    return options;
}

// The folder this launcher version was installed into: bin/ lies in it.
fs::path own_payload() { return zarnu::current_executable_path().parent_path().parent_path(); }

// Installs GAME from games/GAME.json (its manifest) and games/GAME.tar.zst in
// this launcher's payload as the platform's launchers leave a game: the
// version folder extracted and verified beside its final place and moved in,
// the verified manifest stored under the digest of its compact form, and the
// record that names both written last, so an interrupted install leaves no
// record and is simply made again.
void install_game_from_payload(const fs::path& data, const std::string& game) {
    zarnu::validate_identifier(game);
    const fs::path payload = own_payload() / "games";
    const nlohmann::json document =
        zarnu::parse_json(zarnu::read_file(payload / (game + ".json"), manifest_bound), manifest_bound);
    const zarnu::GameManifest manifest = zarnu::GameManifest::parse(document);
    zarnu::require(manifest.game_id == game, "content_mismatch", "The carried game manifest names another game");
    zarnu::require(manifest.platform == zarnu::native_platform(), "platform_mismatch",
                   "The carried game is built for another platform");

    const fs::path game_folder = data / "games" / game;
    const fs::path versions = game_folder / "versions";
    zarnu::private_directory(data / "games");
    zarnu::private_directory(game_folder);
    zarnu::private_directory(versions);
    const fs::path version = versions / manifest.build_id;
    if (fs::exists(version)) {
        // Left by an install that ended before its record: kept only when whole.
        zarnu::verify_snapshot_tree(manifest, version, {});
    } else {
        const fs::path staging = versions / ("." + manifest.build_id + "." + zarnu::random_id() + ".partial");
        zarnu::extract_snapshot(manifest, payload / (game + ".tar.zst"), staging, {}, nullptr);
        fs::rename(staging, version);
    }

    const std::string reference = zarnu::digest(document.dump(), "sha256");
    zarnu::private_directory(data / "verified-manifests");
    zarnu::atomic_write(data / "verified-manifests" / ("application-" + reference + ".json"), document.dump());
    const nlohmann::json record = {{"schema_version", 1},
                                   {"installed", true},
                                   {"game_id", game},
                                   {"active", {{"version", manifest.build_id}, {"manifest_ref", reference}}}};
    zarnu::atomic_write(game_folder / "record.json", record.dump());
}

void say(const std::string& line) {
    std::printf("sample launcher %d: %s\n", static_cast<int>(getpid()), line.c_str());
    std::fflush(stdout);
}

// Reports each phase of staging and each quarter of the work in hand.
class StagingReport {
public:
    void phase(std::string_view name) {
        say("staging phase " + std::string(name));
        quarter_ = -1;
        total_ = 0;
    }

    bool progress(std::uint64_t done, std::uint64_t total) {
        const int quarter = total == 0 ? 0 : static_cast<int>(done * 4 / total);
        if (quarter != quarter_ || total != total_)
            say("  " + std::to_string(done) + " of " + std::to_string(total) + " bytes");
        quarter_ = quarter;
        total_ = total;
        return true;
    }

private:
    int quarter_ = -1;
    std::uint64_t total_ = 0;
};

// The repository the installer recorded for the data folder: its origin,
// serving TUF metadata below /tuf/metadata/ and targets below /tuf/targets/,
// and the CA bundle that vouches for it (the system's store when none).
void stage_update(const fs::path& data, const std::function<bool()>& interrupted) {
    const nlohmann::json settings =
        zarnu::parse_json(zarnu::read_file(data / "repository.json", settings_bound), settings_bound);
    const std::string origin = settings.at("origin").get<std::string>();
    const fs::path ca_bundle = zarnu::path_from_utf8(settings.at("ca_bundle").get<std::string>());
    zarnu::HttpsTransport metadata(origin + "/tuf/metadata/", ca_bundle, 0, nullptr);
    zarnu::HttpsTransport targets(origin + "/tuf/targets/", ca_bundle, 0, nullptr);
    // The trust folder's lock comes before the store's owner lock.
    zarnu::TufClient tuf(data / "trust", metadata, targets, zarnu::TufLimits{}, [] {
        return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    });
    zarnu::LauncherStore store(data);
    StagingReport report;
    const nlohmann::json result = store.stage(
        tuf,
        [&](std::uint64_t done, std::uint64_t total) { return !interrupted() && report.progress(done, total); },
        [&report](std::string_view phase, bool) { report.phase(phase); }, false);
    say("staged: " + result.dump());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        zarnu::initialize_client_runtime();
        zarnu::sample::leave_memory_map("launcher");
        // Both entry points are this program; the name says which one ran.
        const std::string interface = zarnu::current_executable_path().filename() == "zarnu" ? "cli" : "gui";
        const Options options = read_options(arguments);
        // A console launcher answers Ctrl+C itself, also when the bootstrap
        // passes it on through the channel it started this launcher with;
        // its health record says it listens.
        std::optional<zarnu::ConsoleInterrupt> console;
        if (interface == "cli") console.emplace(true);

        const auto runtime = zarnu::LauncherRuntime::attach(ZARNU_SAMPLE_LAUNCHER_BUILD, interface, options.data);
        const bool candidate = runtime && !runtime->attempt().is_null();
        zarnu::report_launcher_health(runtime.get());
        zarnu::confirm_launcher_start(options.data);

        std::string command_line;
        for (const auto& argument : arguments) command_line += " " + argument;
        say(std::string(ZARNU_SAMPLE_LAUNCHER_BUILD) + " (" + interface + ", " +
            (candidate ? "candidate start, health reported" : "direct start") + ") started with:" + command_line);
        if (options.stage_update) stage_update(options.data, [&] { return console && console->requested(); });
        if (!options.game.empty()) {
            if (!fs::exists(options.data / "games" / options.game / "record.json")) {
                install_game_from_payload(options.data, options.game);
                say("installed the game " + options.game + " from its payload");
            }
            zarnu::start_installed_game(options.data, options.game, false);
            say("started the game " + options.game);
        }
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "sample launcher: %s\n", failure.what());
        return 1;
    }
}
