/*
 * Installs the bootstrap in a data folder, fills the launcher store there and starts the program.
 * lay_out_versions has to run before start_bootstrap, unless install_bootstrap was called
 * directly, because the start uses the installed copy. launcher_words numbers its builds from 0 as
 * lay_out_versions does, so both need the same count.
 */
#include "bootstrap_run.hpp"

#include "candidate_fixture.hpp"
#include "maintenance_fixture.hpp"
#include "platform/files/private_directories.hpp"
#include "test_support.hpp"

namespace zarnu::testing {

namespace fs = std::filesystem;

fs::path install_bootstrap(const fs::path& data) {
    const fs::path bin = data / "native" / "bootstrap" / "bin";
    private_directory(data / "native");
    private_directory(data / "native" / "bootstrap");
    private_directory(bin);
    const fs::path installed = bin / "zarnu-bootstrap";
    fs::copy_file(helper_program("zarnu-bootstrap"), installed, fs::copy_options::overwrite_existing);
    fs::permissions(installed, fs::perms::owner_all, fs::perm_options::replace);
    return installed;
}

std::unique_ptr<ProgramRun> start_bootstrap(const fs::path& data, const std::vector<std::string>& arguments,
                                            const std::map<std::string, std::optional<std::string>>& overrides,
                                            const fs::path& folder) {
    std::vector<std::string> words = {"--data-dir", data.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    fs::create_directories(folder);
    return std::make_unique<ProgramRun>((data / "native" / "bootstrap" / "bin" / "zarnu-bootstrap").string(), words,
                                        environment_with(overrides), folder);
}

std::vector<nlohmann::json> lay_out_versions(const fs::path& data, int count) {
    std::vector<nlohmann::json> versions;
    for (int index = 0; index < count; ++index) {
        const auto& release = candidate_release("launcher-" + std::to_string(index));
        // Only the first version can seed the fresh store; the later ones are placed beside it.
        // With a count of 3, launcher-0 is seeded and launcher-1 and launcher-2 are placed.
        versions.push_back(index == 0 ? seed_candidate(data, release) : place_candidate(data, release));
    }
    // Seeding and each placing leave their version recorded as the candidate, so the slot is
    // cleared once after the last one.
    edit_record(data, [](LauncherStoreRecord& record) { record.candidate.reset(); });
    install_bootstrap(data);
    return versions;
}

std::string launcher_words(const fs::path& talk, int count, const std::string& interface, const std::string& extra,
                           bool release) {
    std::string words = "behaviour=good interface=" + interface + " exit=0";
    for (int index = 0; index < count; ++index) {
        const std::string build = "launcher-" + std::to_string(index);
        const CandidateFolder folder(talk / build);
        if (release) folder.tell("release");
        // For TALK "/t" and index 0 this adds " folder@launcher-0=/t/launcher-0".
        words += " folder@" + build + "=" + folder.path().string();
    }
    return extra.empty() ? words : words + " " + extra;
}

}  // namespace zarnu::testing
