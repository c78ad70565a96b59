/*
 * Makes launcher releases out of real test programs, installs them beside a sample launcher and
 * prepares the environment they run in. A release from maintenance_release() goes into
 * lay_out_maintenance_installation(), which places it as the candidate and works out the paths of
 * its entry points. MaintenanceHome redirects this process's own variables, while
 * environment_with() only builds a list for a program to be started.
 */
#include "maintenance_fixture.hpp"

#include <memory>
#include <mutex>

#include "installed_folder.hpp"
#include "platform/files/private_directories.hpp"
#include "sample_installation.hpp"
#include "test_support.hpp"

extern char** environ;

namespace zarnu::testing {

namespace fs = std::filesystem;

HelperRoles standard_helpers() {
    return {{"bin/zarnu-maintenance", "maintenance"}, {"bin/zarnu-maintenance-gui", "maintenance-gui"}};
}

const CandidateRelease& maintenance_release(const std::string& build_id, const HelperRoles& helpers) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<CandidateRelease>> releases;
    // Held during the whole build, so a second thread asking for the same release waits for it
    // instead of making it again.
    const std::lock_guard lock(guard);
    // The helpers are in an ordered map, so equal sets give equal keys. Releases sit behind
    // pointers that stay in the map, which keeps returned references valid as it grows. A build
    // that throws leaves the slot null, and the next call tries again.
    auto& slot = releases[build_id + nlohmann::json(helpers).dump()];
    if (slot) return *slot;

    const std::string launcher = read_text(helper_program("candidate_launcher"));
    const std::string helper = read_text(helper_program("maintenance_helper"));
    auto release = std::make_unique<CandidateRelease>();
    release->build_id = build_id;
    release->payload = {{"bin/zarnu", {launcher, true}},
                        {"bin/zarnu-gui", {launcher, true}},
                        {"share/notes.txt", {"maintenance " + build_id + "\n", false}}};
    nlohmann::json declared = nlohmann::json::array();
    for (const auto& [path, role] : helpers) {
        release->payload[path] = {helper, true};
        declared.push_back({{"path", path}, {"role", role}, {"lease_abi", 1}});
    }
    // The payload must be complete here, because the descriptor is made from both payload and
    // archive. The reference in turn is made from the dumped text, so the helpers are declared
    // before the dump.
    release->archive = launcher_archive(release->payload);
    auto descriptor = launcher_descriptor(build_id, release->payload, release->archive);
    descriptor["runtime_helpers"] = declared;
    release->descriptor = descriptor.dump();
    release->reference = launcher_reference(build_id, release->descriptor);
    slot = std::move(release);
    return *slot;
}

MaintenanceInstallation lay_out_maintenance_installation(const fs::path& data, const CandidateRelease& release) {
    const SampleInstallation sample =
        lay_out_sample_installation(data, helper_program("sleeper"), helper_program("sample_bootstrap"));
    record_installation(sample.data, sample_bootstrap_manifest());
    MaintenanceInstallation installation;
    installation.data = sample.data;
    installation.sample = sample.launcher;
    installation.reference = place_candidate(sample.data, release);
    // The version's folder is named after the digest of its manifest.
    installation.version =
        sample.data / "launcher" / "versions" / installation.reference.at("manifest_sha256").get<std::string>();
    installation.cli = installation.version / "bin" / "zarnu";
    installation.gui = installation.version / "bin" / "zarnu-gui";
    return installation;
}

namespace {

fs::path private_folder(const fs::path& path) {
    private_directory(path);
    return path;
}

}  // namespace

// Members are initialised in the order of their declaration, so both paths are set before the
// variables that use them.
MaintenanceHome::MaintenanceHome(const fs::path& folder)
    : home_(folder / "home"),
      temporary_(private_folder(folder / "tmp")),
      home_variable_("HOME", home_.string()),
      data_home_variable_("XDG_DATA_HOME", (home_ / ".local" / "share").string()),
      temporary_variable_("TMPDIR", temporary_.string()) {
    fs::create_directories(home_);
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        // Drops the inherited entry of every overridden name, so no name is listed twice by an
        // override. With HOME mapped to an empty optional, "HOME=/x" is skipped here and nothing
        // is added below.
        if (equals != std::string::npos && overrides.contains(text.substr(0, equals))) continue;
        entries.push_back(text);
    }
    for (const auto& [name, value] : overrides)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

}  // namespace zarnu::testing
