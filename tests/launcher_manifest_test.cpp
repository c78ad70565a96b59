/*
 * Parses launcher descriptors with LauncherManifest::parse and fixes what is accepted, what is
 * refused and which error comes first. Cases start from the valid document of
 * testing::launcher_document() and edit it, often through file_entry, add_file and helper.
 * Refusals are rows of a name, an edit, an error code and a message, which expect_refused runs.
 * Edits that add files or change a file's length keep expanded_length equal to the sum, so that
 * the row's own rule is the one to fail. A separate test breaks two rules together and expects the
 * error of the earlier one.
 */
#include "app/data_folder/launcher_manifest.hpp"

#include <functional>

#include "broken_documents.hpp"
#include "package_documents.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

using nlohmann::json;
using testing::BrokenCase;

// Shared by the rows where a required key is absent or has a type that cannot be read.
constexpr const char* generic = "Launcher manifest has missing or malformed fields";
// 1024 * 1024 * 1024 bytes, the highest archive length and the highest payload length still
// accepted.
constexpr std::uint64_t one_gib = 1073741824;

// Returns a reference into the document, so an assignment through it edits the document itself.
// Adding a file afterwards may move the list's elements, so the reference should be used at once
// and not kept.
json& file_entry(json& document, const std::string& path) {
    for (auto& entry : document["files"]) {
        if (entry["path"] == path) return entry;
    }
    // A mistyped path stops the test here; otherwise the edit would be lost and the case would
    // test an unchanged document.
    throw std::runtime_error("no inventory entry " + path);
}

// Modes are decimal because JSON has no octal numbers: 493 is 0755, executable, and 420 is 0644,
// not executable.
void add_file(json& document, const std::string& path, std::uint64_t mode, std::uint64_t length = 1) {
    document["files"].push_back(
        {{"path", path}, {"length", length}, {"mode", mode}, {"sha256", testing::test_digest()}});
    // Raised by the same amount, so that the declared total still matches the files listed.
    document["expanded_length"] = document["expanded_length"].get<std::uint64_t>() + length;
}

// Exactly the three members a helper entry may have, with the lease ABI that is accepted.
json helper(const std::string& path, const std::string& role) {
    return {{"path", path}, {"role", role}, {"lease_abi", 1}};
}

// Reads only the snapshot part, as verification and extraction do.
std::string entry_of(const SnapshotManifest& snapshot) { return snapshot.executable; }

void expect_refused(const std::vector<BrokenCase>& cases) {
    // The function that makes the document is handed over, not a finished document, so one case's
    // edit need not carry over into the next.
    testing::expect_refused(cases, testing::launcher_document,
                            [](const json& document) { LauncherManifest::parse(document); });
}

TEST(LauncherManifest, ParsesDescriptor) {
    const auto manifest = LauncherManifest::parse(testing::launcher_document());
    // The call compiles only while a LauncherManifest can be passed as a SnapshotManifest, which
    // code that reads just that part relies on.
    EXPECT_EQ(entry_of(manifest), "bin/zarnu");
    EXPECT_EQ(manifest.build_id, "build-2");
    EXPECT_EQ(manifest.files.size(), 4u);
    EXPECT_EQ(manifest.gui_executable, "bin/zarnu-gui");
    // Helpers are stored by path with the role as value, so a path can have one role only, while a
    // role may belong to several paths.
    EXPECT_EQ(manifest.runtime_helpers, (std::map<std::string, std::string>{{"bin/zarnu-maintenance", "maintenance"}}));
    EXPECT_EQ(manifest.runtime_lease_abi, 2u);
    EXPECT_EQ(manifest.staging_abi, 1u);
    EXPECT_EQ(manifest.console_interrupt_abi, 1u);
    EXPECT_EQ(manifest.document["kind"], "zarnu-launcher-release");
}

TEST(LauncherManifest, AcceptsItsBoundaries) {
    {
        SCOPED_TRACE("schema range 1 to 3, signed numbers");
        json document = testing::launcher_document();
        // The range has to include schema 1. A maximum of 3 is fine, but a minimum of 2 is refused
        // in the table further down.
        document["application_schema"] = {{"minimum", 1}, {"maximum", 3}};
        // The JSON library keeps signed and unsigned integers as different types; a parser that
        // asked for the unsigned one would refuse this valid 2.
        document["runtime_lease_abi"] = static_cast<std::int64_t>(2);
        EXPECT_NO_THROW(LauncherManifest::parse(document));
    }
    {
        SCOPED_TRACE("no helpers, only the two entries executable");
        json document = testing::launcher_document();
        document["runtime_helpers"] = json::array();
        // With the helper list empty, this file would be an executable nobody declares, which is
        // refused, so it loses its executable bits.
        file_entry(document, "bin/zarnu-maintenance")["mode"] = 420;
        EXPECT_TRUE(LauncherManifest::parse(document).runtime_helpers.empty());
    }
    {
        SCOPED_TRACE("two helpers of one role, sixteen in all");
        json document = testing::launcher_document();
        // Counting starts at 1 because the document already has one helper: fifteen more make the
        // sixteen allowed.
        for (int i = 1; i < 16; ++i) {
            const std::string path = "helpers/h" + std::to_string(i);
            add_file(document, path, 493);
            // Odd numbers become maintenance and even ones crash-handler, so h1 and h2 below cover
            // both roles.
            document["runtime_helpers"].push_back(helper(path, i % 2 ? "maintenance" : "crash-handler"));
        }
        const auto manifest = LauncherManifest::parse(document);
        EXPECT_EQ(manifest.runtime_helpers.size(), 16u);
        EXPECT_EQ(manifest.runtime_helpers.at("helpers/h1"), "maintenance");
        EXPECT_EQ(manifest.runtime_helpers.at("helpers/h2"), "crash-handler");
    }
    {
        SCOPED_TRACE("1 GiB archive and payload, 4096 files");
        json document = testing::launcher_document();
        // The name comes from the list's size before the addition. Beginning with four files, this
        // adds res/4 to res/4095, all different, and their zero length leaves the total alone.
        while (document["files"].size() < 4096)
            add_file(document, "res/" + std::to_string(document["files"].size()), 420, 0);
        document["archive"]["length"] = one_gib;
        // The other files come to 600 bytes together, so this length brings the payload to exactly
        // 1 GiB.
        file_entry(document, "lib/libzarnu.dylib")["length"] = one_gib - 600;
        document["expanded_length"] = one_gib;
        const auto manifest = LauncherManifest::parse(document);
        EXPECT_EQ(manifest.files.size(), 4096u);
        EXPECT_EQ(manifest.archive_length, one_gib);
    }
}

// Each row breaks one rule of an otherwise valid document. A missing key and a wrong value often
// give different codes: without `kind` the descriptor is invalid_manifest, with another kind it is
// unsupported_schema. Rows for numbers given as text make sure that "1" is not taken for 1.
TEST(LauncherManifest, RefusesEachBrokenRule) {
    expect_refused({
        {"not an object", [](json& d) { d = "descriptor"; }, "unsupported_schema",
         "Unsupported launcher manifest; existing installation was preserved"},
        {"schema 2", [](json& d) { d["schema_version"] = 2; }, "unsupported_schema",
         "Unsupported launcher manifest; existing installation was preserved"},
        {"bootstrap kind", [](json& d) { d["kind"] = "zarnu-bootstrap-release"; }, "unsupported_schema",
         "Unsupported launcher manifest; existing installation was preserved"},
        {"no kind", [](json& d) { d.erase("kind"); }, "invalid_manifest", generic},
        {"no schema", [](json& d) { d.erase("schema_version"); }, "invalid_manifest", generic},
        {"bootstrap ABI 2", [](json& d) { d["bootstrap_abi"] = 2; }, "launcher_incompatible",
         "This launcher needs another native bootstrap ABI"},
        {"health ABI as text", [](json& d) { d["health_abi"] = "1"; }, "launcher_incompatible",
         "This launcher needs another native bootstrap ABI"},
        {"no health ABI", [](json& d) { d.erase("health_abi"); }, "invalid_manifest", generic},
        {"schema minimum 2", [](json& d) { d["application_schema"]["minimum"] = 2; }, "launcher_incompatible",
         "This launcher cannot preserve the current application data schema"},
        {"schema minimum 0", [](json& d) { d["application_schema"]["minimum"] = std::uint64_t{0}; }, "invalid_version",
         "Metadata version must be positive"},
        {"schema maximum negative", [](json& d) { d["application_schema"]["maximum"] = -1; }, "invalid_version",
         "Metadata version must be a positive integer"},
        {"no application schema", [](json& d) { d.erase("application_schema"); }, "invalid_manifest", generic},
        {"snapshot part broken", [](json& d) { d["files"][0]["path"] = "bin/../zarnu"; }, "unsafe_path",
         "Path contains an unsafe component"},
        {"snapshot part malformed", [](json& d) { d.erase("files"); }, "invalid_manifest",
         "Snapshot manifest has missing or malformed fields"},
        {"runtime lease ABI 1", [](json& d) { d["runtime_lease_abi"] = 1; }, "launcher_incompatible",
         "Unsupported launcher runtime contract"},
        {"no staging ABI", [](json& d) { d.erase("staging_abi"); }, "launcher_incompatible",
         "Launcher manifest lacks its runtime contract"},
        {"interrupt ABI as text", [](json& d) { d["console_interrupt_abi"] = "1"; }, "launcher_incompatible",
         "Unsupported launcher runtime contract"},
        {"archive above 1 GiB", [](json& d) { d["archive"]["length"] = one_gib + 1; }, "size_limit",
         "Launcher payload exceeds bounded native package limits"},
        {"payload above 1 GiB",
         [](json& d) {
             // One byte more than in the accepted case: 1 GiB - 599 plus the other 600 bytes is 1
             // GiB + 1. The total below is changed to match, so the size limit refuses the
             // document and not a wrong sum.
             file_entry(d, "lib/libzarnu.dylib")["length"] = one_gib - 599;
             d["expanded_length"] = one_gib + 1;
         },
         "size_limit", "Launcher payload exceeds bounded native package limits"},
        {"4097 files",
         [](json& d) {
             while (d["files"].size() < 4097) add_file(d, "res/" + std::to_string(d["files"].size()), 420, 0);
         },
         "size_limit", "Launcher payload exceeds bounded native package limits"},
        {"no GUI entry", [](json& d) { d.erase("gui_executable"); }, "invalid_manifest", generic},
        {"GUI entry unsafe", [](json& d) { d["gui_executable"] = "bin/zarnu-gui."; }, "unsafe_path",
         "Path is not portable across supported platforms"},
        {"GUI entry not listed", [](json& d) { d["gui_executable"] = "bin/zarnu-window"; }, "invalid_manifest",
         "GUI launcher executable is missing or not executable"},
        {"GUI entry 0644", [](json& d) { file_entry(d, "bin/zarnu-gui")["mode"] = 420; }, "invalid_manifest",
         "GUI launcher executable is missing or not executable"},
        {"GUI entry is the CLI", [](json& d) { d["gui_executable"] = "bin/zarnu"; }, "invalid_manifest",
         "GUI and CLI need separate native entry points"},
        {"no helper list", [](json& d) { d.erase("runtime_helpers"); }, "invalid_manifest", generic},
        {"helpers an object", [](json& d) { d["runtime_helpers"] = json::object(); }, "launcher_incompatible",
         "Native helper ownership must be a bounded list"},
        {"seventeen helpers",
         [](json& d) {
             // Sixteen new helpers and the one already present make seventeen, one above the
             // limit.
             for (int i = 0; i < 16; ++i) {
                 const std::string path = "helpers/h" + std::to_string(i);
                 // Every added helper is a listed executable file, so nothing but their number is
                 // wrong.
                 add_file(d, path, 493);
                 d["runtime_helpers"].push_back(helper(path, "crash-handler"));
             }
         },
         "launcher_incompatible", "Native helper ownership must be a bounded list"},
        {"helper not an object", [](json& d) { d["runtime_helpers"][0] = "bin/zarnu-maintenance"; },
         "launcher_incompatible", "Native helper ownership fields are invalid"},
        {"helper with a fourth member", [](json& d) { d["runtime_helpers"][0]["note"] = "x"; }, "launcher_incompatible",
         "Native helper ownership fields are invalid"},
        {"helper with another third member",
         [](json& d) {
             // One member is taken out and another put in, so the count stays at three and only a
             // check of the names can notice.
             d["runtime_helpers"][0].erase("lease_abi");
             d["runtime_helpers"][0]["abi"] = 1;
         },
         "launcher_incompatible", "Native helper ownership fields are invalid"},
        {"helper path a number", [](json& d) { d["runtime_helpers"][0]["path"] = 1; }, "invalid_manifest", generic},
        {"helper role unknown", [](json& d) { d["runtime_helpers"][0]["role"] = "updater"; }, "launcher_incompatible",
         "Unsupported native helper ownership contract"},
        {"helper lease ABI 2", [](json& d) { d["runtime_helpers"][0]["lease_abi"] = 2; }, "launcher_incompatible",
         "Unsupported native helper ownership contract"},
        {"helper lease ABI as text", [](json& d) { d["runtime_helpers"][0]["lease_abi"] = "1"; },
         "launcher_incompatible", "Unsupported native helper ownership contract"},
        {"helper is the GUI entry", [](json& d) { d["runtime_helpers"][0]["path"] = "bin/zarnu-gui"; },
         "launcher_incompatible", "Native helper is missing, repeated or overlaps a frontend"},
        {"helper is the CLI entry", [](json& d) { d["runtime_helpers"][0]["path"] = "bin/zarnu"; },
         "launcher_incompatible", "Native helper is missing, repeated or overlaps a frontend"},
        {"helper 0644", [](json& d) { d["runtime_helpers"][0]["path"] = "lib/libzarnu.dylib"; },
         "launcher_incompatible", "Native helper is missing, repeated or overlaps a frontend"},
        {"helper not listed", [](json& d) { d["runtime_helpers"][0]["path"] = "bin/zarnu-crash"; },
         "launcher_incompatible", "Native helper is missing, repeated or overlaps a frontend"},
        {"helper repeated",
         [](json& d) { d["runtime_helpers"].push_back(helper("bin/zarnu-maintenance", "maintenance-gui")); },
         "launcher_incompatible", "Native helper is missing, repeated or overlaps a frontend"},
        {"undeclared 0755 file", [](json& d) { file_entry(d, "lib/libzarnu.dylib")["mode"] = 493; },
         "launcher_incompatible", "Every native helper needs declared lifetime ownership"},
    });
}

// Parsing stops at the first broken rule, so the error of a document with two faults shows which
// rule is tested first. The rows follow that order from the schema to the helpers; moving a check
// inside the parser changes the error a user sees and fails here.
TEST(LauncherManifest, EarlierRuleWinsWhenTwoAreBroken) {
    expect_refused({
        {"schema before ABI",
         [](json& d) {
             // A document of an unknown schema has to be called that, whatever its other fields
             // say, since their meaning may differ there.
             d["schema_version"] = 2;
             d["bootstrap_abi"] = 2;
         },
         "unsupported_schema", "Unsupported launcher manifest; existing installation was preserved"},
        {"ABI before an unsafe file path",
         [](json& d) {
             // The unsafe path belongs to the snapshot part, which is read only after the ABI
             // numbers have been accepted.
             d["bootstrap_abi"] = 2;
             d["files"][0]["path"] = "../escape";
         },
         "launcher_incompatible", "This launcher needs another native bootstrap ABI"},
        {"application schema before the snapshot's schema-free keys",
         [](json& d) {
             // `build_id` is read with the snapshot part, so its absence must not hide that the
             // application schema does not fit.
             d["application_schema"]["minimum"] = 2;
             d.erase("build_id");
         },
         "launcher_incompatible", "This launcher cannot preserve the current application data schema"},
        {"snapshot before runtime contract",
         [](json& d) {
             // The missing lease ABI alone would give launcher_incompatible; the unknown platform
             // is found earlier and gives invalid_manifest.
             d["platform"] = "plan9";
             d.erase("runtime_lease_abi");
         },
         "invalid_manifest", "Unknown snapshot platform"},
        {"lease contract before staging contract",
         [](json& d) {
             // Both faults have the same code, and only the message tells them apart: a wrong
             // lease number is reported before the absent staging key.
             d["runtime_lease_abi"] = 3;
             d.erase("staging_abi");
         },
         "launcher_incompatible", "Unsupported launcher runtime contract"},
        {"runtime contract before size",
         [](json& d) {
             // All three runtime numbers are compared before any length, so the oversized archive
             // is not mentioned.
             d["console_interrupt_abi"] = 2;
             d["archive"]["length"] = one_gib + 1;
         },
         "launcher_incompatible", "Unsupported launcher runtime contract"},
        {"size before GUI entry",
         [](json& d) {
             // The GUI entry is the CLI here, which is refused as well, but only once the sizes
             // are within their limits.
             d["archive"]["length"] = one_gib + 1;
             d["gui_executable"] = "bin/zarnu";
         },
         "size_limit", "Launcher payload exceeds bounded native package limits"},
        {"GUI entry before helpers",
         [](json& d) {
             // `runtime_helpers` is not even a list, yet the clash of the two entry points is
             // reported, so the helpers have not been looked at by then.
             d["gui_executable"] = "bin/zarnu";
             d["runtime_helpers"] = "none";
         },
         "invalid_manifest", "GUI and CLI need separate native entry points"},
        {"helper overlap before undeclared executable",
         [](json& d) {
             // Pointing the only helper entry at the GUI also leaves bin/zarnu-maintenance without
             // a declaration, and the library becomes a second undeclared executable. The overlap
             // still wins, because the helper entries are checked before the search for undeclared
             // files.
             d["runtime_helpers"][0]["path"] = "bin/zarnu-gui";
             file_entry(d, "lib/libzarnu.dylib")["mode"] = 493;
         },
         "launcher_incompatible", "Native helper is missing, repeated or overlaps a frontend"},
    });
}

TEST(LauncherManifest, TargetNamesThisPlatform) {
    // The name contains the system and the processor, so this expectation holds only for a build
    // for macOS on aarch64.
    EXPECT_EQ(launcher_manifest_target(), "launcher-macos-aarch64.manifest.json");
}

}  // namespace
}  // namespace zarnu
