#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

// Strict reading of protocol JSON: at most 64 levels, no duplicate keys, no
// floating-point numbers, and no more than `limit` bytes.
nlohmann::json parse_json(std::string_view text, std::uint64_t limit);

// The canonical form signatures are computed over: keys in byte order, no
// whitespace, only '"' and '\' escaped.
std::string canonical_json(const nlohmann::json& value);

std::uint64_t positive_version(const nlohmann::json& value);

}  // namespace zarnu
