#pragma once

// Installed data folders whose launcher version carries real maintenance
// helpers (the maintenance_helper program, declared in the release's runtime
// helpers with its true length and digest) beside entry points that are the
// candidate_launcher program, for the tests of maintenance.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "candidate_fixture.hpp"
#include "processes.hpp"

namespace zarnu::testing {

// Helper path to role.
using HelperRoles = std::map<std::string, std::string>;

// "bin/zarnu-maintenance" as "maintenance" and "bin/zarnu-maintenance-gui" as
// "maintenance-gui".
HelperRoles standard_helpers();

// A release of both entry points and the given helpers. Made once per build
// ID and helper set in a process.
const CandidateRelease& maintenance_release(const std::string& build_id,
                                            const HelperRoles& helpers = standard_helpers());

struct MaintenanceInstallation {
    std::filesystem::path data;   // canonical
    nlohmann::json reference;     // the placed release, the store's candidate
    nlohmann::json sample;        // the sample launcher seeded first
    std::filesystem::path version;
    std::filesystem::path cli;    // the version's entry points
    std::filesystem::path gui;
};

// The sample installation (bootstrap, helper bundle, a seeded sample launcher)
// with the release placed beside the sample launcher as the candidate and the
// installer's records (native/installation.json, native/bootstrap.json).
MaintenanceInstallation lay_out_maintenance_installation(const std::filesystem::path& data,
                                                         const CandidateRelease& release);

// HOME, XDG_DATA_HOME and TMPDIR (a private folder) below `folder` for the scope.
class MaintenanceHome {
public:
    explicit MaintenanceHome(const std::filesystem::path& folder);

    std::filesystem::path desktop() const { return home_ / "Desktop"; }
    std::filesystem::path temporary() const { return temporary_; }

private:
    std::filesystem::path home_;
    std::filesystem::path temporary_;
    ScopedVariable home_variable_;
    ScopedVariable data_home_variable_;
    ScopedVariable temporary_variable_;
};

// The environment a test gives a program it starts: this process's own, with
// each override set (an empty optional removes the variable).
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& overrides);

}  // namespace zarnu::testing
