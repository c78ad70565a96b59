#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli_entry_check.hpp"

// One input is one command line (see split_cli_input); a broken promise ends
// the run so that libFuzzer keeps the input that showed it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto problem = zarnu::testing::check_cli_entry_input(input)) {
        std::fprintf(stderr, "cli_entry_fuzz: %s\n", problem->c_str());
        std::abort();
    }
    return 0;
}
