/*
 * Reads a size in MiB from an environment variable, and ends the process with a message when the
 * value is unusable.
 */
#include "mib_setting.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zarnu::testing {

namespace {

bool parse_mib(std::string_view text, std::uint64_t& mib) {
    if (text.empty()) return false;
    mib = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        mib = mib * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the product above cannot overflow however long the text is.
        if (mib > largest_mib_setting) return false;
    }
    // Refuses "0" and "000"; leading zeros as in "08" are accepted.
    return mib > 0;
}

}  // namespace

std::uint64_t mib_setting(const char* variable, std::uint64_t fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return fallback;
    std::uint64_t mib = 0;
    if (parse_mib(text, mib)) return mib;
    std::fprintf(stderr, "%s must be a whole number of MiB from 1 to %llu, not \"%s\".\n", variable,
                 static_cast<unsigned long long>(largest_mib_setting), text);
    std::exit(2);
}

}  // namespace zarnu::testing
