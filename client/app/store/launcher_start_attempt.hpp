#pragma once

// The start of a launcher candidate under way, as the store record holds it:
// a fresh nonce that names the start's files, and the version it starts.
//
// Only this file spells the attempt's keys. An attempt keeps whatever else it
// holds, because a later version may have written more into it.

#include <string>

#include <nlohmann/json.hpp>

#include "app/data_folder/launcher_version_reference.hpp"

namespace zarnu {

struct LauncherStartAttempt {
    std::string nonce;  // 32 characters of 0-9 and a-f
    LauncherVersionReference reference;
    // Keys of any other name, kept as they were read.
    nlohmann::json other_keys = nlohmann::json::object();

    // The attempt `value` holds: its nonce a startup identity, then its
    // reference a version reference (else the Error of that check). An
    // attempt that names no version is contradictory ("launcher_state"). A
    // missing key or a value of the wrong JSON type raises the JSON
    // library's own exception, for the caller to name.
    static LauncherStartAttempt from_json(const nlohmann::json& value);
    // Every key, the other keys included.
    nlohmann::json to_json() const;

    // The nonce and the reference of an attempt as callers hand it around,
    // unchecked; the JSON library's exception when it holds none.
    static const std::string& nonce_in(const nlohmann::json& attempt);
    static const nlohmann::json& reference_in(const nlohmann::json& attempt);

    bool operator==(const LauncherStartAttempt&) const = default;
};

}  // namespace zarnu
