#include "app/command_line/cli_entry.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>

#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string, std::less<>>;

constexpr std::size_t argument_bound = 16384;
constexpr std::size_t argument_count_bound = 128;
constexpr std::uint64_t setting_value_bound = 16384;

// Every option that is followed by its value, wherever it stands. The entry
// parse, `cli_option` and `cli_flag` all skip the word after such an option,
// so a value that begins with "--" is never read as an option. Five of them
// belong to no command and are refused by validation, but their values are
// still skipped so that every reader of a command line splits it alike.
const Names values{
    "--agreement-version", "--build", "--ca-bundle", "--confirm-cleanup", "--confirm-game", "--confirm-report",
    "--consent-version", "--create", "--data-dir", "--game", "--keep-bytes", "--manifest-target",
    "--origin", "--remove", "--root", "--session",
};

struct Grammar {
    std::vector<std::string> words;
    std::uint64_t operands;
    Names flags;
    Names options;
};

// Validation takes the first form whose words open the command line, so a
// form whose words begin another's stands after it ("preloads discard" before
// "preloads"). Every value option here is one of `values` and no flag is.
const std::vector<Grammar> grammar{
    {{"list"}, 0, {}, {}},
    {{"available"}, 0, {}, {}},
    {{"notices"}, 0, {}, {}},
    {{"preload"}, 1, {}, {"--build"}},
    {{"preloads", "discard"}, 1, {}, {"--build"}},
    {{"preloads"}, 0, {}, {}},
    {{"status"}, 1, {}, {}},
    {{"manage"}, 1, {}, {}},
    {{"locations"}, 1, {}, {}},
    {{"self", "status"}, 0, {}, {}},
    {{"self", "update"}, 0, {}, {}},
    {{"self", "cleanup"}, 0, {}, {}},
    {{"service", "status"}, 0, {"--cached"}, {}},
    {{"crashes", "list"}, 0, {"--all"}, {}},
    {{"crashes", "cleanup"}, 0, {}, {}},
    {{"agreements", "show"}, 1, {}, {}},
    {{"agreements", "agree"}, 1, {"--age-16-or-older"}, {"--agreement-version"}},
    {{"agreements", "withdraw"}, 1, {}, {}},
    {{"agreements"}, 0, {}, {}},
    {{"crashes", "show"}, 1, {}, {}},
    {{"crashes", "discard"}, 1, {}, {}},
    {{"crashes", "restore"}, 1, {}, {}},
    {{"crashes", "delete"}, 1, {}, {"--confirm-report"}},
    {{"crashes", "send"}, 1, {"--age-16-or-older"}, {"--consent-version"}},
    {{"settings", "get"}, 0, {}, {}},
    {{"settings", "set"}, 2, {}, {}},
    {{"operations", "list"}, 0, {}, {}},
    {{"operations", "show"}, 1, {}, {}},
    {{"operations", "wait"}, 1, {}, {}},
    {{"operations", "cancel"}, 1, {}, {}},
    {{"operations", "retry"}, 1, {}, {}},
    {{"repository", "configure"}, 0, {}, {"--ca-bundle", "--origin", "--root"}},
    {{"updates", "check"}, 0, {"--background"}, {}},
    {{"updates", "show"}, 1, {}, {}},
    {{"updates", "defer"}, 1, {}, {"--build"}},
    {{"install"}, 1, {"--launch"}, {}},
    {{"update"}, 1, {"--after-exit", "--launch"}, {"--build", "--session"}},
    {{"repair"}, 1, {}, {}},
    {{"verify"}, 1, {}, {}},
    {{"rollback"}, 1, {}, {}},
    {{"launch"}, 1, {"--play-current"}, {}},
    {{"observe"}, 1, {}, {"--session"}},
    {{"uninstall"}, 1, {"--remove-saves"}, {"--confirm-game"}},
    {{"channel", "set"}, 2, {}, {}},
    {{"channel", "unlock"}, 1, {}, {}},
    {{"open"}, 2, {}, {}},
};

constexpr std::string_view usage_text = R"usage(Zarnu 0.1.0
Usage: zarnu [--data-dir PATH] [--json] COMMAND
  repository configure --origin HTTPS_ORIGIN --root FILE [--ca-bundle FILE]
  list | status GAME | manage GAME | locations GAME
  install GAME [--launch] | update GAME [--launch] | verify GAME | repair GAME | rollback GAME
  update GAME --after-exit --build BUILD [--session SESSION]
  launch GAME [--play-current]
  observe GAME [--session SESSION]
  updates check [--background] | updates show GAME | updates defer GAME --build BUILD
  preload GAME [--build BUILD] | preloads | preloads discard GAME --build BUILD
  self status | self update | self cleanup
  self uninstall [--remove-data]
  self shortcut create [--game GAME] | self shortcut remove
  uninstall GAME --confirm-game GAME [--remove-saves]
  operations list | operations show|wait|cancel|retry ID
  settings get | settings set KEY JSON_VALUE
  channel set GAME CHANNEL
  channel unlock GAME      (reads the access code from standard input)
  open GAME content|saves|state
  available | notices | service status [--cached]
  crashes list [--all] | crashes show|discard|restore REPORT | crashes cleanup
  crashes delete REPORT --confirm-report REPORT
  crashes send REPORT --consent-version VERSION [--age-16-or-older]
  agreements | agreements show ID | agreements agree ID --agreement-version VERSION --age-16-or-older | agreements withdraw ID
Commands share the GUI backend.
)usage";

// What follows the command words, sorted by role.
struct Scan {
    std::vector<std::string_view> operands;
    Names flags;
    std::map<std::string, std::string, std::less<>> options;

    bool given(std::string_view option) const { return options.contains(option); }
    bool given_as(std::string_view option, std::string_view value) const {
        auto found = options.find(option);
        return found != options.end() && found->second == value;
    }
};

void identifier(const std::string& text) {
    try {
        validate_identifier(text);
    } catch (const Error&) {
        throw Error("usage", "Game, build, session, report and operation IDs must be valid identifiers");
    }
}

// The two maintenance commands have shapes the table cannot express (a fixed
// word after the command words, an option only one shape takes), so they are
// judged here and never reach the grammar.
void validate_maintenance_form(const std::vector<std::string>& arguments) {
    const std::size_t count = arguments.size();
    if (arguments[1] == "uninstall") {
        require(count == 2 || (count == 3 && arguments[2] == "--remove-data"), "usage",
                "Use self uninstall [--remove-data]");
        return;
    }
    const bool create = count >= 3 && arguments[2] == "create";
    const bool accepted =
        (count == 3 && (create || arguments[2] == "remove")) || (count == 5 && create && arguments[3] == "--game");
    require(accepted, "usage", "Use self shortcut create [--game GAME] or self shortcut remove");
    if (count == 5) identifier(arguments[4]);
}

const Grammar& command_form(const std::vector<std::string>& arguments) {
    for (const Grammar& form : grammar) {
        if (form.words.size() <= arguments.size() &&
            std::equal(form.words.begin(), form.words.end(), arguments.begin())) {
            return form;
        }
    }
    throw Error("usage", "Unknown command; run zarnu --help");
}

Scan scan_options(const Grammar& form, const std::vector<std::string>& arguments) {
    Scan scan;
    for (std::size_t i = form.words.size(); i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (form.flags.contains(argument)) {
            require(scan.flags.insert(argument).second, "usage", "Duplicate option: " + argument);
        } else if (form.options.contains(argument)) {
            // The entry parse has already put a value after every option of
            // `values`; an option standing last is refused all the same rather
            // than read past the end.
            const bool fresh = i + 1 < arguments.size() && scan.options.emplace(argument, arguments[i + 1]).second;
            require(fresh, "usage", "Duplicate or missing option value: " + argument);
            ++i;
        } else if (argument.size() >= 2 && argument.starts_with("--")) {
            throw Error("usage", "Unsupported option: " + argument);
        } else {
            scan.operands.push_back(argument);
        }
    }
    return scan;
}

bool bounded_json(std::string_view text) {
    try {
        (void)parse_json(text, setting_value_bound);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Commands that act on something the user cannot easily take back ask for
// the exact name again; those refusals carry codes of their own so that a
// front end can ask for the confirmation instead of showing a usage error.
void check_command_rules(std::string_view command, const Scan& scan) {
    const auto& operands = scan.operands;
    if (command == "uninstall") {
        require(scan.given_as("--confirm-game", operands[0]), "confirmation_required",
                "Specify uninstall GAME --confirm-game GAME; add --remove-saves only to delete saves");
    } else if (command == "crashes delete") {
        require(scan.given_as("--confirm-report", operands[0]), "confirmation_required",
                "Confirm the exact report with --confirm-report REPORT");
    } else if (command == "agreements agree") {
        require(scan.given("--agreement-version"), "agreement_version",
                "Read it with agreements show ID, then agree with --agreement-version VERSION");
    } else if (command == "crashes send") {
        require(scan.given("--consent-version"), "crash_consent",
                "Review the report, then supply its exact --consent-version");
    } else if (command == "repository configure") {
        require(scan.given("--origin") && scan.given("--root"), "usage",
                "Repository setup needs --origin and an out-of-band trusted --root");
    } else if (command == "updates defer") {
        require(scan.given("--build"), "usage", "Deferral needs --build BUILD");
    } else if (command == "preloads discard") {
        require(scan.given("--build"), "usage", "Removing a preload needs GAME --build BUILD");
    } else if (command == "update") {
        const bool after_exit = scan.flags.contains("--after-exit");
        const bool accepted = after_exit ? !scan.flags.contains("--launch") && scan.given("--build")
                                         : scan.options.empty();
        require(accepted, "usage",
                "Use update GAME --after-exit --build BUILD [--session SESSION], or update GAME [--launch]");
    } else if (command == "settings set") {
        require(bounded_json(operands[1]), "usage", "Setting value must be bounded valid JSON");
    } else if (command == "open") {
        const std::string_view place = operands[1];
        require(place == "content" || place == "saves" || place == "state", "usage",
                "Open expects content, saves or state");
    }
}

void check_identifiers(std::string_view command, const Scan& scan) {
    // A setting's KEY is the launcher's to judge; it names no file.
    if (!scan.operands.empty() && command != "settings set") identifier(std::string(scan.operands[0]));
    for (std::string_view option : {"--game", "--build", "--session"}) {
        auto found = scan.options.find(option);
        if (found != scan.options.end()) identifier(found->second);
    }
    if (command == "channel set") identifier(std::string(scan.operands[1]));
}

std::string command_name(const Grammar& form) {
    std::string name = form.words[0];
    for (std::size_t i = 1; i < form.words.size(); ++i) name += " " + form.words[i];
    return name;
}

void validate(const std::vector<std::string>& arguments) {
    if (arguments.size() >= 2 && arguments[0] == "self" &&
        (arguments[1] == "uninstall" || arguments[1] == "shortcut")) {
        validate_maintenance_form(arguments);
        return;
    }
    const Grammar& form = command_form(arguments);
    const Scan scan = scan_options(form, arguments);
    require(scan.operands.size() == form.operands, "usage", "Wrong number of command operands; run zarnu --help");
    for (std::string_view operand : scan.operands) {
        require(!operand.empty(), "usage", "Command operands must not be empty");
    }
    const std::string command = command_name(form);
    check_command_rules(command, scan);
    check_identifiers(command, scan);
}

// Tells the caller about "--json" before any check runs, skipping values the
// same way the main walk does, so a refusal can still be answered in JSON.
void prescan_json(const std::vector<std::string>& arguments, bool& json_requested) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--json") {
            json_requested = true;
        } else if (values.contains(arguments[i])) {
            ++i;
        }
    }
}

bool is_global_option(std::string_view argument) {
    return argument == "--json" || argument == "--help" || argument == "--data-dir";
}

bool has_nonempty_value(const std::vector<std::string>& arguments, std::size_t option_index) {
    return option_index + 1 < arguments.size() && !arguments[option_index + 1].empty();
}

// Index of the first occurrence of `name` outside a value position, or the
// list's size. Options of `values` met on the way must have their value.
std::size_t find_outside_values(const std::vector<std::string>& arguments, std::string_view name) {
    std::size_t i = 0;
    while (i < arguments.size() && arguments[i] != name) {
        if (values.contains(arguments[i])) {
            require(i + 1 < arguments.size(), "usage", arguments[i] + " needs a value");
            ++i;
        }
        ++i;
    }
    return i;
}

}  // namespace

CliEntry parse_cli_entry(const std::vector<std::string>& arguments, const fs::path& default_data_dir,
                         bool* json_requested) {
    CliEntry entry{default_data_dir, {}, false, false, false};
    if (json_requested != nullptr) prescan_json(arguments, *json_requested);

    for (const std::string& argument : arguments) {
        require(argument.size() <= argument_bound && argument.find('\0') == std::string::npos, "usage",
                "CLI argument exceeds its bound or contains NUL");
    }
    require(arguments.size() <= argument_count_bound, "usage", "CLI invocation exceeds 128 arguments");

    Names globals_seen;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (is_global_option(argument)) {
            require(globals_seen.insert(argument).second, "usage", "Duplicate global option: " + argument);
            if (argument == "--json") {
                entry.json = true;
            } else if (argument == "--help") {
                entry.help = true;
            } else {
                require(has_nonempty_value(arguments, i), "usage", "--data-dir needs a nonempty path");
                entry.data_dir = path_from_utf8(arguments[++i]);
                entry.data_dir_given = true;
            }
            continue;
        }
        entry.arguments.push_back(argument);
        if (values.contains(argument)) {
            require(has_nonempty_value(arguments, i), "usage", "Option needs a nonempty value: " + argument);
            entry.arguments.push_back(arguments[++i]);
        }
    }
    require(!entry.data_dir.empty(), "usage", "Data directory must not be empty");

    if (!entry.help) {
        entry.help = entry.arguments.empty() || (entry.arguments.size() == 1 && entry.arguments[0] == "help");
    }
    // Help answers whatever else the line holds, so a user who asks for it
    // on a broken line still gets it.
    if (!entry.help) validate(entry.arguments);
    return entry;
}

std::string cli_help() { return std::string(usage_text); }

std::string cli_option(std::vector<std::string>& arguments, std::string_view name, std::string fallback) {
    const std::size_t at = find_outside_values(arguments, name);
    if (at == arguments.size()) return fallback;
    require(at + 1 < arguments.size(), "usage", std::string(name) + " needs a value");
    std::string value = arguments[at + 1];
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at),
                    arguments.begin() + static_cast<std::ptrdiff_t>(at + 2));
    return value;
}

bool cli_flag(std::vector<std::string>& arguments, std::string_view name) {
    const std::size_t at = find_outside_values(arguments, name);
    if (at == arguments.size()) return false;
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

}  // namespace zarnu
