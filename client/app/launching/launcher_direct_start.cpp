// The bootstrap becomes an installed launcher version: the active one, else
// the rollback, else the newest intact one, each tried once. A window start
// counts the starts of a version that never confirmed itself in the start
// marker: after one such start the version's files are checked in full, after
// two it is passed over. When no version runs, a window start of exactly
// "--launch GAME" becomes the game.

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/data_folder/launcher_version_reference.hpp"
#include "app/launching/bootstrap_launch.hpp"
#include "app/launching/game_direct_start.hpp"
#include "app/launching/launcher_start.hpp"
#include "domain/error.hpp"
#include "domain/json.hpp"
#include "platform/files/files.hpp"
#include "platform/processes/process_image.hpp"
#include "platform/storage/snapshot_verification.hpp"

namespace zarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t marker_limit = 4096;
// A start younger than this may still be coming up; it is not counted as failed.
constexpr std::int64_t settled_start_seconds = 30;

struct MarkerFacts {
    std::string sha;
    std::int64_t attempts = 0;
};

struct Failure {
    std::string code = "launcher_damaged";
    std::string message = "No installed Zarnu version could be started; run the Zarnu installer and choose Repair";
};

void write_standard_error(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const nlohmann::json& integer_member(const nlohmann::json& marker, const char* key, const nlohmann::json& fallback) {
    const auto found = marker.find(key);
    if (found == marker.end()) return fallback;
    require(found->is_number_integer(), "invalid_json", "Start marker value is not an integer");
    return *found;
}

// Compared without subtracting, so that no value from the file can overflow;
// the answer is that of "now - started_at > 29" wherever that is defined.
bool settled(const nlohmann::json& started_at, std::int64_t now) {
    const std::int64_t latest = now - settled_start_seconds;
    if (started_at.is_number_unsigned()) return latest >= 0 && started_at.get<std::uint64_t>() <= std::uint64_t(latest);
    return started_at.get<std::int64_t>() <= latest;
}

// Any failure to read the marker means no marker.
MarkerFacts read_marker_facts(const fs::path& data_root) {
    try {
        const auto marker = parse_json(read_file(start_marker(data_root), marker_limit), marker_limit);
        require(marker.is_object(), "invalid_json", "Start marker is not an object");
        static const nlohmann::json zero = 0;
        if (!settled(integer_member(marker, "started_at", zero), now_seconds())) return {};
        const auto& attempts = integer_member(marker, "attempts", zero);
        MarkerFacts facts;
        if (const auto sha = marker.find("manifest_sha256"); sha != marker.end())
            facts.sha = sha->get<std::string>();
        // A count beyond any signed value is as refused as 2.
        facts.attempts = attempts.is_number_unsigned() && attempts.get<std::uint64_t>() > 2
                             ? 2
                             : attempts.get<std::int64_t>();
        return facts;
    } catch (const std::exception&) {
        return {};
    }
}

// The record's failed candidate is never tried: it failed its first start,
// and the working versions are what the list is for.
std::vector<nlohmann::json> versions_to_try(const LauncherStore& view,
                                            const std::optional<LauncherStoreRecord>& chosen) {
    std::vector<nlohmann::json> listed;
    if (chosen) {
        add_candidate(listed, json_or_null(chosen->active));
        add_candidate(listed, json_or_null(chosen->rollback));
    }
    try {
        add_candidate(listed, view.fallback_active());
    } catch (const std::exception&) {
        // No intact version on disk: the list is what the record named.
    }
    const std::string failed = chosen ? failed_version(*chosen) : std::string();
    std::vector<nlohmann::json> versions;
    for (const auto& reference : listed) {
        if (failed.empty() || LauncherVersionReference::named_digest(reference) != failed)
            versions.push_back(reference);
    }
    return versions;
}

[[noreturn]] void become_version(BootstrapLaunch& launch, const nlohmann::json& reference, const MarkerFacts& marker,
                                 const std::vector<std::string>& arguments) {
    const LauncherStore& view = *launch.view;
    const LauncherManifest manifest = view.manifest(reference);
    const fs::path payload = view.payload(reference);
    const fs::path entry = present_entry(view, reference, manifest, launch.interface);
    const std::string sha = LauncherVersionReference::named_digest(reference);

    std::int64_t count = 1;
    if (!marker.sha.empty() && marker.sha == sha) {
        require(marker.attempts < 2, "launcher_damaged", "This Zarnu version failed to start twice");
        // It failed once already: damage is the likeliest reason.
        verify_snapshot_tree(manifest, payload, {});
        count = marker.attempts + 1;
    }
    if (launch.interface == "gui") mark_start(launch.data_root, sha, static_cast<std::int32_t>(count));

    // Restores the previous SIGINT action before the image goes.
    launch.console.reset();
    exec_process(entry, arguments, payload, cleared_startup_environment());
}

}  // namespace

int start_launcher_directly(BootstrapLaunch& launch, const std::optional<LauncherStoreRecord>& chosen) {
    const std::vector<nlohmann::json> versions = versions_to_try(*launch.view, chosen);
    const std::vector<std::string> arguments = launcher_arguments(launch.data_root, launch.forwarded);
    // Read once: every version of the list is compared with the same facts.
    const MarkerFacts marker = launch.interface == "gui" ? read_marker_facts(launch.data_root) : MarkerFacts{};

    Failure last;
    for (const auto& reference : versions) {
        try {
            become_version(launch, reference, marker, arguments);
        } catch (const Error& error) {
            write_standard_error("zarnu: launcher version unusable (" + error.code + "): " + error.what() + "\n");
            last = {error.code, error.what()};
        } catch (const std::exception& error) {
            write_standard_error("zarnu: launcher version unusable: " + std::string(error.what()) + "\n");
            last.message = error.what();
        }
    }

    const auto& given = launch.arguments;
    if (launch.interface == "gui" && given.size() == 2 && given[0] == "--launch") {
        write_standard_error("zarnu: starting " + given[1] + " directly; repair Zarnu by running its installer again\n");
        start_installed_game(launch.data_root, given[1], true);
        return 0;
    }
    throw Error(last.code, last.message);
}

}  // namespace zarnu
