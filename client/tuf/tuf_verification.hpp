#pragma once

// The rules the repository client rests on: expiry times, delegation
// patterns, signing keys, signature thresholds and signed file descriptions.
// They hold no state; only verify_target_file touches a file.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/crypto.hpp"

namespace zarnu {

// Microseconds since 1970-01-01T00:00:00Z, negative before it.
using TufTime = std::int64_t;

// YYYY-MM-DDTHH:MM:SS, an optional '.' with 1 to 9 digits, then 'Z'.
TufTime parse_tuf_time(std::string_view text);

// A glob over the whole path in which no wildcard ever matches '/'.
bool path_pattern_matches(std::string_view pattern, std::string_view path);

// Every key id of the object must be the SHA-256 of its record's canonical text.
void verify_keys(const nlohmann::json& keys);

// The document's signatures by distinct keys that the authority lists must
// reach its threshold.
void verify_threshold(const nlohmann::json& metadata, const nlohmann::json& keys, const nlohmann::json& authority);

// The file must be the one the signed description names: its length, then
// every hash. Returns true.
bool verify_target_file(const std::filesystem::path& path, const nlohmann::json& description,
                        const ProgressCallback& progress);

// The nonnegative "length" of a file description.
std::uint64_t length(const nlohmann::json& description);

}  // namespace zarnu
