/*
 * Matches the words of two `self` commands and turns them into maintenance work. Both command
 * functions first strip "--json", then answer an empty value when the command is not theirs, so a
 * caller can tell "not mine" from a malformed line, which throws. Uninstalling only produces an
 * argument list here, for a helper runtime that is prepared by a separate call; shortcut commands
 * act at once through the installer and answer JSON.
 */
#include "app/maintenance/maintenance_commands.hpp"

#include <string_view>

#include "app/data_folder/native_install.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The words without every "--json"; `json_given` is set when one was taken out.
std::vector<std::string> without_json(const std::vector<std::string>& arguments, bool& json_given) {
    std::vector<std::string> words;
    for (const std::string& argument : arguments) {
        // Only ever set to true, so callers must start the flag at false.
        if (argument == "--json") json_given = true;
        else words.push_back(argument);
    }
    return words;
}

// Matches the first two words alone; what follows them is left for the caller to judge.
bool is_command(const std::vector<std::string>& words, std::string_view second) {
    return words.size() >= 2 && words[0] == "self" && words[1] == second;
}

json path_texts(const std::vector<fs::path>& paths) {
    json texts = json::array();
    for (const fs::path& path : paths) texts.push_back(path_utf8(path));
    return texts;
}

}  // namespace

std::vector<std::string> maintenance_arguments(const std::vector<std::string>& arguments,
                                               const fs::path& data_folder) {
    bool json_given = false;
    const std::vector<std::string> words = without_json(arguments, json_given);
    if (!is_command(words, "uninstall")) return {};
    // The helper runs in its own folder, so a relative data folder would name
    // a place inside the launcher version.
    const std::string folder = path_utf8(fs::absolute(data_folder).lexically_normal());
    std::vector<std::string> vector = {"uninstall", "--data-dir", folder};
    // `is_command` has guaranteed two words, so the start is at most `end()` and a bare `self
    // uninstall` skips the loop.
    for (auto word = words.begin() + 2; word != words.end(); ++word) {
        // Repetitions pass: refusing them is the grammar's business.
        require(*word == "--remove-data", "usage", "Use self uninstall [--remove-data]");
        vector.push_back(*word);
    }
    // Added once at the end, wherever and however often it was given: `--json self uninstall
    // --remove-data` becomes `uninstall --data-dir DATA --remove-data --json`.
    if (json_given) vector.push_back("--json");
    return vector;
}

json native_maintenance_control(const fs::path& data_folder, const std::vector<std::string>& arguments,
                                const std::function<bool()>&) {
    bool json_given = false;
    const std::vector<std::string> words = without_json(arguments, json_given);
    if (!is_command(words, "shortcut")) return nullptr;
    if (words.size() == 3 && words[2] == "remove") {
        const ShortcutRemoval removal = NativeInstaller::remove_shortcuts(data_folder);
        return {{"schema_version", 1},
                {"removed", path_texts(removal.removed)},
                {"changed", path_texts(removal.preserved)}};
    }
    // A game is taken from exactly five words. `self shortcut create --game` has four, leaves it
    // empty and fails the check below, as does an empty name; plain `create` has three and passes
    // with no game.
    const std::string game = words.size() == 5 && words[3] == "--game" ? words[4] : std::string();
    require(words.size() >= 3 && words[2] == "create" && (words.size() == 3 || !game.empty()), "usage",
            "Use self shortcut create [--game GAME] or self shortcut remove");
    // Empty now means that no game was asked for, which is not an identifier to check. A bad name
    // throws here, before the installer is called.
    if (!game.empty()) validate_identifier(game);
    const fs::path created = NativeInstaller::create_shortcut(data_folder, game, fs::path(), "");
    return {{"schema_version", 1}, {"created", path_utf8(created)}};
}

std::unique_ptr<MaintenanceRuntime> prepare_console_maintenance(LauncherStore& store, const json& reference,
                                                                const fs::path& data_folder,
                                                                const std::function<bool()>& interrupted, bool) {
    // Calling an empty `std::function` would throw, so it is tested first and counts as not
    // interrupted.
    require(!(interrupted && interrupted()), "cancelled", "Uninstall cancelled");
    return MaintenanceRuntime::prepare(store, reference, "maintenance", data_folder);
}

}  // namespace zarnu
