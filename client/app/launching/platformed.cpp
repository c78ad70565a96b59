/*
 * Looks for a description file beside the running executable, checks it strictly and keeps the
 * answer for the life of the process. The lookup by id goes through the cached accessor, which on
 * first use reads the file and hands its JSON to the parser; the parser can also be called alone
 * with any folder. A failed check throws and leaves the cache unfilled, whereas an absent file is
 * itself an answer and is cached as no game.
 */
#include "app/launching/platformed.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <system_error>

#include "domain/error.hpp"
#include "domain/identifier.hpp"
#include "domain/json.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t platform_file_limit = 16384;

// A key outside this set fails the whole parse, so a new field has to be added here as well as
// read in the parser.
const std::set<std::string, std::less<>> known_keys{"ca_bundle",  "build", "channel",       "crash_service",
                                                    "executable", "game_id", "name", "schema_version"};

// Fetches a required string of 1 to `maximum` bytes; the limit counts UTF-8 bytes, not characters.
// An embedded NUL is refused because a C string made from the value would end there early.
std::string text(const nlohmann::json& json, const std::string& key, std::size_t maximum) {
    const auto found = json.find(key);
    require(found != json.end() && found->is_string(), "platformed_config",
            "zarnu-platform.json needs a \"" + key + "\" text");
    const auto& value = found->get_ref<const std::string&>();
    require(!value.empty() && value.size() <= maximum && value.find('\0') == std::string::npos, "platformed_config",
            "zarnu-platform.json has an unusable \"" + key + "\"");
    return value;
}

bool version_one(const nlohmann::json& json) {
    if (!json.is_object()) return false;
    const auto found = json.find("schema_version");
    if (found == json.end()) return false;
    // A typed read would take true for 1; a version that is no number is the
    // library's type error, as it is for text.
    if (!found->is_number())
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(found->type_name()),
                                                 &*found);
    // Compares by numeric value, so 1.0 passes as well as 1.
    return *found == 1;
}

// After the scheme, "host:8443" passes, while "host/" and an empty rest do not. The scheme is
// compared case-sensitively, so an upper-case one is refused.
bool plain_https_origin(std::string_view service) {
    constexpr std::string_view scheme = "https://";
    if (service.substr(0, scheme.size()) != scheme || service.size() == scheme.size()) return false;
    // A port is fine; a path (even a lone "/"), query, fragment or user part is not.
    return service.find_first_of(std::string_view("/?#@ \t\\"), scheme.size()) == std::string_view::npos;
}

std::optional<PlatformedGame> read_platform_file() {
    const fs::path folder = current_executable_path().parent_path();
    const fs::path file = folder / "zarnu-platform.json";
    std::error_code unknown;
    // The link itself is inspected, not its target: a dangling link counts as present and fails in
    // the read instead of passing for no file.
    const auto status = fs::symlink_status(file, unknown);
    if (unknown || status.type() == fs::file_type::not_found) return std::nullopt;
    return parse_platformed_game(parse_json(read_file(file, platform_file_limit), platform_file_limit), folder);
}

}  // namespace

PlatformedGame parse_platformed_game(const nlohmann::json& json, const fs::path& folder) {
    // Has to come first: it also turns away anything that is not an object, so the key loop and
    // the lookups below work on named members.
    require(version_one(json), "platformed_config", "zarnu-platform.json is not a version 1 platform file");
    for (const auto& [key, value] : json.items())
        require(known_keys.count(key) == 1, "platformed_config", "zarnu-platform.json has an unknown field: " + key);

    PlatformedGame game;
    game.game_id = text(json, "game_id", 128);
    // The id becomes a folder name in `platformed_data_root`, so it is checked before a path can
    // be built from it.
    validate_identifier(game.game_id);
    game.name = text(json, "name", 200);
    game.build = text(json, "build", 128);
    validate_identifier(game.build);
    // Only an absent channel gets the default; one that is present but empty or not a string fails
    // like any other text.
    game.channel = json.contains("channel") ? text(json, "channel", 128) : "stable";
    validate_identifier(game.channel);
    game.directory = fs::absolute(folder).lexically_normal();
    // Joined onto `directory`, which must therefore be set before this line.
    game.executable = safe_join(game.directory, text(json, "executable", 4096), true);
    game.crash_service = text(json, "crash_service", 2048);
    require(plain_https_origin(game.crash_service), "platformed_config",
            "zarnu-platform.json needs \"crash_service\" as a plain https:// origin");
    if (json.contains("ca_bundle")) game.ca_bundle = safe_join(game.directory, text(json, "ca_bundle", 4096), true);
    return game;
}

const std::optional<PlatformedGame>& platformed_game() {
    static std::mutex reading;
    static std::atomic<bool> read{false};
    static std::optional<PlatformedGame> value;

    // Once read, the value never changes, so readers need no lock.
    if (read.load(std::memory_order_acquire)) return value;
    std::lock_guard<std::mutex> hold(reading);
    // Another thread may have finished the reading while this one waited. The mutex already orders
    // that write, so a relaxed load is enough here.
    if (!read.load(std::memory_order_relaxed)) {
        // A failure leaves the value unread: the next caller tries again.
        value = read_platform_file();
        // Stored after the assignment and paired with the acquire load above: a thread that sees
        // true also sees the complete value.
        read.store(true, std::memory_order_release);
    }
    return value;
}

const PlatformedGame* platformed_game(std::string_view id) {
    const auto& game = platformed_game();
    // The pointer refers to the static value, so the caller must not free it.
    return game && game->game_id == id ? &*game : nullptr;
}

fs::path platformed_data_root(const PlatformedGame& game) {
    return user_data_root() / "platformed" / game.game_id;
}

}  // namespace zarnu
