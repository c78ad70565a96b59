#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::testing {

// Fuzz inputs are command lines with each argument ended by this byte (a last
// argument without it counts too), so every other byte, NUL included, reaches
// the parser inside an argument.
constexpr char cli_argument_separator = '\n';

std::vector<std::string> split_cli_input(std::string_view input);

// Parses the command line the input holds and checks what the parser promises
// for any input: only an Error escapes, with "usage" or a confirmation code
// and no next steps; an accepted command line survives being forwarded (its
// arguments parsed again alone and behind "--json"). Returns the first broken
// promise, or nothing.
std::optional<std::string> check_cli_entry_input(std::string_view input);

}  // namespace zarnu::testing
