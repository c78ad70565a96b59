// The publisher's side of the sample run: what a Zarnu service makes and
// serves, made with the test infrastructure (the independent TUF signer, the
// loopback HTTPS server).
//
//   zarnu-sample-publisher game OUTPUT GAME-ID NAME BUILD PAYLOAD
//       Writes OUTPUT/GAME-ID.tar.zst, a snapshot archive holding the files
//       of the folder PAYLOAD, whose bin/GAME-ID is the game's executable (its
//       private libraries beside it, as a laid-out program has them), and
//       OUTPUT/GAME-ID.json, the game manifest that authenticates it.
//   zarnu-sample-publisher keys FOLDER
//       Makes the repository's signing keys (FOLDER/keys.json) and its
//       service certificates (FOLDER/certificates/) when missing, and writes
//       the repository's first TUF root to FOLDER/root.json: what an
//       installer package carries.
//   zarnu-sample-publisher serve FOLDER PORT PAYLOAD BUILD
//       Publishes the launcher release BUILD of the payload folder PAYLOAD
//       in a repository signed by FOLDER's keys, serves it on
//       https://127.0.0.1:PORT with FOLDER's certificates (TUF metadata below
//       /tuf/metadata/, targets below /tuf/targets/), prints "serving ORIGIN"
//       and serves until SIGTERM, SIGINT or SIGHUP.
//
// The keys and certificates are private to the folder's owner; they sign a
// sample, not a release.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/data_folder/launcher_manifest.hpp"
#include "archive_builder.hpp"
#include "domain/crypto.hpp"
#include "https_test_server.hpp"
#include "package_builder.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"
#include "test_support.hpp"
#include "tuf_repository.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarnu::testing;

constexpr const char* usage =
    "usage: zarnu-sample-publisher game OUTPUT GAME-ID NAME BUILD PAYLOAD\n"
    "       zarnu-sample-publisher keys FOLDER\n"
    "       zarnu-sample-publisher serve FOLDER PORT PAYLOAD BUILD\n";

// Every role signed by one key of its own, kept in the folder's key store.
constexpr const char* key_prefix = "sample";

void write_game(const fs::path& output, const std::string& game, const std::string& name, const std::string& build,
                const fs::path& payload) {
    const std::string executable = "bin/" + game;
    const std::vector<SnapshotFile> files = payload_from_folder(payload);
    if (std::none_of(files.begin(), files.end(),
                     [&](const SnapshotFile& file) { return file.path == executable && file.executable; }))
        throw std::runtime_error(payload.string() + " holds no executable " + executable);
    const std::string archive = snapshot_archive(tar_entries(files));
    const std::string archive_name = game + ".tar.zst";
    nlohmann::json manifest = snapshot_document(files, archive.size(), zarnu::digest(archive, "sha256"),
                                                {build, zarnu::native_platform(), executable, archive_name});
    manifest["minimum_launcher"] = 1;
    manifest["game_id"] = game;
    manifest["display_name"] = name;
    fs::create_directories(output);
    write_bytes(output / archive_name, archive);
    write_bytes(output / (game + ".json"), manifest.dump());
}

fs::path key_store(const fs::path& folder) { return folder / "keys.json"; }
fs::path certificates(const fs::path& folder) { return folder / "certificates"; }

void make_keys(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    TufSigner::shared().keep_keys_in(key_store(folder));
    TempDir published;
    TufRepository repository(published.path(), key_prefix, false);
    write_bytes(folder / "root.json", repository.publish_root());
    if (!fs::exists(certificates(folder) / "ca.pem")) HttpsTestServer::make_certificates(certificates(folder));
}

// Blocks the ending signals before the server starts, so that one arriving
// early waits for sigwait instead of ending the program with the server
// still running.
sigset_t ending_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void serve(const fs::path& folder, const std::string& port, const fs::path& payload, const std::string& build) {
    const sigset_t signals = ending_signals();
    TufSigner::shared().keep_keys_in(key_store(folder));
    TempDir published;
    const fs::path metadata = published / "metadata";
    const fs::path targets = published / "targets";
    fs::create_directories(targets);

    const std::string archive_target = "launcher-" + build + ".tar.zst";
    const nlohmann::json release =
        launcher_release(targets / archive_target, archive_target, payload_from_folder(payload), build);
    const std::string descriptor_target = zarnu::launcher_manifest_target();
    write_bytes(targets / descriptor_target, release.dump());

    TufRepository repository(metadata, key_prefix, false);
    repository.add_target("targets", descriptor_target, read_text(targets / descriptor_target));
    repository.add_target("targets", archive_target, read_text(targets / archive_target));
    repository.publish_root();
    repository.publish();

    HttpsTestServer server(HttpsTestServer::Published{certificates(folder), static_cast<std::uint16_t>(std::stoi(port))});
    for (const auto& [from, below] : {std::pair{metadata, "tuf/metadata/"}, std::pair{targets, "tuf/targets/"}})
        for (const auto& entry : fs::directory_iterator(from))
            server.put_file(below + entry.path().filename().string(), read_text(entry.path()));
    std::string origin = server.origin();
    origin.pop_back();
    std::printf("serving %s: launcher release %s\n", origin.c_str(), build.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        zarnu::initialize_client_runtime();
        if (arguments.size() == 6 && arguments[0] == "game") {
            write_game(zarnu::path_from_utf8(arguments[1]), arguments[2], arguments[3], arguments[4],
                       zarnu::path_from_utf8(arguments[5]));
        } else if (arguments.size() == 2 && arguments[0] == "keys") {
            make_keys(zarnu::path_from_utf8(arguments[1]));
        } else if (arguments.size() == 5 && arguments[0] == "serve") {
            serve(zarnu::path_from_utf8(arguments[1]), arguments[2], zarnu::path_from_utf8(arguments[3]),
                  arguments[4]);
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zarnu-sample-publisher: %s\n", failure.what());
        return 1;
    }
}
