#pragma once

#include <cstdint>
#include <string>

namespace zarnu::bench {

// Fills the first `count` bytes with pseudo-random ones (xorshift), so that
// payloads neither compress nor repeat; `state` carries on across calls, so a
// large file can be made piece by piece.
void fill_noise(std::string& bytes, std::uint64_t count, std::uint64_t& state);

}  // namespace zarnu::bench
