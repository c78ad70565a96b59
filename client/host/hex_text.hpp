#pragma once

// No stand-in: the one spelling of bytes as text, two lower-case hexadecimal
// digits a byte. It sits with the stand-ins because they name temporaries with
// it too, and every layer above may use them.

#include <cstdint>
#include <span>
#include <string>

namespace zarnu::host {

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace zarnu::host
