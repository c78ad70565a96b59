/*
 * Turns the JSON of a launcher descriptor into a LauncherManifest, or refuses it with an error
 * code that tells malformed input from an incompatible launcher. The public parse hands the
 * document to parse_fields and translates only the JSON library's exceptions, so errors raised by
 * the checks keep their own codes. parse_fields reads the shared snapshot part first, because the
 * later checks on the GUI entry and the helpers look paths up in its file list. A manifest is
 * returned only after every check has passed.
 */
#include "app/data_folder/launcher_manifest.hpp"

#include "domain/error.hpp"
#include "domain/json.hpp"
#include "domain/manifest_values.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/paths/paths.hpp"

namespace zarnu {
namespace {

constexpr std::size_t max_launcher_files = 4096;
constexpr std::size_t max_runtime_helpers = 16;

bool is_helper_role(const std::string& role) {
    return role == "crash-handler" || role == "maintenance" || role == "maintenance-gui";
}

// False both for a path the manifest does not list and for a listed file without the executable
// flag.
bool is_listed_executable(const SnapshotManifest& manifest, const std::string& path) {
    const auto entry = manifest.files.find(path);
    return entry != manifest.files.end() && entry->second.executable;
}

// Looks the key up with find rather than at, so that a missing contract is refused as
// "launcher_incompatible" and does not become parse's "invalid_manifest".
void require_contract_value(const nlohmann::json& document, const char* key, std::uint64_t expected) {
    const auto value = document.find(key);
    require(value != document.end(), "launcher_incompatible", "Launcher manifest lacks its runtime contract");
    require(integer_equals(*value, expected), "launcher_incompatible", "Unsupported launcher runtime contract");
}

// Needs the file list, executable and gui_executable of the manifest already filled, since each
// helper is compared with them. An empty list is accepted here.
void read_runtime_helpers(const nlohmann::json& helpers, LauncherManifest& manifest) {
    require(helpers.is_array() && helpers.size() <= max_runtime_helpers, "launcher_incompatible",
            "Native helper ownership must be a bounded list");
    for (const auto& helper : helpers) {
        // Three members with these three names present means no others: a helper with an extra
        // fourth key is refused.
        require(helper.is_object() && helper.size() == 3 && helper.contains("path") && helper.contains("role") &&
                    helper.contains("lease_abi"),
                "launcher_incompatible", "Native helper ownership fields are invalid");
        const auto path = helper.at("path").get<std::string>();
        const auto role = helper.at("role").get<std::string>();
        require(is_helper_role(role) && integer_equals(helper.at("lease_abi"), 1), "launcher_incompatible",
                "Unsupported native helper ownership contract");
        // The repeat test has to come before emplace, which would silently keep the first role: a
        // path listed as "maintenance" and again as "crash-handler" would otherwise pass.
        require(path != manifest.executable && path != manifest.gui_executable &&
                    is_listed_executable(manifest, path) && !manifest.runtime_helpers.contains(path),
                "launcher_incompatible", "Native helper is missing, repeated or overlaps a frontend");
        manifest.runtime_helpers.emplace(path, role);
    }
}

LauncherManifest parse_fields(const nlohmann::json& document) {
    // The object test comes first because at raises a JSON exception on other types; a missing key
    // raises one too, and parse reports it as "invalid_manifest".
    require(document.is_object() && integer_equals(document.at("schema_version"), 1) &&
                document.at("kind") == "zarnu-launcher-release",
            "unsupported_schema", "Unsupported launcher manifest; existing installation was preserved");
    require(integer_equals(document.at("bootstrap_abi"), 1) && integer_equals(document.at("health_abi"), 1),
            "launcher_incompatible", "This launcher needs another native bootstrap ABI");

    const auto& application_schema = document.at("application_schema");
    const auto minimum = positive_version(application_schema.at("minimum"));
    const auto maximum = positive_version(application_schema.at("maximum"));
    // Accepts ranges that include schema 1: 1 to 3 passes, while 2 to 3 fails because its minimum
    // is not below 2.
    require(minimum < 2 && maximum != 0, "launcher_incompatible",
            "This launcher cannot preserve the current application data schema");

    LauncherManifest manifest;
    // Assigns only the base part; the launcher's own fields keep their defaults until they are
    // filled below.
    static_cast<SnapshotManifest&>(manifest) = SnapshotManifest::parse(document);

    require_contract_value(document, "runtime_lease_abi", 2);
    require_contract_value(document, "staging_abi", 1);
    require_contract_value(document, "console_interrupt_abi", 1);

    // The limits themselves are allowed: 4096 files pass and 4097 are refused.
    require(manifest.archive_length <= launcher_archive_limit && manifest.expanded_length <= launcher_archive_limit &&
                manifest.files.size() <= max_launcher_files,
            "size_limit", "Launcher payload exceeds bounded native package limits");

    manifest.gui_executable = document.at("gui_executable").get<std::string>();
    validate_relative_path(manifest.gui_executable, true);
    require(is_listed_executable(manifest, manifest.gui_executable), "invalid_manifest",
            "GUI launcher executable is missing or not executable");
    require(manifest.gui_executable != manifest.executable, "invalid_manifest",
            "GUI and CLI need separate native entry points");

    read_runtime_helpers(document.at("runtime_helpers"), manifest);

    // A program the bootstrap does not know about would outlive every lease.
    for (const auto& [path, file] : manifest.files) {
        // Files without the executable flag need no owner. An executable such as "bin/tool" that
        // is neither entry point nor a declared helper refuses the whole manifest.
        if (!file.executable) continue;
        require(
            path == manifest.executable || path == manifest.gui_executable || manifest.runtime_helpers.contains(path),
            "launcher_incompatible", "Every native helper needs declared lifetime ownership");
    }

    // These can be constants because require_contract_value has already refused a document with
    // other values.
    manifest.runtime_lease_abi = 2;
    manifest.staging_abi = 1;
    manifest.console_interrupt_abi = 1;
    return manifest;
}

}  // namespace

LauncherManifest LauncherManifest::parse(const nlohmann::json& document) {
    try {
        return parse_fields(document);
    } catch (const nlohmann::json::exception&) {
        throw Error("invalid_manifest", "Launcher manifest has missing or malformed fields");
    }
}

std::string launcher_manifest_target() { return "launcher-" + native_platform() + ".manifest.json"; }

}  // namespace zarnu
