#pragma once

// Launcher versions whose entry points are the candidate_launcher test
// program, in stores laid out the way seeding and staging leave them, and
// the folder through which a test talks to a running candidate.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store/launcher_store_record.hpp"
#include "launcher_fixture.hpp"

namespace zarnu::testing {

// A release: its descriptor text, a real "tar.zst-v1" archive and the files in it.
struct CandidateRelease {
    std::string build_id;
    std::string descriptor;
    std::string archive;
    LauncherPayload payload;
    nlohmann::json reference;
};

// The program's bytes as both entry points ("bin/zarnu", "bin/zarnu-gui")
// and a notes file naming the build. Made once per build ID and process.
const CandidateRelease& candidate_release(const std::string& build_id);

// Small script entry points and the program's bytes as "bin/zarnu-crash-handler",
// declared as the release's crash handler.
const CandidateRelease& helper_release(const std::string& build_id);

// Lays out a fresh data folder and seeds its store with `release` through
// seed_initial: the version is the candidate. Returns its reference.
nlohmann::json seed_candidate(const std::filesystem::path& data, const CandidateRelease& release);

// Puts another version beside the seeded one (descriptor stored, archive
// extracted and verified) and records it as the candidate by hand.
nlohmann::json place_candidate(const std::filesystem::path& data, const CandidateRelease& release);

// Changes the store's record by hand, under its owner lock.
void edit_record(const std::filesystem::path& data, const std::function<void(LauncherStoreRecord&)>& change);

// How a candidate acts (see tests/helpers/candidate_launcher.cpp).
struct CandidateWords {
    std::string behaviour = "good";
    std::string interface = "cli";
    std::string build;
    std::filesystem::path folder;
    int exit = 0;
    std::string role;

    std::vector<std::string> words() const;
};

// The folder a candidate reports in and is told things through.
class CandidateFolder {
public:
    explicit CandidateFolder(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    // Creates the file `name`, which the candidate waits for.
    void tell(const std::string& name) const;
    // Waits for a file the candidate writes; false when it did not come in time.
    bool await(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60)) const;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace zarnu::testing
