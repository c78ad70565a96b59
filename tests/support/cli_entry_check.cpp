/*
 * Turns raw bytes into a command line, parses it and describes the first broken promise as text;
 * an empty optional means none was found. A refusal goes to check_refusal. An accepted line goes
 * on to check_forwarding, unless it asks for help, and is parsed up to twice more there.
 */
#include "cli_entry_check.hpp"

#include <exception>
#include <set>

#include "app/command_line/cli_entry.hpp"
#include "domain/error.hpp"

namespace zarnu::testing {

namespace {

const std::filesystem::path default_data_dir = "/data";

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    // Brackets keep empty arguments and inner spaces visible: "a b" and "" become "[a b][]".
    for (const auto& argument : arguments) text += "[" + argument + "]";
    return text;
}

std::optional<std::string> check_refusal(const Error& error) {
    static const std::set<std::string> codes{"usage", "confirmation_required", "agreement_version", "crash_consent"};
    if (!codes.contains(error.code)) return "refusal with code " + error.code + ": " + error.what();
    if (!error.next_steps.empty()) return std::string("refusal with next steps: ") + error.what();
    return std::nullopt;
}

// The bootstrap forwards an accepted line as its arguments, with "--json" put
// first when it was given; the launcher must read the same command from it.
std::optional<std::string> check_forwarding(const CliEntry& entry) {
    for (const bool json_first : {false, true}) {
        std::vector<std::string> forwarded = entry.arguments;
        if (json_first) forwarded.insert(forwarded.begin(), "--json");
        CliEntry again;
        try {
            again = parse_cli_entry(forwarded, default_data_dir, nullptr);
        } catch (const std::exception& failure) {
            return "forwarded line " + joined(forwarded) + " refused: " + failure.what();
        }
        // The forwarded line names no data folder, so the default must come back. A "--json" left
        // among entry.arguments would show in the first round, where json has to be false.
        if (again.arguments != entry.arguments || again.help || again.json != json_first ||
            again.data_dir_given || again.data_dir != default_data_dir) {
            return "forwarded line " + joined(forwarded) + " parsed as another command: " + joined(again.arguments);
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> split_cli_input(std::string_view input) {
    std::vector<std::string> arguments;
    while (!input.empty()) {
        // "a\nb" and "a\nb\n" both give "a" and "b", since a separator ends an argument and does
        // not start another. A lone "\n" gives one empty argument, and empty input gives none.
        const std::size_t end = input.find(cli_argument_separator);
        arguments.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return arguments;
}

std::optional<std::string> check_cli_entry_input(std::string_view input) {
    const std::vector<std::string> arguments = split_cli_input(input);
    bool json_requested = false;
    CliEntry entry;
    try {
        entry = parse_cli_entry(arguments, default_data_dir, &json_requested);
    } catch (const Error& refusal) {
        return check_refusal(refusal);
    } catch (const std::exception& failure) {
        return std::string("exception other than Error: ") + failure.what();
    } catch (...) {
        return "exception of an unknown type";
    }
    // The parser reports "--json" twice, through the pointer and in the entry; for an accepted
    // line the two must agree.
    if (entry.json != json_requested) return "pre-scan and parse disagree on --json in " + joined(arguments);
    if (entry.help) return std::nullopt;
    return check_forwarding(entry);
}

}  // namespace zarnu::testing
