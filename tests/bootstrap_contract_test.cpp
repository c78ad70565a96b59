/*
 * Pins down which bootstrap manifests validate_bootstrap_contract accepts, and with which code and
 * message it refuses the others. Each refusal starts from a manifest that passes, which is parsed
 * first and broken in memory afterwards, so the bad values reach the validator without going
 * through the parser again. A manifest carries its raw JSON document beside the parsed platform,
 * executable and file list, and a case may change one of them and leave the rest. The order in
 * which the rules are applied is tested too, since it decides which message a doubly broken
 * manifest gets.
 */
#include "domain/bootstrap_contract.hpp"

#include <functional>

#include "package_documents.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using nlohmann::json;

// Fixed places, not examples: a helper or GUI declared under another path is refused even if it is
// otherwise complete.
constexpr const char* shortcut_helper = "bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut";
constexpr const char* shortcut_plist = "bin/ZarnuShortcut.app/Contents/Info.plist";
constexpr const char* windows_gui = "bin/zarnu-bootstrap-gui.exe";

SnapshotManifest bootstrap(const std::string& platform, bool with_shortcut) {
    return SnapshotManifest::parse(testing::bootstrap_document(platform, with_shortcut));
}

// Touches the file list only. Declaring a file in the document is a separate step, which lets the
// cases test a file that is listed but not declared, and the reverse. An entry already at the path
// is replaced.
void list(SnapshotManifest& manifest, const std::string& path, bool executable) {
    manifest.files[path] = PackageFile{1, testing::test_digest(), executable};
}

// with_shortcut chooses the starting manifest and mutate then breaks it. The starting manifest has
// to be one that AcceptsEachPlatformsShape covers, or a refusal could have another cause than the
// mutation.
struct ContractCase {
    const char* name;
    const char* platform;
    bool with_shortcut;
    std::function<void(SnapshotManifest&)> mutate;
    const char* code;
    const char* message;
};

// The error code alone does not tell which rule refused: the first three messages share
// launcher_incompatible, the last three invalid_native_package. The cases therefore compare the
// message as well.
constexpr const char* schema_message = "Initial bootstrap schema or ABI is unsupported";
constexpr const char* platform_message = "Initial bootstrap targets an unsupported platform";
constexpr const char* entry_message = "Initial bootstrap has a missing or incompatible stable entry point";
constexpr const char* gui_message = "Initial bootstrap GUI entry must be its declared Windows windowed executable";
constexpr const char* shortcut_message =
    "macOS bootstrap launch documents need their declared native app helper and metadata";
constexpr const char* undeclared_message = "Initial bootstrap snapshot contains an undeclared executable helper";

void expect_refused(const std::vector<ContractCase>& cases) {
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        // Built anew for every case, so no mutation carries over to the next. mutate runs outside
        // the expectation, so an error thrown by the mutation itself does not count as a refusal.
        auto manifest = bootstrap(broken.platform, broken.with_shortcut);
        broken.mutate(manifest);
        EXPECT_ZARNU_ERROR(validate_bootstrap_contract(manifest), broken.code, broken.message);
    }
}

TEST(BootstrapContract, AcceptsEachPlatformsShape) {
    EXPECT_NO_THROW(validate_bootstrap_contract(bootstrap("macos-aarch64", false)));
    EXPECT_NO_THROW(validate_bootstrap_contract(bootstrap("macos-aarch64", true)));
    EXPECT_NO_THROW(validate_bootstrap_contract(bootstrap("linux-x86_64", false)));
    EXPECT_NO_THROW(validate_bootstrap_contract(bootstrap("windows-x86_64", false)));

    // The GUI entry is optional on Windows, as the plain manifest above passes too. Once used, it
    // must be both declared in the document and listed as an executable file.
    auto windowed = bootstrap("windows-x86_64", false);
    windowed.document["gui_executable"] = windows_gui;
    list(windowed, windows_gui, true);
    EXPECT_NO_THROW(validate_bootstrap_contract(windowed));
}

// Every case but the deliberate platform changes keeps the rest of the manifest valid. The last
// cases show the closing rule: an executable file must be the entry point or a declared GUI or
// helper, so a library with mode 0755 is refused.
TEST(BootstrapContract, RefusesEachBrokenRule) {
    // The ABI cases fix the type along with the value. nlohmann::json treats 1 and 1.0 as equal,
    // so a plain comparison would let the float through.
    expect_refused({
        {"ABI 2", "macos-aarch64", true, [](SnapshotManifest& m) { m.document["bootstrap_abi"] = 2; },
         "launcher_incompatible", schema_message},
        {"ABI as text", "macos-aarch64", true, [](SnapshotManifest& m) { m.document["bootstrap_abi"] = "1"; },
         "launcher_incompatible", schema_message},
        {"ABI as a float", "macos-aarch64", true, [](SnapshotManifest& m) { m.document["bootstrap_abi"] = 1.0; },
         "launcher_incompatible", schema_message},
        {"no ABI", "macos-aarch64", true, [](SnapshotManifest& m) { m.document.erase("bootstrap_abi"); },
         "launcher_incompatible", schema_message},
        {"no kind", "macos-aarch64", true, [](SnapshotManifest& m) { m.document.erase("kind"); },
         "launcher_incompatible", schema_message},
        {"launcher kind", "macos-aarch64", true,
         [](SnapshotManifest& m) { m.document["kind"] = "zarnu-launcher-release"; }, "launcher_incompatible",
         schema_message},
        {"schema 2", "linux-x86_64", false, [](SnapshotManifest& m) { m.document["schema_version"] = 2; },
         "launcher_incompatible", schema_message},
        {"no document", "linux-x86_64", false, [](SnapshotManifest& m) { m.document = nullptr; },
         "launcher_incompatible", schema_message},
        {"unknown platform", "linux-x86_64", false, [](SnapshotManifest& m) { m.platform = "plan9"; },
         "launcher_incompatible", platform_message},
        {"Windows entry on macOS", "macos-aarch64", false,
         [](SnapshotManifest& m) {
             // The entry is listed, executable and named by the manifest, so the only thing wrong
             // is that this name does not belong to the platform.
             list(m, "bin/zarnu-bootstrap.exe", true);
             m.executable = "bin/zarnu-bootstrap.exe";
         },
         "launcher_incompatible", entry_message},
        {"entry 0644", "macos-aarch64", false,
         [](SnapshotManifest& m) { m.files["bin/zarnu-bootstrap"].executable = false; }, "launcher_incompatible",
         entry_message},
        {"entry not listed", "linux-x86_64", false, [](SnapshotManifest& m) { m.files.erase("bin/zarnu-bootstrap"); },
         "launcher_incompatible", entry_message},
        {"Unix entry on Windows", "linux-x86_64", false, [](SnapshotManifest& m) { m.platform = "windows-x86_64"; },
         "launcher_incompatible", entry_message},
        {"GUI entry on macOS", "macos-aarch64", false,
         [](SnapshotManifest& m) {
             // Declared and listed just as the accepted Windows manifest has it, which leaves the
             // platform as the only reason to refuse.
             m.document["gui_executable"] = windows_gui;
             list(m, windows_gui, true);
         },
         "invalid_native_package", gui_message},
        {"GUI entry on Linux", "linux-x86_64", false,
         [](SnapshotManifest& m) {
             m.document["gui_executable"] = windows_gui;
             list(m, windows_gui, true);
         },
         "invalid_native_package", gui_message},
        {"Windows GUI entry 0644", "windows-x86_64", false,
         [](SnapshotManifest& m) {
             m.document["gui_executable"] = windows_gui;
             list(m, windows_gui, false);
         },
         "invalid_native_package", gui_message},
        {"Windows GUI entry not listed", "windows-x86_64", false,
         [](SnapshotManifest& m) { m.document["gui_executable"] = windows_gui; }, "invalid_native_package",
         gui_message},
        {"Windows GUI entry elsewhere", "windows-x86_64", false,
         [](SnapshotManifest& m) {
             // Declared and listed consistently, so only the place of the file breaks the rule.
             m.document["gui_executable"] = "bin/gui.exe";
             list(m, "bin/gui.exe", true);
         },
         "invalid_native_package", gui_message},
        {"launch-document helper on Linux", "linux-x86_64", false,
         [](SnapshotManifest& m) {
             // Helper and Info.plist are both present with the right modes, a complete set for
             // macOS, so the refusal comes from the platform alone.
             m.document["shortcut_executable"] = shortcut_helper;
             list(m, shortcut_helper, true);
             list(m, shortcut_plist, false);
         },
         "invalid_native_package", shortcut_message},
        {"Info.plist 0755", "macos-aarch64", true,
         [](SnapshotManifest& m) { m.files[shortcut_plist].executable = true; }, "invalid_native_package",
         shortcut_message},
        {"Info.plist missing", "macos-aarch64", true, [](SnapshotManifest& m) { m.files.erase(shortcut_plist); },
         "invalid_native_package", shortcut_message},
        {"helper 0644", "macos-aarch64", true, [](SnapshotManifest& m) { m.files[shortcut_helper].executable = false; },
         "invalid_native_package", shortcut_message},
        {"helper declared elsewhere", "macos-aarch64", true,
         [](SnapshotManifest& m) { m.document["shortcut_executable"] = "bin/zarnu-shortcut"; },
         "invalid_native_package", shortcut_message},
        {"helper listed but not declared", "macos-aarch64", true,
         [](SnapshotManifest& m) { m.document.erase("shortcut_executable"); }, "invalid_native_package",
         undeclared_message},
        {"library 0755", "linux-x86_64", false,
         [](SnapshotManifest& m) { m.files["lib/libzarnu-core.so"].executable = true; }, "invalid_native_package",
         undeclared_message},
        {"Windows GUI listed but not declared", "windows-x86_64", false,
         [](SnapshotManifest& m) { list(m, windows_gui, true); }, "invalid_native_package", undeclared_message},
    });
}

// The five pairs each break two neighbouring rules and expect the message of the earlier one.
// Together they form a chain that fixes the order of all six rules, so moving a check in the
// validator shows up here.
TEST(BootstrapContract, EarlierRuleWinsWhenTwoAreBroken) {
    expect_refused({
        {"ABI before platform", "linux-x86_64", false,
         [](SnapshotManifest& m) {
             m.document["bootstrap_abi"] = 2;
             m.platform = "plan9";
         },
         "launcher_incompatible", schema_message},
        {"platform before entry", "linux-x86_64", false,
         [](SnapshotManifest& m) {
             // An unknown platform has no entry point to compare with, so the platform has to be
             // settled before the missing entry is looked at.
             m.platform = "plan9";
             m.files.erase("bin/zarnu-bootstrap");
         },
         "launcher_incompatible", platform_message},
        {"entry before GUI entry", "macos-aarch64", false,
         [](SnapshotManifest& m) {
             m.files["bin/zarnu-bootstrap"].executable = false;
             // Breaks the GUI rule twice over, by the platform and by the missing listing, yet the
             // entry point with mode 0644 is reported first.
             m.document["gui_executable"] = windows_gui;
         },
         "launcher_incompatible", entry_message},
        {"GUI entry before the launch-document helper", "macos-aarch64", true,
         [](SnapshotManifest& m) {
             m.document["gui_executable"] = windows_gui;
             m.files.erase(shortcut_plist);
         },
         "invalid_native_package", gui_message},
        {"launch-document helper before undeclared executables", "macos-aarch64", true,
         [](SnapshotManifest& m) {
             // Without its Info.plist the declared helper is incomplete, and this is reported
             // before the executable library set up in the next line.
             m.files.erase(shortcut_plist);
             m.files["lib/libzarnu-core.so"].executable = true;
         },
         "invalid_native_package", shortcut_message},
    });
}

}  // namespace
}  // namespace zarnu
