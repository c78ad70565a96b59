/*
 * Checks command-line parsing, from whole lines down to the helpers that take options out of a
 * list. For whole lines, a Case pairs an argument list with an Expect, and expect_line runs
 * parse_cli_entry and compares either the parsed entry or the refusal. The accepted lines serve
 * twice, the second time to show that the resulting arguments parse to the same command again.
 * cli_option and cli_flag have their own table type, checked by expect_take, which also compares
 * what is left of the list. The remaining tests pin the help text and run the fuzz corpus through
 * its check function.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line/cli_entry.hpp"
#include "cli_entry_check.hpp"
#include "domain/crypto.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using Line = std::vector<std::string>;

// Passed to the parser as its default and expected back when a line has no --data-dir. It must
// stay above the tables: objects at namespace scope in one source file are initialized in order,
// and each Expect copies this path while the tables are being built.
const fs::path default_dir = "/Users/ada/Library/Application Support/Zarnu";

// What a command line should give: an entry, or a refusal when `code` is set.
struct Expect {
    // An empty code means the line must be accepted. When it is set, expect_line compares the code
    // and message and ignores the fields below.
    std::string code;
    std::string message;
    // Not given and given but empty are different: accepted() leaves it unset and expects the line
    // back unchanged, while help_for({}) expects no arguments at all.
    std::optional<Line> arguments;  // the line itself when not given
    bool json = false;
    bool help = false;
    fs::path data_dir = default_dir;
    // Kept apart from data_dir, so a test can tell a folder named on the line from the default.
    bool data_dir_given = false;
};

Expect accepted() { return {}; }
// For lines with a global option in them. The parser takes those out, so {"self", "--json",
// "update"} must come back as {"self", "update"} with json set.
Expect accepted_as(Line arguments, bool json = false) { return {.arguments = std::move(arguments), .json = json}; }
Expect help_for(Line arguments, bool json = false) {
    return {.arguments = std::move(arguments), .json = json, .help = true};
}
Expect refused(std::string code, std::string message) { return {.code = std::move(code), .message = std::move(message)}; }
Expect usage(std::string message) { return refused("usage", std::move(message)); }

// Expected messages are compared as whole strings, so a change of wording in the parser has to be
// made here too. Like default_dir, they must be defined before the tables that copy them.
const std::string unknown = "Unknown command; run zarnu --help";
const std::string operand_count = "Wrong number of command operands; run zarnu --help";
const std::string empty_operand = "Command operands must not be empty";
const std::string bad_id = "Game, build, session, report and operation IDs must be valid identifiers";
const std::string self_uninstall = "Use self uninstall [--remove-data]";
const std::string self_shortcut = "Use self shortcut create [--game GAME] or self shortcut remove";
const std::string update_shape =
    "Use update GAME --after-exit --build BUILD [--session SESSION], or update GAME [--launch]";
const std::string bad_setting = "Setting value must be bounded valid JSON";

struct Case {
    Line line;
    Expect expect;
};

// Brackets make empty arguments and embedded spaces visible in a failure trace: {"install", ""} is
// shown as [install][].
std::string shown(const Line& line) {
    std::string text;
    for (const auto& argument : line) text += "[" + argument + "]";
    return text;
}

// A number inside `depth` arrays stands that deep.
std::string nested_arrays(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Every command form of the grammar in its order, then the maintenance forms,
// with flags, value options and global options in mixed order.
const std::vector<Case> accepted_lines{
    {{"list", "--json"}, accepted_as({"list"}, true)},
    {{"--json", "list"}, accepted_as({"list"}, true)},
    {{"available"}, accepted()},
    {{"--data-dir", "/Volumes/Games/Zarnu", "notices"},
     {.arguments = Line{"notices"}, .data_dir = "/Volumes/Games/Zarnu", .data_dir_given = true}},
    {{"preload", "--build", "2.0.1", "moonfall"}, accepted()},
    {{"preloads", "discard", "moonfall", "--build", "2.0.1"}, accepted()},
    {{"preloads"}, accepted()},
    {{"status", "moonfall", "--json"}, accepted_as({"status", "moonfall"}, true)},
    {{"manage", "moonfall"}, accepted()},
    {{"locations", "moonfall"}, accepted()},
    {{"self", "status"}, accepted()},
    {{"self", "--json", "update"}, accepted_as({"self", "update"}, true)},
    {{"self", "cleanup"}, accepted()},
    {{"service", "status", "--cached"}, accepted()},
    {{"crashes", "list", "--all"}, accepted()},
    {{"crashes", "cleanup"}, accepted()},
    {{"agreements", "show", "terms"}, accepted()},
    {{"agreements", "agree", "--age-16-or-older", "terms", "--agreement-version", "3"}, accepted()},
    {{"agreements", "agree", "terms", "--agreement-version", "3"}, accepted()},
    {{"agreements", "withdraw", "terms"}, accepted()},
    {{"agreements"}, accepted()},
    {{"crashes", "show", "r-17"}, accepted()},
    {{"crashes", "discard", "r-17"}, accepted()},
    {{"crashes", "restore", "r-17"}, accepted()},
    {{"crashes", "delete", "--confirm-report", "r-17", "r-17"}, accepted()},
    {{"crashes", "send", "r-17", "--consent-version", "Consent 2026-01", "--age-16-or-older"}, accepted()},
    {{"crashes", "send", "r-17", "--consent-version", "2"}, accepted()},
    {{"settings", "get"}, accepted()},
    {{"settings", "set", "Window Size", "{\"height\":720,\"width\":1280}"}, accepted()},
    {{"settings", "set", "theme", "\"dark\""}, accepted()},
    {{"settings", "set", "volume", "-3"}, accepted()},
    {{"settings", "set", "deep", nested_arrays(64)}, accepted()},
    {{"operations", "list"}, accepted()},
    {{"operations", "show", "op-1"}, accepted()},
    {{"operations", "wait", "op-1"}, accepted()},
    {{"operations", "cancel", "op-1"}, accepted()},
    {{"operations", "retry", "op-1"}, accepted()},
    {{"repository", "configure", "--root", "/keys/root.json", "--origin", "https://repo.example"}, accepted()},
    {{"repository", "configure", "--ca-bundle", "ca.pem", "--origin", "https://repo.example", "--root", "r"},
     accepted()},
    {{"updates", "check", "--background"}, accepted()},
    {{"updates", "show", "moonfall"}, accepted()},
    {{"updates", "defer", "--build", "2.0.1", "moonfall"}, accepted()},
    {{"install", "--launch", "moonfall"}, accepted()},
    {{"install", "moonfall", "--launch"}, accepted()},
    {{"update", "moonfall"}, accepted()},
    {{"update", "moonfall", "--launch"}, accepted()},
    {{"update", "moonfall", "--session", "s-9", "--after-exit", "--build", "2.0.1"}, accepted()},
    // A value that looks like a global option is the value.
    {{"update", "moonfall", "--after-exit", "--build", "--json"}, accepted()},
    {{"repair", "moonfall"}, accepted()},
    {{"verify", "moonfall"}, accepted()},
    {{"rollback", "moonfall"}, accepted()},
    {{"launch", "moonfall", "--play-current"}, accepted()},
    {{"observe", "--session", "s-9", "moonfall"}, accepted()},
    {{"uninstall", "moonfall", "--remove-saves", "--confirm-game", "moonfall"}, accepted()},
    {{"channel", "set", "moonfall", "beta"}, accepted()},
    {{"channel", "unlock", "moonfall"}, accepted()},
    {{"open", "moonfall", "content"}, accepted()},
    {{"open", "moonfall", "saves", "--json"}, accepted_as({"open", "moonfall", "saves"}, true)},
    {{"open", "moonfall", "state"}, accepted()},
    {{"self", "uninstall"}, accepted()},
    {{"self", "uninstall", "--json", "--remove-data"}, accepted_as({"self", "uninstall", "--remove-data"}, true)},
    {{"self", "shortcut", "create"}, accepted()},
    {{"self", "shortcut", "remove"}, accepted()},
    {{"self", "shortcut", "create", "--game", "moonfall"}, accepted()},
    {{"--data-dir", "--json", "list"},
     {.arguments = Line{"list"}, .data_dir = "--json", .data_dir_given = true}},
};

// An empty line asks for help, and so does one that holds nothing but --json. The word "help"
// stays in the arguments, while "--help" is removed like the other global options. What remains is
// returned even if it names no known command.
const std::vector<Case> help_lines{
    {{}, help_for({})},
    {{"--json"}, help_for({}, true)},
    {{"help"}, help_for({"help"})},
    {{"--help"}, help_for({})},
    {{"--json", "--help"}, help_for({}, true)},
    // Help skips validation.
    {{"install", "moonfall", "--help"}, help_for({"install", "moonfall"})},
    {{"frobnicate", "--help", "--launch"}, help_for({"frobnicate", "--launch"})},
    {{"--help", "--data-dir", "/d", "uninstall", "x"},
     {.arguments = Line{"uninstall", "x"}, .help = true, .data_dir = "/d", .data_dir_given = true}},
};

// Many rows break more than one rule, and the expected message then fixes which check runs first.
// For example, {"--data-dir", "a", "--data-dir"} is reported as a duplicate and not as a missing
// path, and {"uninstall", "Moon"} as unconfirmed and not as a bad identifier. Moving a check in
// the parser can therefore change the result of rows that seem unrelated to it.
const std::vector<Case> refused_lines{
    // Global options.
    {{"--json", "list", "--json"}, usage("Duplicate global option: --json")},
    {{"--help", "--help"}, usage("Duplicate global option: --help")},
    {{"--data-dir", "a", "--data-dir"}, usage("Duplicate global option: --data-dir")},
    {{"list", "--data-dir"}, usage("--data-dir needs a nonempty path")},
    {{"--data-dir", "", "list"}, usage("--data-dir needs a nonempty path")},
    // Values.
    {{"update", "moonfall", "--build"}, usage("Option needs a nonempty value: --build")},
    {{"update", "moonfall", "--build", ""}, usage("Option needs a nonempty value: --build")},
    {{"self", "shortcut", "create", "--game"}, usage("Option needs a nonempty value: --game")},
    {{"list", "--keep-bytes"}, usage("Option needs a nonempty value: --keep-bytes")},
    // A "--help" in a value position is a value, so the line is validated.
    {{"update", "moonfall", "--session", "--help"}, usage(update_shape)},
    // The single word "help" is help; with anything after it, it is a command.
    {{"help", "install"}, usage(unknown)},
    // Maintenance forms, judged before the grammar.
    {{"self", "uninstall", "--remove-data", "--remove-data"}, usage(self_uninstall)},
    {{"self", "uninstall", "now"}, usage(self_uninstall)},
    {{"self", "shortcut"}, usage(self_shortcut)},
    {{"self", "shortcut", "remove", "--game", "moonfall"}, usage(self_shortcut)},
    {{"self", "shortcut", "create", "--game", "moonfall", "extra"}, usage(self_shortcut)},
    {{"self", "shortcut", "create", "--launch", "moonfall"}, usage(self_shortcut)},
    {{"self", "shortcut", "create", "--game", "Moon Fall"}, usage(bad_id)},
    // Lookup.
    {{"self", "restart"}, usage(unknown)},
    {{"self", "status", "now"}, usage(operand_count)},
    {{"agreements", "terms"}, usage(operand_count)},
    {{"agreements", "show"}, usage(operand_count)},
    {{"frobnicate"}, usage(unknown)},
    {{"Install", "moonfall"}, usage(unknown)},
    {{""}, usage(unknown)},
    {{"--", "list"}, usage(unknown)},
    {{"--list"}, usage(unknown)},
    // Option scan.
    {{"install", "moonfall", "--launch", "--launch"}, usage("Duplicate option: --launch")},
    {{"update", "moonfall", "--build", "a", "--build", "b"}, usage("Duplicate or missing option value: --build")},
    {{"install", "moonfall", "--build", "b"}, usage("Unsupported option: --build")},
    {{"install", "moonfall", "--"}, usage("Unsupported option: --")},
    {{"install", "moonfall", "--launch=yes"}, usage("Unsupported option: --launch=yes")},
    {{"list", "--keep-bytes", "5"}, usage("Unsupported option: --keep-bytes")},
    {{"list", "--confirm-cleanup", std::string(64, 'a')}, usage("Unsupported option: --confirm-cleanup")},
    {{"list", "--create", "x"}, usage("Unsupported option: --create")},
    // A lone or single dash is an operand, so the count refuses it.
    {{"install", "moonfall", "-"}, usage(operand_count)},
    {{"list", "-v"}, usage(operand_count)},
    // The operand count comes before empty operands.
    {{"install", ""}, usage(empty_operand)},
    {{"install", "moonfall", ""}, usage(operand_count)},
    {{"channel", "set", "", "beta"}, usage(empty_operand)},
    // Command rules.
    {{"uninstall", "moonfall"},
     refused("confirmation_required",
             "Specify uninstall GAME --confirm-game GAME; add --remove-saves only to delete saves")},
    {{"uninstall", "moonfall", "--confirm-game", "moonfall2"},
     refused("confirmation_required",
             "Specify uninstall GAME --confirm-game GAME; add --remove-saves only to delete saves")},
    {{"crashes", "delete", "r-17"},
     refused("confirmation_required", "Confirm the exact report with --confirm-report REPORT")},
    {{"crashes", "delete", "r-17", "--confirm-report", "r-18"},
     refused("confirmation_required", "Confirm the exact report with --confirm-report REPORT")},
    {{"agreements", "agree", "terms", "--age-16-or-older"},
     refused("agreement_version", "Read it with agreements show ID, then agree with --agreement-version VERSION")},
    {{"crashes", "send", "r-17", "--age-16-or-older"},
     refused("crash_consent", "Review the report, then supply its exact --consent-version")},
    {{"repository", "configure", "--origin", "https://repo.example"},
     usage("Repository setup needs --origin and an out-of-band trusted --root")},
    {{"repository", "configure", "--root", "r", "--ca-bundle", "ca.pem"},
     usage("Repository setup needs --origin and an out-of-band trusted --root")},
    {{"updates", "defer", "moonfall"}, usage("Deferral needs --build BUILD")},
    {{"preloads", "discard", "moonfall"}, usage("Removing a preload needs GAME --build BUILD")},
    // The rule comes before the identifier checks.
    {{"preloads", "discard", "Moon Fall"}, usage("Removing a preload needs GAME --build BUILD")},
    {{"uninstall", "Moon"}, refused("confirmation_required",
                                    "Specify uninstall GAME --confirm-game GAME; add --remove-saves only to delete saves")},
    {{"update", "moonfall", "--build", "2"}, usage(update_shape)},
    {{"update", "moonfall", "--session", "s"}, usage(update_shape)},
    {{"update", "moonfall", "--after-exit"}, usage(update_shape)},
    {{"update", "moonfall", "--after-exit", "--session", "s"}, usage(update_shape)},
    {{"update", "moonfall", "--after-exit", "--build", "2", "--launch"}, usage(update_shape)},
    {{"settings", "set", "volume", "1.5"}, usage(bad_setting)},
    {{"settings", "set", "theme", "{\"a\":1,\"a\":2}"}, usage(bad_setting)},
    {{"settings", "set", "deep", nested_arrays(65)}, usage(bad_setting)},
    {{"settings", "set", "theme", "dark"}, usage(bad_setting)},
    {{"settings", "set", "theme", "{\"a\":1} x"}, usage(bad_setting)},
    {{"open", "moonfall", "logs"}, usage("Open expects content, saves or state")},
    {{"open", "moonfall", "Saves"}, usage("Open expects content, saves or state")},
    // Identifiers.
    {{"status", "Moonfall"}, usage(bad_id)},
    {{"uninstall", "Moon", "--confirm-game", "Moon"}, usage(bad_id)},
    {{"operations", "show", "op_1"}, usage(bad_id)},
    {{"install", "con"}, usage(bad_id)},
    {{"install", std::string(81, 'a')}, usage(bad_id)},
    {{"preload", "moonfall", "--build", "2.0_1"}, usage(bad_id)},
    {{"observe", "moonfall", "--session", "S-9"}, usage(bad_id)},
    {{"update", "moonfall", "--after-exit", "--build", "2", "--session", ".."}, usage(bad_id)},
    {{"channel", "set", "moonfall", "Beta"}, usage(bad_id)},
    {{"channel", "set", "Moon", "beta"}, usage(bad_id)},
};

// Runs one row. The default folder is a parameter so that a test can pass an empty one; the last
// argument to the parser is null because these rows do not ask for the early --json report.
void expect_line(const Case& c, const fs::path& default_data_dir = default_dir) {
    SCOPED_TRACE(shown(c.line));
    const Expect& expect = c.expect;
    if (!expect.code.empty()) {
        try {
            parse_cli_entry(c.line, default_data_dir, nullptr);
            // Reached when the parser returns instead of throwing. It records a failure without
            // ending the test, so the rows that follow still run.
            ADD_FAILURE() << "accepted";
        } catch (const Error& refusal) {
            EXPECT_EQ(refusal.code, expect.code);
            EXPECT_EQ(std::string(refusal.what()), expect.message);
            // A refused line must carry no follow-up steps; the advice is in the message itself.
            EXPECT_TRUE(refusal.next_steps.empty());
        }
        return;
    }
    try {
        const CliEntry entry = parse_cli_entry(c.line, default_data_dir, nullptr);
        // Without explicit arguments, the parser must return the line exactly as it was given,
        // options in their original order included.
        EXPECT_EQ(entry.arguments, expect.arguments.value_or(c.line));
        EXPECT_EQ(entry.json, expect.json);
        EXPECT_EQ(entry.help, expect.help);
        EXPECT_EQ(entry.data_dir, expect.data_dir);
        EXPECT_EQ(entry.data_dir_given, expect.data_dir_given);
    } catch (const Error& refusal) {
        // Turns an unexpected refusal into a failure that shows its code and text. Without the
        // catch, the exception would end the test at the first such row.
        ADD_FAILURE() << "refused " << refusal.code << ": " << refusal.what();
    }
}

TEST(ParseCliEntry, AcceptsEveryCommandForm) {
    for (const auto& c : accepted_lines) expect_line(c);
}

TEST(ParseCliEntry, HelpSkipsValidation) {
    for (const auto& c : help_lines) expect_line(c);
}

TEST(ParseCliEntry, RefusesWithTheFirstFailingCheck) {
    for (const auto& c : refused_lines) expect_line(c);
}

// The bootstrap forwards an accepted command's arguments to the launcher,
// with "--json" first when it was given; the launcher must read them as the
// same command and never as a request for help.
TEST(ParseCliEntry, ForwardedArgumentsParseAsTheSameCommand) {
    for (const auto& c : accepted_lines) {
        SCOPED_TRACE(shown(c.line));
        const CliEntry entry = parse_cli_entry(c.line, default_dir, nullptr);
        // Both forms are tried for each line, whether or not the line itself had --json. The
        // parsed arguments no longer contain the global option, so adding one in front must not
        // count as a duplicate.
        for (const bool json_first : {false, true}) {
            Line forwarded = entry.arguments;
            if (json_first) forwarded.insert(forwarded.begin(), "--json");
            const CliEntry again = parse_cli_entry(forwarded, default_dir, nullptr);
            // The hard row is {"update", "moonfall", "--after-exit", "--build", "--json"}: with
            // "--json" put in front, the first one is the global option and the last one must
            // remain the build value.
            EXPECT_EQ(again.arguments, entry.arguments);
            EXPECT_EQ(again.json, json_first);
            EXPECT_FALSE(again.help);
        }
    }
}

TEST(ParseCliEntry, BoundsComeBeforeTheCount) {
    // The length is spelled out because a plain literal would end at the NUL. Four letters, the
    // NUL and four more make 9.
    const std::string nul_argument("moon\0fall", 9);
    // 126 operands plus "settings" and "set" make 128 arguments, the most that is allowed.
    Line longest_line(126, "x");
    longest_line.insert(longest_line.begin(), {"settings", "set"});
    Line too_many = longest_line;
    too_many.push_back("x");
    Line too_many_with_nul = too_many;
    // This line breaks two rules at once, 129 arguments and a NUL inside one of them. The table
    // expects the complaint about the argument, so the arguments are checked before they are
    // counted.
    too_many_with_nul[5] = nul_argument;
    const std::string bound = "CLI argument exceeds its bound or contains NUL";
    // The size limit for one argument is 16384 bytes: 16382 letters plus two quotes just fit, and
    // one letter more does not. The last two rows show that neither --help nor being the value of
    // --data-dir exempts an argument from these checks.
    const std::vector<Case> cases{
        // 128 arguments reach validation, which refuses them for their operands.
        {longest_line, usage(operand_count)},
        {too_many, usage("CLI invocation exceeds 128 arguments")},
        {too_many_with_nul, usage(bound)},
        {{"settings", "set", "k", "\"" + std::string(16382, 'v') + "\""}, accepted()},
        {{"settings", "set", "k", "\"" + std::string(16383, 'v') + "\""}, usage(bound)},
        {{"install", nul_argument}, usage(bound)},
        {{"--help", nul_argument}, usage(bound)},
        {{"--data-dir", std::string("/a\0b", 4), "list"}, usage(bound)},
    };
    for (const auto& c : cases) expect_line(c);
}

TEST(ParseCliEntry, DataFolderMustNotBeEmpty) {
    // An empty default is refused both for a command and for the empty line that would otherwise
    // give help. Naming a folder on the line replaces the default, so the third call succeeds.
    expect_line({{"list"}, usage("Data directory must not be empty")}, fs::path());
    expect_line({{}, usage("Data directory must not be empty")}, fs::path());
    expect_line({{"--data-dir", "/d", "list"}, {.arguments = Line{"list"}, .data_dir = "/d", .data_dir_given = true}},
                fs::path());
}

// The caller learns about "--json" before any check can refuse the line, so
// it can answer the refusal in JSON; a "--json" that is a value is no request.
TEST(ParseCliEntry, JsonRequestedIsSetBeforeRefusals) {
    // Holds the two outcomes separately, because a line can ask for JSON and still be refused.
    struct JsonCase {
        Line line;
        bool requested;
        bool refused;
    };
    // In {"list", "--keep-bytes", "--json"} the --json is the value of an option that list does
    // not support, so the line is refused and no JSON was requested. The 16385-byte argument shows
    // that the flag is set even before the size check.
    const std::vector<JsonCase> cases{
        {{"--json", "list", "--json"}, true, true},
        {{"frobnicate", "--json"}, true, true},
        {{"install", "moonfall", "--json", std::string(16385, 'x')}, true, true},
        {{"list", "--json"}, true, false},
        {{"list"}, false, false},
        {{"--data-dir", "--json", "list"}, false, false},
        {{"update", "moonfall", "--after-exit", "--build", "--json"}, false, false},
        {{"list", "--keep-bytes", "--json"}, false, true},
        {{"list", "--origin"}, false, true},
        {{"--help", "--json", "--help"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.line));
        // Starts as false for each row, so a request left over from the row before cannot pass for
        // this one.
        bool requested = false;
        bool refused = false;
        try {
            const CliEntry entry = parse_cli_entry(c.line, default_dir, &requested);
            // Runs for accepted lines only, where the early report and the parsed entry must
            // agree.
            EXPECT_EQ(entry.json, c.requested);
        } catch (const Error&) {
            refused = true;
        }
        EXPECT_EQ(requested, c.requested);
        EXPECT_EQ(refused, c.refused);
    }
    // Starts as true on purpose: a line without --json must not reset it. A caller therefore has
    // to set the variable to false itself before the call.
    bool untouched = true;
    parse_cli_entry({"list"}, default_dir, &untouched);
    EXPECT_TRUE(untouched) << "the pre-scan only ever sets the flag";
}

struct TakeCase {
    Line list;
    std::string name;
    std::optional<std::string> result;  // refusal when not set; for a flag, "1" or "0"
    std::string message;
    // The list expected after a success. Rows that expect a refusal leave it empty, since the list
    // is then compared with the original.
    Line after;
};

// Shared by both helpers, with take wrapping the one under test so that each returns a string.
void expect_take(const TakeCase& c, const std::function<std::string(Line&, std::string_view)>& take) {
    SCOPED_TRACE(shown(c.list) + " " + c.name);
    // Works on a copy because take removes what it finds, and the original is needed to check that
    // a refusal left the list alone.
    Line list = c.list;
    if (c.result) {
        EXPECT_EQ(take(list, c.name), *c.result);
        EXPECT_EQ(list, c.after);
        return;
    }
    EXPECT_ZARNU_ERROR(take(list, c.name), "usage", c.message);
    EXPECT_EQ(list, c.list) << "a refusal changes nothing";
}

TEST(CliOption, TakesTheFirstOccurrenceOutsideValues) {
    // The list is walked from the left, and a value option takes the argument after it along. In
    // {"--session", "--build", "--build", "B"} the first --build is the value of --session, so the
    // second one matches and gives B. An empty value is returned as it stands here, although
    // parse_cli_entry refuses one. A value option at the end of the list is refused even when
    // another name was asked for, unless the match came first.
    const std::vector<TakeCase> cases{
        {{"--build", "A", "--build", "B"}, "--build", "A", "", {"--build", "B"}},
        {{"install", "g"}, "--build", "F", "", {"install", "g"}},
        {{"update", "g", "--build", "", "x"}, "--build", "", "", {"update", "g", "x"}},
        {{"x", "--name", "--json", "y"}, "--name", "--json", "", {"x", "y"}},
        // A name in a value position is passed over.
        {{"--session", "--build", "--build", "B"}, "--build", "B", "", {"--session", "--build"}},
        {{"--origin", "--launch"}, "--launch", "F", "", {"--origin", "--launch"}},
        {{"a", "--build"}, "--build", std::nullopt, "--build needs a value", {}},
        {{"a", "--name"}, "--name", std::nullopt, "--name needs a value", {}},
        {{"--root", "r", "--session"}, "--build", std::nullopt, "--session needs a value", {}},
        // The match stops the walk before a later option could refuse.
        {{"--build", "A", "--session"}, "--build", "A", "", {"--session"}},
    };
    for (const auto& c : cases) {
        // "F" is the fallback for a name that is not found. Rows that expect it also expect the
        // list unchanged.
        expect_take(c, [](Line& list, std::string_view name) { return cli_option(list, name, "F"); });
    }
}

TEST(CliFlag, RemovesTheFirstOccurrenceOutsideValues) {
    // In {"--origin", "--launch", "--launch"} the first --launch belongs to --origin, so the
    // second is removed and the pair stays together. One call removes one occurrence; a later
    // repeat is left in the list.
    const std::vector<TakeCase> cases{
        {{"--origin", "--launch", "--launch"}, "--launch", "1", "", {"--origin", "--launch"}},
        {{"install", "--launch", "g", "--launch"}, "--launch", "1", "", {"install", "g", "--launch"}},
        {{"install", "g"}, "--launch", "0", "", {"install", "g"}},
        {{"--build", "--launch"}, "--launch", "0", "", {"--build", "--launch"}},
        // A member of the value options named as a flag is found at its own place.
        {{"x", "--build"}, "--build", "1", "", {"x"}},
        {{"--session"}, "--launch", std::nullopt, "--session needs a value", {}},
        {{"install", "g", "--confirm-cleanup"}, "--all", std::nullopt, "--confirm-cleanup needs a value", {}},
    };
    for (const auto& c : cases) {
        expect_take(c, [](Line& list, std::string_view name) { return cli_flag(list, name) ? "1" : "0"; });
    }
}

// SHA-256 of the usage text as written out for users, taken once from that
// text outside this code.
constexpr std::string_view usage_text_sha256 = "d6099e54f9238e38120d8bd75a1d8153a65e498cf1c064ebc9239db3f4fd3996";

TEST(CliHelp, IsTheUsageTextByteForByte) {
    const std::string text = cli_help();
    EXPECT_EQ(text.size(), 1402u);
    // The digest fixes the exact bytes, so even a small edit to the help text fails here. The size
    // check above gives a first hint whether text was added or lost.
    EXPECT_EQ(digest(text, "sha256"), usage_text_sha256);
    // Stops the test on an empty text, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        SCOPED_TRACE(line);
        // Needed before back() below for the same reason, and it also rules out blank lines.
        ASSERT_FALSE(line.empty());
        EXPECT_NE(line.back(), ' ');
        EXPECT_EQ(line.starts_with("  "), count >= 3 && count <= 24);
    }
    EXPECT_EQ(count, 25);
    // A second call must give the same text, so nothing may build up between calls.
    EXPECT_EQ(cli_help(), text);
}

// The inputs the fuzz target starts from, replayed through its own check.
TEST(CliEntryFuzzCheck, SeedCorpusKeepsThePromises) {
    const fs::path corpus = fs::path(ZARNU_SOURCE_DIR) / "fuzz" / "corpus" / "cli_entry";
    int seeds = 0;
    // A missing folder makes the iterator throw, which fails the test. The order of the files is
    // unspecified, so no seed may depend on another.
    for (const auto& file : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(file.path().filename().string());
        // Opened as binary so that the seed bytes reach the check unchanged.
        std::ifstream in(file.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty optional is the passing result; the file name in the trace identifies a seed
        // that fails.
        EXPECT_EQ(testing::check_cli_entry_input(input), std::nullopt);
        ++seeds;
    }
    // Without this, a folder with no files in it would pass, as the loop body would never run.
    EXPECT_GT(seeds, 0) << "no seeds in " << corpus;
}

TEST(CliEntryFuzzCheck, SplitsAtTheSeparatorAndKeepsNul) {
    EXPECT_EQ(testing::split_cli_input(""), Line{});
    EXPECT_EQ(testing::split_cli_input("list"), Line{"list"});
    // A newline ends an argument rather than starting another, so "list\n" is one argument and
    // "install\n\n" is two, the second one empty. Empty input gives no arguments at all.
    EXPECT_EQ(testing::split_cli_input("list\n"), Line{"list"});
    EXPECT_EQ(testing::split_cli_input("install\n\n"), (Line{"install", ""}));
    // The explicit lengths keep the NUL inside the strings: 5 bytes go in, and arguments of 3
    // bytes and 1 byte come out. The extra parentheses stop the macro from splitting at the comma
    // within the braces.
    EXPECT_EQ(testing::split_cli_input(std::string("a\0b\nc", 5)), (Line{std::string("a\0b", 3), "c"}));
}

}  // namespace
}  // namespace zarnu
