#pragma once

// A launcher version reference: the build ID of a launcher release and the
// SHA-256 of its release descriptor, as the store record, its attempts,
// failure markers, staging intents and download receipts hold it.
//
// Only this file spells the reference's keys. A reference keeps whatever
// else it holds, because a later version may have written more into a
// reference it stored.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zarnu {

struct LauncherVersionReference {
    std::string build_id;
    std::string manifest_sha256;  // 64 characters of 0-9 and a-f
    // Keys of any other name, kept as they were read.
    nlohmann::json other_keys = nlohmann::json::object();

    // The reference `value` holds, its build ID an identifier and its
    // SHA-256 a version identity (else the Error of that check). A missing
    // key, a value of the wrong JSON type or a `value` that is no object
    // raises the JSON library's own exception, for the caller to name.
    static LauncherVersionReference from_json(const nlohmann::json& value);
    // The reference `value` spells, its values unchecked: nothing unless
    // `value` is an object whose build ID and SHA-256 are both text.
    static std::optional<LauncherVersionReference> spelled(const nlohmann::json& value);
    // The SHA-256 text a reference that may be malformed names, or empty text
    // when it names none.
    static std::string named_digest(const nlohmann::json& value);

    // Every key, the other keys included.
    nlohmann::json to_json() const;

    bool operator==(const LauncherVersionReference&) const = default;
};

}  // namespace zarnu
