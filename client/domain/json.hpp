#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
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

// The members of the object `value` whose names are not `known`, as they
// were read: what a later version may have added to a stored document.
nlohmann::json other_members(const nlohmann::json& value, std::initializer_list<std::string_view> known);

// A slot that holds null or a value: nothing for null, else what
// `Value::from_json` reads (and raises).
template <class Value>
std::optional<Value> optional_from_json(const nlohmann::json& stored) {
    if (stored.is_null()) return std::nullopt;
    return Value::from_json(stored);
}

// The slot as it is stored: null when it holds nothing.
template <class Value>
nlohmann::json json_or_null(const std::optional<Value>& value) {
    return value ? value->to_json() : nlohmann::json();
}

}  // namespace zarnu
