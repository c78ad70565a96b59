/*
 * Checks the JSON record with which a launcher reports that it has started, both building it and
 * comparing a received one. A launcher parsed from a descriptor combines an attempt, which carries
 * a nonce and a build reference, with a process id, an interface name and a console flag. The
 * tests hold the result against text written by hand, so a change in the format shows up even if
 * builder and matcher change together. Invalid arguments and incomplete attempts must throw,
 * whereas a record that merely differs must give false.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_folder/launcher_manifest.hpp"
#include "launcher_fixture.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

const std::string health_nonce = "0123456789abcdef0123456789abcdef";
const std::string health_sha(64, 'e');

LauncherManifest manifest() {
    const auto payload = testing::launcher_payload("health");
    return LauncherManifest::parse(testing::launcher_descriptor("build-7", payload, testing::launcher_archive(payload)));
}

// This is built from the two strings above, which must stay defined before it because globals in
// one file are initialized in order. The launcher is never given health_sha in any other way, so
// the hash in its record has to come from the attempt.
const nlohmann::json attempt = {{"nonce", health_nonce}, {"reference", {{"build_id", "build-7"}, {"manifest_sha256", health_sha}}}};

// The record a launcher of build-7 with pid 4242 writes, spelled out here
// rather than built by the code under test.
std::string record_text(const std::string& interface, const std::string& extra = "") {
    // The comparison is on dumped text, and nlohmann::json keeps object keys sorted, so the keys
    // here must stay in alphabetical order. The extra text goes after build_id because
    // console_interrupt_abi sorts between that and health_abi; it must bring its own trailing
    // comma.
    return R"({"application_schema":1,"build_id":"build-7",)" + extra + R"("health_abi":1,"interface":")" +
           interface + R"(","manifest_sha256":")" + health_sha + R"(","nonce":")" + health_nonce +
           R"(","pid":4242,"schema_version":1,"state":"ready"})";
}

TEST(StartupHealth, BuildsTheRecordTheBootstrapPredicts) {
    const auto launcher = manifest();
    EXPECT_EQ(launcher.startup_health(attempt, 4242, "gui", true).dump(), record_text("gui"))
        << "a window launcher never reports the console channel";
    EXPECT_EQ(launcher.startup_health(attempt, 4242, "cli", false).dump(), record_text("cli"));
    // The channel key appears only when both conditions hold: the interface is cli and the console
    // flag is set.
    EXPECT_EQ(launcher.startup_health(attempt, 4242, "cli", true).dump(),
              record_text("cli", R"("console_interrupt_abi":1,)"));
}

TEST(StartupHealth, RefusesAnUnusableProcessOrInterface) {
    const auto launcher = manifest();
    const auto record = nlohmann::json::parse(record_text("gui"));
    struct Case {
        std::uint64_t pid;
        std::string interface;
    };
    // Interface names are matched exactly, so a change of case, a trailing space and an empty
    // string all fail. Process id 0 is refused even with a valid interface.
    for (const auto& row : std::vector<Case>{{0, "gui"}, {4242, "CLI"}, {4242, "cli "}, {4242, ""}, {4242, "tui"}}) {
        SCOPED_TRACE(row.interface + " " + std::to_string(row.pid));
        const std::string message = "Launcher health needs its exact native process and interface";
        EXPECT_ZARNU_ERROR(launcher.startup_health(attempt, row.pid, row.interface, false), "launcher_health", message);
        // The matcher throws here instead of returning false, which keeps a caller's wrong
        // arguments apart from a record that does not match.
        EXPECT_ZARNU_ERROR(launcher.matches_startup_health(record, attempt, row.pid, row.interface, false),
                           "launcher_health", message);
    }
}

TEST(StartupHealth, MatchesOnlyTheExactRecord) {
    const auto launcher = manifest();
    const auto cli = record_text("cli", R"("console_interrupt_abi":1,)");

    struct Case {
        const char* what;
        nlohmann::json record;
        std::string interface;
        bool console;
        bool matches;
    };
    // Both helpers take the record by value and change their own copy, so gui_record and
    // cli_record stay intact for the rows that follow.
    auto with = [](nlohmann::json record, const char* key, nlohmann::json value) {
        record[key] = std::move(value);
        return record;
    };
    auto without = [](nlohmann::json record, const char* key) {
        record.erase(key);
        return record;
    };
    const auto gui_record = nlohmann::json::parse(record_text("gui"));
    const auto cli_record = nlohmann::json::parse(cli);
    // The number rows matter because nlohmann::json treats 1 and 1.0 as equal, so plain equality
    // would accept a record holding 1.0. Signed and unsigned integers must both pass: parsed text
    // gives unsigned values, while a C++ int gives a signed one. For the channel, the record must
    // agree with the request in both directions: a cli record fails if the key is absent when
    // asked for or present when not, and a gui record fails if it has the key even with the flag
    // set.
    const std::vector<Case> cases = {
        {"gui as written", gui_record, "gui", true, true},
        {"keys in another order", nlohmann::json::parse(R"({"state":"ready","pid":4242,"nonce":")" + health_nonce +
                                                        R"(","schema_version":1,"manifest_sha256":")" + health_sha +
                                                        R"(","interface":"gui","health_abi":1,"build_id":"build-7",)"
                                                        R"("application_schema":1})"),
         "gui", false, true},
        {"cli with the console channel", cli_record, "cli", true, true},
        {"cli without the channel asked none", nlohmann::json::parse(record_text("cli")), "cli", false, true},
        {"pid as a signed integer", with(gui_record, "pid", std::int64_t{4242}), "gui", false, true},
        {"pid as an unsigned integer", with(gui_record, "pid", std::uint64_t{4242}), "gui", false, true},
        {"schema as a signed integer", with(gui_record, "schema_version", std::int64_t{1}), "gui", false, true},
        {"schema 1.0 built in memory", with(gui_record, "schema_version", 1.0), "gui", false, false},
        {"health_abi 1.0 built in memory", with(gui_record, "health_abi", 1.0), "gui", false, false},
        {"application_schema 1.0", with(gui_record, "application_schema", 1.0), "gui", false, false},
        {"pid 4242.0", with(gui_record, "pid", 4242.0), "gui", false, false},
        {"pid as text", with(gui_record, "pid", "4242"), "gui", false, false},
        {"another pid", with(gui_record, "pid", 4243), "gui", false, false},
        {"an extra key", with(gui_record, "zz", nullptr), "gui", false, false},
        {"state not ready", with(gui_record, "state", "leased"), "gui", false, false},
        {"another nonce", with(gui_record, "nonce", std::string(32, 'f')), "gui", false, false},
        {"another build", with(gui_record, "build_id", "build-8"), "gui", false, false},
        {"pid missing", without(gui_record, "pid"), "gui", false, false},
        {"gui carrying the channel", with(gui_record, "console_interrupt_abi", 1), "gui", true, false},
        {"cli lacking the channel", nlohmann::json::parse(record_text("cli")), "cli", true, false},
        {"cli channel 2", with(cli_record, "console_interrupt_abi", 2), "cli", true, false},
        {"cli channel 1.0", with(cli_record, "console_interrupt_abi", 1.0), "cli", true, false},
        {"cli channel unasked", cli_record, "cli", false, false},
        {"record for the other interface", gui_record, "cli", false, false},
        {"not an object", nlohmann::json::array({gui_record}), "gui", false, false},
        {"null", nullptr, "gui", false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(launcher.matches_startup_health(row.record, attempt, 4242, row.interface, row.console), row.matches);
    }
}

TEST(StartupHealth, AnAttemptWithoutItsKeysRaisesTheJsonKeyError) {
    const auto launcher = manifest();
    // The three attempts lack the nonce, the whole reference, and the manifest hash inside the
    // reference, so nested keys are required too.
    for (const auto& broken : {nlohmann::json{{"reference", attempt["reference"]}},
                               nlohmann::json{{"nonce", health_nonce}},
                               nlohmann::json{{"nonce", health_nonce}, {"reference", {{"build_id", "build-7"}}}}}) {
        SCOPED_TRACE(broken.dump());
        // Process id and interface are valid here, so the argument check passes and the error is
        // the JSON library's own type, not the coded launcher_health error.
        EXPECT_THROW(launcher.startup_health(broken, 4242, "gui", false), nlohmann::json::out_of_range);
    }
}

}  // namespace
}  // namespace zarnu
