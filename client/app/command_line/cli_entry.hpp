#pragma once

// The launcher's command line, `zarnu [--data-dir PATH] [--json] COMMAND` with
// `--help` as a third global option. The bootstrap parses every console start
// with it before anything reaches a launcher: what it accepts is forwarded,
// what it refuses never runs, and the refusal's sentence is the user's guide.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu {

struct CliEntry {
    std::filesystem::path data_dir;      // the caller's default unless --data-dir named another
    std::vector<std::string> arguments;  // everything but the global options and the --data-dir value
    bool json = false;
    bool help = false;                   // --help, no command at all, or the single word "help"
    bool data_dir_given = false;
};

// Refusals are "usage" Errors without next steps, except a well-formed command
// that lacks its confirmation ("confirmation_required", "agreement_version",
// "crash_consent"). When `json_requested` is not null it is set as soon as a
// "--json" global option is seen, before any check can refuse the line, so a
// caller can answer even a refusal in JSON.
CliEntry parse_cli_entry(const std::vector<std::string>& arguments, const std::filesystem::path& default_data_dir,
                         bool* json_requested);

// The usage text, ending with a line feed.
std::string cli_help();

// Take the first value option `name` (and its value) or flag `name` out of
// `arguments`. A word right after an option that takes a value is that
// option's value and is never matched. A refusal leaves `arguments` unchanged.
std::string cli_option(std::vector<std::string>& arguments, std::string_view name, std::string fallback);
bool cli_flag(std::vector<std::string>& arguments, std::string_view name);

}  // namespace zarnu
