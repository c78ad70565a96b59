#pragma once

// The sizes the benchmarks take from the environment (ZARNU_BENCH_HTTPS_MIB
// and the like). They are read before or between measurements, where an
// exception would end the program without a word about which setting was wrong.

#include <cstdint>

namespace zarnu::testing {

// The largest size a setting accepts: 1 TiB, far beyond any machine's spare
// space, and small enough that its bytes fit any count the benchmarks keep.
inline constexpr std::uint64_t largest_mib_setting = 1048576;

// The whole number of MiB that the environment variable `variable` holds, or
// `fallback` when it is unset. Any other value (empty, signed, fractional,
// with spaces or units, 0, above largest_mib_setting) ends the process with
// status 2 after one sentence on standard error naming the variable and the
// value.
std::uint64_t mib_setting(const char* variable, std::uint64_t fallback);

}  // namespace zarnu::testing
