#pragma once

// The launcher store's state record, `launcher/installation.json`: which
// launcher version is active, which stays ready for rollback, which waits for
// its first start, which start is under way and which candidate failed last.
//
// The record is read and checked once, here, and handed around as this
// struct; only this file spells its keys. The references, the attempt and
// the failure it holds keep whatever else they held when stored.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/data_folder/launcher_version_reference.hpp"
#include "app/store/launcher_candidate_failure.hpp"
#include "app/store/launcher_start_attempt.hpp"

namespace zarnu {

struct LauncherStoreRecord {
    std::optional<LauncherVersionReference> active;
    std::optional<LauncherStartAttempt> attempt;  // the start under way
    std::optional<LauncherVersionReference> candidate;  // waiting for its first start
    std::optional<LauncherCandidateFailure> failed_candidate;
    std::uint64_t generation = 0;  // 0 only before the first save
    std::optional<LauncherVersionReference> rollback;
    // Keys of any other name. A later version may have written them, so every
    // save keeps them.
    nlohmann::json other_keys = nlohmann::json::object();

    // The record stored as `stored`, after the checks of a load. A value of
    // the wrong JSON type or a missing key raises the JSON library's own
    // exception, for the loader to name.
    static LauncherStoreRecord from_json(const nlohmann::json& stored);
    // The record as it is stored: every key, compact, in bytewise order.
    nlohmann::json to_json() const;

    // An active version exists.
    bool installed() const { return active.has_value(); }
    // Nothing was ever recorded: the record of a store that never held a version.
    bool is_default() const;

    // The version of the failed candidate: nothing when none failed or the
    // failure names no version.
    std::optional<LauncherVersionReference> failed_reference() const;

    bool operator==(const LauncherStoreRecord&) const = default;
};

}  // namespace zarnu
