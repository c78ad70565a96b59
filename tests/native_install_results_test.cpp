/*
 * Checks the JSON that the results of installing, uninstalling and asking for the status are
 * turned into by to_json(). Each test fills the fields of a plain struct and compares either the
 * dumped text, which fixes names, types and order together, or single members where only those
 * changed. Absent values must appear as null and empty lists as arrays, so a reader finds the same
 * members every time.
 */
#include "app/data_folder/native_install_results.hpp"

#include <gtest/gtest.h>

namespace zarnu {
namespace {

using nlohmann::json;

// nlohmann::json keeps the members of an object sorted by key, so the names come back in
// alphabetical order whatever order to_json() added them in. The expected lists are written in
// that order.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

TEST(NativeInstallResult, ShortcutProblemIsNullWhenEmptyAndInstalledIsAlwaysTrue) {
    NativeInstallResult result;
    result.data_root = "/data/Zarnu";
    result.bootstrap = "/data/Zarnu/native/bootstrap/zarnu";
    result.repaired = true;
    result.replaced = {"bootstrap", "trust"};
    // Deliberately not in alphabetical order, so the dump below shows that the list is passed on
    // as given and not sorted.
    result.shortcuts = {"/home/a/z.desktop", "/home/a/b.desktop"};

    const json empty_problem = result.to_json();
    EXPECT_EQ(keys(empty_problem), (std::vector<std::string>{"bootstrap", "data_root", "installed", "repaired",
                                                             "replaced", "schema_version", "shortcut_problem",
                                                             "shortcuts"}));
    // The comparison of the whole text also catches a changed type, such as a schema_version that
    // became a string, which the list of keys cannot see.
    EXPECT_EQ(empty_problem.dump(),
              R"({"bootstrap":"/data/Zarnu/native/bootstrap/zarnu","data_root":"/data/Zarnu","installed":true,)"
              R"("repaired":true,"replaced":["bootstrap","trust"],"schema_version":1,"shortcut_problem":null,)"
              R"("shortcuts":["/home/a/z.desktop","/home/a/b.desktop"]})");

    result.repaired = false;
    // Any text here replaces the null. The installation itself still counts as done, which is why
    // "installed" stays true beside the problem.
    result.shortcut_problem = "Cannot write the shortcut";
    const json with_problem = result.to_json();
    EXPECT_EQ(with_problem.at("shortcut_problem"), "Cannot write the shortcut");
    EXPECT_EQ(with_problem.at("installed"), true);
    EXPECT_EQ(with_problem.at("repaired"), false);

    // A default-constructed result must give [] and not null for its lists, since the two are
    // different JSON types to a reader.
    EXPECT_EQ(NativeInstallResult{}.to_json().at("replaced"), json::array());
    EXPECT_EQ(NativeInstallResult{}.to_json().at("shortcuts"), json::array());
}

// The changed_shortcuts list is left unfilled and must still appear as []. The kept paths are
// again out of alphabetical order, so sorting them would break the comparison.
TEST(NativeUninstallResult, ListsKeepTheirOrderAndEmptyOnesAreArrays) {
    NativeUninstallResult result;
    result.data_root = "/data/Zarnu";
    result.data_removed = false;
    result.kept = {"/data/Zarnu/userdata", "/data/Zarnu/settings.json"};
    result.deferred = {"/data/Zarnu/launcher/versions/x"};
    EXPECT_EQ(result.to_json().dump(),
              R"({"changed_shortcuts":[],"data_removed":false,"data_root":"/data/Zarnu",)"
              R"("deferred":["/data/Zarnu/launcher/versions/x"],)"
              R"("kept":["/data/Zarnu/userdata","/data/Zarnu/settings.json"],"schema_version":1,"uninstalled":true})");
}

// The first half covers a folder with an unfinished setup: it is incomplete and not installed, the
// builds are empty strings, and only the missing last operation is null.
TEST(NativeInstallStatus, NotInstalledFolderAndLastOperation) {
    NativeInstallStatus status;
    status.data_root = "/data/Zarnu";
    status.incomplete = true;
    EXPECT_EQ(status.to_json().dump(),
              R"({"bootstrap_build":"","bootstrap_update_pending":false,"data_root":"/data/Zarnu",)"
              R"("incomplete":true,"installed":false,"last_operation":null,"launcher_build":"",)"
              R"("schema_version":1,"shortcuts":[]})");

    status.incomplete = false;
    status.installed = true;
    status.bootstrap_build = "bootstrap-1";
    status.launcher_build = "launcher-1";
    status.bootstrap_update_pending = true;
    status.shortcuts = {"/b", "/a"};
    // Filling the optional record turns last_operation from null into an object. The four values
    // are positional: action, outcome, message and finishing time, as the comparison below spells
    // out.
    status.last_operation = NativeSetupRecord{"repair", "failed", "Disk full", "2026-12-14T17:31:22Z"};
    const json value = status.to_json();
    EXPECT_EQ(keys(value), (std::vector<std::string>{"bootstrap_build", "bootstrap_update_pending", "data_root",
                                                     "incomplete", "installed", "last_operation",
                                                     "launcher_build", "schema_version", "shortcuts"}));
    EXPECT_EQ(value.at("last_operation"), (json{{"action", "repair"},
                                                {"finished_at", "2026-12-14T17:31:22Z"},
                                                {"message", "Disk full"},
                                                {"outcome", "failed"}}));
    EXPECT_EQ(value.at("shortcuts"), (json{"/b", "/a"}));
    EXPECT_EQ(value.at("bootstrap_update_pending"), true);
    EXPECT_EQ(value.at("launcher_build"), "launcher-1");
}

}  // namespace
}  // namespace zarnu
