#pragma once

// The native bootstrap (the zarnu-bootstrap sample program, built on the
// launch logic) installed in a data folder and run as a real process.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_run.hpp"

namespace zarnu::testing {

// Copies the program to DATA/native/bootstrap/bin/zarnu-bootstrap, where it
// takes the data folder's lifetime lock; returns that path.
std::filesystem::path install_bootstrap(const std::filesystem::path& data);

// Starts the installed bootstrap of `data` with `arguments` after
// "--data-dir DATA", in this process's environment with `overrides` set (an
// empty optional removes a variable); its standard output and error go to
// files in `folder`.
std::unique_ptr<ProgramRun> start_bootstrap(const std::filesystem::path& data, const std::vector<std::string>& arguments,
                                            const std::map<std::string, std::optional<std::string>>& overrides,
                                            const std::filesystem::path& folder);

// A data folder with the installed bootstrap and a launcher store holding the
// versions "launcher-0" .. "launcher-N-1", each a real candidate_launcher
// (candidate_release), laid out in that order so the last is the newest on
// disk. The record names none of them; tests choose its slots.
std::vector<nlohmann::json> lay_out_versions(const std::filesystem::path& data, int count);

// ZARNU_TEST_LAUNCHER_WORDS for every version of lay_out_versions: each
// reports in TALK/BUILD, acts as `behaviour` unless `extra` ("KEY@BUILD=V"
// words) says otherwise, and ends at once after attaching when `release`.
std::string launcher_words(const std::filesystem::path& talk, int count, const std::string& interface,
                           const std::string& extra = "", bool release = true);

}  // namespace zarnu::testing
