#pragma once

// A small installation for the launch-document helper: the stable bootstrap
// and the helper's bundle in `native/bootstrap/bin`, and a launcher store
// seeded with a small sample launcher, laid out by hand so that a test of
// the helper or of maintenance controls every piece of it.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace zarnu::testing {

struct SampleInstallation {
    std::filesystem::path data;       // the data folder
    std::filesystem::path bootstrap;  // DATA/native/bootstrap/bin/zarnu-bootstrap
    std::filesystem::path helper;     // .../bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut
    nlohmann::json launcher;          // the seeded candidate's reference
};

// The helper's place inside a bin folder.
std::filesystem::path helper_in_bundle(const std::filesystem::path& bin);

// The build ID of the seeded sample launcher.
inline constexpr char sample_launcher_build[] = "sample-1";

// Lays out the installation in `data` (made private when missing): copies of
// `bootstrap_program` and `helper_program` as the stable bootstrap and the
// helper (with the libraries in Contents/Frameworks beside a helper laid out
// in its bundle by scripts/lay-out-helper-bundle.sh), the bundle's Info.plist,
// and the launcher store seeded through seed_initial, whose entry points are
// `launcher_program` when one is given, else two small scripts.
SampleInstallation lay_out_sample_installation(const std::filesystem::path& data,
                                               const std::filesystem::path& helper_program,
                                               const std::filesystem::path& bootstrap_program,
                                               const std::filesystem::path& launcher_program = {});

// Writes a launch document for the installation (empty `game_id`: the
// launcher) at `destination` with the document writer, which also registers
// the helper as the opener of launch documents under the XDG data home.
void write_launch_document(const SampleInstallation& installation, const std::filesystem::path& destination,
                           const std::string& game_id = "");

// The opener that registration wrote, from HOME and XDG_DATA_HOME.
std::filesystem::path registered_opener();

}  // namespace zarnu::testing
