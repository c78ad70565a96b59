// The startup health record: what a candidate launcher writes once it is
// ready, built so that the bootstrap can predict every byte of it.

#include <string>

#include "app/data_folder/launcher_manifest.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "domain/error.hpp"

namespace zarnu {
namespace {

// A floating-point 1.0 compares equal to the integer 1 as a JSON value, so
// the integer keys are checked for their type before the whole comparison.
bool holds_integer(const nlohmann::json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_number_integer();
}

}  // namespace

nlohmann::json LauncherManifest::startup_health(const nlohmann::json& attempt, std::uint64_t pid,
                                                std::string_view interface, bool console_interrupt) const {
    require((interface == "cli" || interface == "gui") && pid != 0, "launcher_health",
            "Launcher health needs its exact native process and interface");
    nlohmann::json record = {
        {"schema_version", 1},
        {"health_abi", 1},
        {"nonce", attempt.at("nonce")},
        {"manifest_sha256", LauncherVersionReference::from_json(attempt.at("reference")).manifest_sha256},
        {"build_id", build_id},
        {"pid", pid},
        {"interface", std::string(interface)},
        {"application_schema", 1},
        {"state", "ready"},
    };
    if (console_interrupt && interface == "cli") record["console_interrupt_abi"] = 1;
    return record;
}

bool LauncherManifest::matches_startup_health(const nlohmann::json& record, const nlohmann::json& attempt,
                                              std::uint64_t pid, std::string_view interface,
                                              bool console_interrupt) const {
    if (!record.is_object()) return false;
    for (const char* key : {"schema_version", "health_abi", "application_schema", "pid"}) {
        if (!holds_integer(record, key)) return false;
    }
    if (console_interrupt && interface == "cli") {
        if (!holds_integer(record, "console_interrupt_abi") || record.at("console_interrupt_abi") != 1) return false;
    }
    return record == startup_health(attempt, pid, interface, console_interrupt);
}

}  // namespace zarnu
