/*
 * Steps a xorshift state once per eight bytes, written lowest byte first; the state must not start
 * at zero.
 */
#include "noise.hpp"

namespace zarnu::bench {

void fill_noise(std::string& bytes, std::uint64_t count, std::uint64_t& state) {
    for (std::uint64_t i = 0; i < count; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (std::uint64_t b = 0; b < 8 && i + b < count; ++b) bytes[i + b] = static_cast<char>(state >> (8 * b));
    }
}

}  // namespace zarnu::bench
