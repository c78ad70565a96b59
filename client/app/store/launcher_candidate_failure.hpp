#pragma once

// The candidate whose start failed last, as the store record holds it: the
// version and the problem code its start ended with.
//
// Only this file spells the failure's keys. A failure keeps whatever else it
// holds, because a later version may have written more into it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/data_folder/launcher_version_reference.hpp"

namespace zarnu {

struct LauncherCandidateFailure {
    // Nothing when the stored failure names no version.
    std::optional<LauncherVersionReference> reference;
    // The problem code; nothing when the stored failure holds none as text.
    // A problem of another JSON type stays among the other keys, as read.
    std::optional<std::string> problem;
    // Keys of any other name, kept as they were read.
    nlohmann::json other_keys = nlohmann::json::object();

    // The failure `value` holds, its reference null or a version reference
    // (else the Error of that check); the problem is not judged. A missing
    // reference or a `value` that is no object raises the JSON library's own
    // exception, for the caller to name.
    static LauncherCandidateFailure from_json(const nlohmann::json& value);
    // Every key, the other keys included.
    nlohmann::json to_json() const;

    bool operator==(const LauncherCandidateFailure&) const = default;
};

}  // namespace zarnu
