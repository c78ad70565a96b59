#pragma once

// What the installer leaves in a data folder beside the launcher store, for
// tests of the operations that require an installed folder.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace zarnu::testing {

// The bootstrap contract of the sample installation: its entry is
// bin/zarnu-bootstrap, beside the launch-document helper's bundle.
nlohmann::json sample_bootstrap_manifest();

// Writes native/installation.json and native/bootstrap.json (the manifest's
// text) into `data`, which makes the folder count as installed.
void record_installation(const std::filesystem::path& data, const nlohmann::json& bootstrap_manifest);

}  // namespace zarnu::testing
