/*
 * Checks a parsed bootstrap manifest in widening steps: the document's schema, ABI and kind, then
 * the platform, the stable entry point, the optional helpers and finally the whole file list. The
 * order matters, because the expected paths depend on the platform and the last sweep relies on
 * the helper declarations already being checked. The first broken rule ends the check with an
 * error.
 */
#include "domain/bootstrap_contract.hpp"

#include <string>

#include "domain/error.hpp"
#include "domain/manifest_values.hpp"

namespace zarnu {
namespace {

constexpr const char* windows_gui_entry = "bin/zarnu-bootstrap-gui.exe";
constexpr const char* shortcut_entry = "bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut";
constexpr const char* shortcut_metadata = "bin/ZarnuShortcut.app/Contents/Info.plist";

// A missing key counts as a mismatch, just like a wrong value.
bool has_integer(const nlohmann::json& document, const char* key, std::uint64_t expected) {
    const auto value = document.find(key);
    return value != document.end() && integer_equals(*value, expected);
}

// The mode must match exactly: an entry point listed as non-executable fails, and so does metadata
// listed as executable.
bool listed_with_mode(const SnapshotManifest& manifest, const std::string& path, bool executable) {
    const auto entry = manifest.files.find(path);
    return entry != manifest.files.end() && entry->second.executable == executable;
}

}  // namespace

void validate_bootstrap_contract(const SnapshotManifest& manifest) {
    const auto& document = manifest.document;
    const bool object = document.is_object();
    // The document is const, so reading "kind" with operator[] is undefined when the key is
    // absent; contains has to be tested first.
    require(object && has_integer(document, "schema_version", 1) && has_integer(document, "bootstrap_abi", 1) &&
                document.contains("kind") && document["kind"] == "zarnu-bootstrap-release",
            "launcher_incompatible", "Initial bootstrap schema or ABI is unsupported");

    const auto& platform = manifest.platform;
    const bool windows = platform == "windows-x86_64";
    const bool macos = platform == "macos-aarch64";
    require(windows || macos || platform == "linux-x86_64", "launcher_incompatible",
            "Initial bootstrap targets an unsupported platform");

    const std::string entry = windows ? "bin/zarnu-bootstrap.exe" : "bin/zarnu-bootstrap";
    require(manifest.executable == entry && listed_with_mode(manifest, entry, true), "launcher_incompatible",
            "Initial bootstrap has a missing or incompatible stable entry point");

    // Leaving the key out is fine on every platform. Once present it binds: a Linux manifest that
    // declares it is refused, even if the named file is listed.
    const bool has_gui = document.contains("gui_executable");
    require(!has_gui || (windows && document["gui_executable"] == windows_gui_entry &&
                         listed_with_mode(manifest, windows_gui_entry, true)),
            "invalid_native_package", "Initial bootstrap GUI entry must be its declared Windows windowed executable");

    const bool has_shortcut = document.contains("shortcut_executable");
    require(!has_shortcut || (macos && document["shortcut_executable"] == shortcut_entry &&
                              listed_with_mode(manifest, shortcut_entry, true) &&
                              listed_with_mode(manifest, shortcut_metadata, false)),
            "invalid_native_package",
            "macOS bootstrap launch documents need their declared native app helper and metadata");

    // Closes the set of executables. A Windows manifest that lists the GUI program as executable
    // but leaves out "gui_executable" passes the earlier checks and fails here.
    for (const auto& [path, file] : manifest.files) {
        if (!file.executable) continue;
        require(path == entry || (has_gui && path == windows_gui_entry) || (has_shortcut && path == shortcut_entry),
                "invalid_native_package", "Initial bootstrap snapshot contains an undeclared executable helper");
    }
}

}  // namespace zarnu
