#pragma once

// The launcher store's state record, `launcher/installation.json`: which
// launcher version is active, which stays ready for rollback, which waits for
// its first start, which start is under way and which candidate failed last.
//
// The record is read and checked once, here, and handed around as this
// struct; only this file spells its keys. References (a
// LauncherVersionReference's JSON), the attempt and the failure stay JSON
// values as they were stored, whatever else they hold.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

struct LauncherStoreRecord {
    nlohmann::json active;            // null or a reference
    nlohmann::json attempt;           // null or the start under way {"nonce", "reference"}
    nlohmann::json candidate;         // null or a reference waiting for its first start
    nlohmann::json failed_candidate;  // null or {"problem", "reference"}
    std::uint64_t generation = 0;     // 0 only before the first save
    nlohmann::json rollback;          // null or a reference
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
    bool installed() const { return !active.is_null(); }
    // Nothing was ever recorded: the record of a store that never held a version.
    bool is_default() const;

    // The reference of the failed candidate, null when none failed or the
    // failure names no version.
    const nlohmann::json& failed_reference() const;
    // Records `reference` as the candidate that failed with `problem`.
    void record_failure(const nlohmann::json& reference, std::string_view problem);

    bool operator==(const LauncherStoreRecord&) const = default;
};

// The attempt of a candidate start: a fresh nonce and the version it starts.
nlohmann::json startup_attempt(std::string nonce, const nlohmann::json& reference);
// The version an attempt starts, and the nonce that names its files.
const nlohmann::json& attempt_reference(const nlohmann::json& attempt);
const std::string& attempt_nonce(const nlohmann::json& attempt);

}  // namespace zarnu
