#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarnu {

// Small readers shared by the package document parsers.

// True when `value` is a JSON integer (signed or unsigned) equal to `expected`.
// Compared without the library's signed/unsigned conversion, so -1 never
// equals 2^64 - 1.
bool integer_equals(const nlohmann::json& value, std::uint64_t expected);

// True when `text` is exactly `length` digits 0-9 and a-f: the one spelling
// of a digest or an identity, so that two spellings never name one value.
bool is_lower_hex(std::string_view text, std::size_t length);

// ASCII A-Z to a-z; every other byte unchanged.
std::string fold_ascii(std::string_view text);

// True when text holds a byte that must not be drawn: a C0 control (TAB, LF
// and CR allowed only with `multi_line`), DEL, or the UTF-8 form of a C1
// control (0xC2 followed by 0x80-0x9F).
bool contains_unsupported_control(std::string_view text, bool multi_line);

}  // namespace zarnu
