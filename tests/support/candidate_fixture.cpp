/*
 * Builds launcher releases around a test program, puts them into stores and exchanges signals with
 * running candidates. A release is packed once, kept in a cache and then handed to seed_candidate,
 * which sets up the store, or to place_candidate, which adds to a seeded one and takes over the
 * candidate slot. CandidateFolder signals by the presence of files, whatever they hold.
 */
#include "candidate_fixture.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/json.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_directories.hpp"
#include "platform/paths/paths.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

namespace {

const std::string& program_bytes() {
    static const std::string bytes = read_text(helper_program("candidate_launcher"));
    return bytes;
}

CandidateRelease make_release(const std::string& build_id, LauncherPayload payload, const nlohmann::json& helpers) {
    CandidateRelease release;
    release.build_id = build_id;
    release.payload = std::move(payload);
    release.archive = launcher_archive(release.payload);
    auto descriptor = launcher_descriptor(build_id, release.payload, release.archive);
    // Has to be set before dump(), since the reference is made from the dumped text; a later
    // change would leave the reference describing another descriptor.
    descriptor["runtime_helpers"] = helpers;
    release.descriptor = descriptor.dump();
    release.reference = launcher_reference(build_id, release.descriptor);
    return release;
}

// Archives are large (the program twice) and the same for every test of a process.
template <typename Make>
const CandidateRelease& cached(const std::string& key, Make make) {
    // These statics belong to one instantiation of the template, so each calling lambda has its
    // own mutex and map.
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<CandidateRelease>> releases;
    // Held while make() runs, so threads asking for the same key build it once. make() must not
    // come back into the same instantiation, as the mutex is not recursive.
    const std::lock_guard lock(guard);
    auto& slot = releases[key];
    // If make() throws, the slot stays null and the next call tries again. Entries are never
    // removed or replaced, so the returned references stay valid while the map lives.
    if (!slot) slot = std::make_unique<CandidateRelease>(make());
    return *slot;
}

}  // namespace

const CandidateRelease& candidate_release(const std::string& build_id) {
    return cached("candidate " + build_id, [&] {
        return make_release(build_id,
                            {{"bin/zarnu", {program_bytes(), true}},
                             {"bin/zarnu-gui", {program_bytes(), true}},
                             {"share/notes.txt", {"launcher " + build_id + "\n", false}}},
                            nlohmann::json::array());
    });
}

const CandidateRelease& helper_release(const std::string& build_id) {
    return cached("helper " + build_id, [&] {
        auto payload = launcher_payload(build_id);
        // The runtime_helpers entry below names this same path; change both together.
        payload["bin/zarnu-crash-handler"] = {program_bytes(), true};
        return make_release(
            build_id, payload,
            nlohmann::json::array({{{"path", "bin/zarnu-crash-handler"}, {"role", "crash-handler"}, {"lease_abi", 1}}}));
    });
}

nlohmann::json seed_candidate(const fs::path& data, const CandidateRelease& release) {
    private_directory(data);
    const fs::path archive = data / "seed.tar.zst";
    // seed_initial takes the archive as a path, so the bytes go into a file just for the call.
    atomic_write(archive, release.archive);
    LauncherStore store(data);
    auto reference = store.seed_initial(release.descriptor, archive, {});
    fs::remove(archive);
    return reference;
}

nlohmann::json place_candidate(const fs::path& data, const CandidateRelease& release) {
    LauncherStore store(data);
    // Held to the end, so the version's files and the record change under one lock.
    const auto lock = store.owner();
    const auto& reference = release.reference;
    const std::string sha = reference.at("manifest_sha256");
    atomic_create(safe_join(store.launcher, "manifests/" + sha + ".json", true), release.descriptor);

    const fs::path archive = data / "placed.tar.zst";
    atomic_write(archive, release.archive);
    const auto manifest = LauncherManifest::parse(parse_json(release.descriptor, launcher_descriptor_limit));
    extract_snapshot(manifest, archive, store.payload(reference), {}, nullptr);
    // Extraction and verification come before the record is touched: if either throws, the record
    // still names the earlier candidate.
    verify_snapshot_tree(manifest, store.payload(reference), {});
    fs::remove(archive);

    auto record = store.load();
    // Only the candidate slot changes; the rest of the record is saved as loaded.
    record.candidate = LauncherVersionReference::from_json(reference);
    store.save(record);
    return reference;
}

void edit_record(const fs::path& data, const std::function<void(LauncherStoreRecord&)>& change) {
    LauncherStore store(data);
    const auto lock = store.owner();
    auto record = store.load();
    // An exception from the change skips the save and leaves the stored record as it was.
    change(record);
    store.save(record);
}

// Gives one KEY=VALUE word per setting, so the defaults start with "behaviour=good" and
// "interface=cli". An empty build still yields "build=", while an empty role yields no word.
std::vector<std::string> CandidateWords::words() const {
    std::vector<std::string> words = {"behaviour=" + behaviour, "interface=" + interface, "build=" + build,
                                      "folder=" + folder.string(), "exit=" + std::to_string(exit),
                                      "child=" + helper_program("report_process")};
    if (!role.empty()) words.push_back("role=" + role);
    return words;
}

CandidateFolder::CandidateFolder(fs::path path) : path_(std::move(path)) { fs::create_directories(path_); }

void CandidateFolder::tell(const std::string& name) const { write_text(path_ / name, ""); }

bool CandidateFolder::await(const std::string& name, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Looks for the file before the clock, so one that is already there counts even with a limit
    // of zero. True means only that the file exists, not that its writer has finished with it.
    while (!fs::exists(path_ / name)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zarnu::testing
