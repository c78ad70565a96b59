#include "tuf/tuf_client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/file_calls.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"
#include "tuf_client_fixture.hpp"

namespace zarnu {
namespace {

using testing::read_text;
using testing::TufClientFixture;
using testing::TufSigner;
using testing::write_text;

using Files = std::map<std::string, std::string>;

// A client that trusts version 2 of every role below the root, one
// delegated role ("games/a") among them.
class Refresh : public ::testing::Test, public TufClientFixture {
public:
    void SetUp() override {
        repository.delegate("targets", "games/a", {{"paths", {"games/*"}}}, false);
        repository.add_target("games/a", "games/x.bin", "x");
        repository.add_target("targets", "top.bin", "top");
        start();
        set_versions(2);
        repository.publish();
        const auto tuf = client();
        tuf->target("games/x.bin");
        baseline = trust_files();
        ASSERT_EQ(baseline.size(), 5u);
        transport.requests.clear();
    }

    void set_versions(std::uint64_t version) {
        repository.timestamp["version"] = version;
        repository.snapshot["version"] = version;
        for (auto& [role, body] : repository.targets) body["version"] = version;
    }

    // A new timestamp and snapshot over the roles as they are.
    void publish_next() {
        repository.timestamp["version"] = repository.timestamp["version"].get<int>() + 1;
        repository.snapshot["version"] = repository.snapshot["version"].get<int>() + 1;
        repository.publish();
    }

    // A root of the next version signed by the keys its roles list now.
    void publish_next_root(const std::vector<std::string>& extra_signers = {}) {
        const nlohmann::json old_signers = repository.signers.at("root");
        repository.root["version"] = repository.root["version"].get<int>() + 1;
        nlohmann::json signers = repository.signers.at("root");
        for (const std::string& name : extra_signers) signers.push_back(name);
        repository.signers["root"] = signers;
        repository.publish_root();
        repository.signers["root"] = old_signers;
    }

    std::string served(const std::string& name) const { return read_text(folder.path() / "served" / name); }

    Files baseline;
};

struct AttackCase {
    const char* name;
    std::function<void(Refresh&)> attack;
    const char* code;
    std::set<std::string> changed;  // trust files the refresh may replace before it fails
};

// Each case is run against a fresh repository, so the attack table reads as
// the list of what an attacker can serve and what the client answers.
class Attacks : public Refresh, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(Attacks, AreRefusedAndLeaveTheTrustFolderAsItWas) {
    const AttackCase& c = GetParam();
    c.attack(*this);
    const auto tuf = client();
    EXPECT_ZARNU_CODE({
        tuf->refresh();
        tuf->target("games/x.bin");
    }, c.code);
    const Files after = trust_files();
    for (const auto& [name, bytes] : baseline) {
        SCOPED_TRACE(name);
        if (c.changed.contains(name)) {
            EXPECT_NE(after.at(name), bytes);
        } else {
            EXPECT_EQ(after.at(name), bytes);
        }
    }
    EXPECT_EQ(after.size(), baseline.size());
}

void copy_served(Refresh& r, const std::string& from, const std::string& to) {
    const std::filesystem::path folder = r.repository.folder();
    std::filesystem::copy_file(folder / from, folder / to, std::filesystem::copy_options::overwrite_existing);
}

const AttackCase attack_cases[] = {
    // Rollback.
    {"root version skipping one",
     [](Refresh& r) {
         r.repository.root["version"] = 3;
         r.repository.publish_root();
         std::filesystem::rename(r.repository.root_file(3), r.repository.root_file(2));
     },
     "rollback", {}},
    {"lower timestamp",
     [](Refresh& r) {
         r.repository.timestamp["version"] = 1;
         r.repository.publish();
     },
     "rollback", {}},
    {"timestamp naming an older snapshot",
     [](Refresh& r) {
         r.repository.timestamp["version"] = 3;
         r.repository.snapshot["version"] = 1;
         r.repository.publish();
     },
     "rollback", {}},
    {"snapshot dropping a role",
     [](Refresh& r) {
         r.repository.edit_snapshot = [](nlohmann::json& s) { s["meta"].erase("games/a.json"); };
         r.publish_next();
     },
     "rollback", {"timestamp.json"}},
    {"snapshot lowering a role",
     [](Refresh& r) {
         r.repository.targets["games/a"]["version"] = 1;
         r.publish_next();
     },
     "rollback", {"timestamp.json"}},
    // Freeze: an expiry equal to the instant of the refresh is over.
    {"timestamp expiring now",
     [](Refresh& r) {
         r.repository.timestamp["expires"] = "2030-01-01T00:00:00Z";
         r.publish_next();
     },
     "expired_metadata", {}},
    // Mix and match: a validly signed role of another snapshot.
    {"role version other than its reference",
     [](Refresh& r) {
         r.repository.reference_length = false;
         r.repository.reference_hashes = {};
         r.repository.targets["targets"]["version"] = 3;
         r.publish_next();
         copy_served(r, "2.targets.json", "3.targets.json");
     },
     "version_mismatch", {"timestamp.json", "snapshot.json"}},
    {"role of another length than its reference",
     [](Refresh& r) {
         r.repository.reference_hashes = {};
         r.repository.targets["targets"]["version"] = 3;
         r.repository.add_target("targets", "more.bin", "more");
         r.publish_next();
         copy_served(r, "2.targets.json", "3.targets.json");
     },
     "length_mismatch", {"timestamp.json", "snapshot.json"}},
    {"role with other hashes than its reference",
     [](Refresh& r) {
         r.repository.reference_length = false;
         r.repository.targets["targets"]["version"] = 3;
         r.publish_next();
         copy_served(r, "2.targets.json", "3.targets.json");
     },
     "hash_mismatch", {"timestamp.json", "snapshot.json"}},
    // Thresholds.
    {"one signature key id repeated",
     [](Refresh& r) {
         r.repository.signers["timestamp"] = {r.repository.key_name("timestamp"), r.repository.key_name("timestamp")};
         r.publish_next();
     },
     "invalid_metadata", {}},
    {"a key id listed twice",
     [](Refresh& r) {
         const std::string id = TufSigner::shared().key(r.repository.key_name("timestamp")).keyid;
         r.repository.root["roles"]["timestamp"] = {{"keyids", {id, id}}, {"threshold", 2}};
         r.publish_next_root();
         r.publish_next();
     },
     "invalid_threshold", {"root.json"}},
    {"a valid signature by an unlisted key",
     [](Refresh& r) {
         r.repository.signers["timestamp"] = {r.repository.key_name("snapshot")};
         r.publish_next();
     },
     "signature_threshold", {}},
    {"a key id not matching its record",
     [](Refresh& r) {
         r.repository.root["keys"][std::string(64, '0')] = TufSigner::shared().key(r.repository.key_name("root")).record;
         r.publish_next_root();
     },
     "keyid_mismatch", {}},
    {"one key under two key ids",
     [](Refresh& r) {
         const std::string name = r.repository.key_name("games/a");
         const auto& key = TufSigner::shared().key(name);
         nlohmann::json& delegations = r.repository.targets["targets"]["delegations"];
         delegations["keys"][key.alias_keyid] = key.alias_record;
         delegations["roles"][0]["keyids"] = {key.keyid, key.alias_keyid};
         delegations["roles"][0]["threshold"] = 2;
         r.repository.signers["games/a"] = {name, {{"key", name}, {"keyid", key.alias_keyid}}};
         r.repository.targets["targets"]["version"] = 3;
         r.repository.targets["games/a"]["version"] = 3;
         r.publish_next();
     },
     "signature_threshold", {"timestamp.json", "snapshot.json", "targets.json"}},
    // Root rotation must be vouched for by the old and the new root keys.
    {"next root signed only by the new root key",
     [](Refresh& r) {
         r.repository.set_role_keys("root", {"refresh-new-root"}, 1);
         r.publish_next_root();
     },
     "signature_threshold", {}},
    {"next root signed only by the old root key",
     [](Refresh& r) {
         r.repository.set_role_keys("root", {"refresh-new-root"}, 1);
         r.repository.signers["root"] = {r.repository.key_name("root")};
         r.publish_next_root();
     },
     "signature_threshold", {}},
    // Endless data.
    {"role longer than its reference",
     [](Refresh& r) {
         r.repository.targets["targets"]["version"] = 3;
         r.publish_next();
         write_text(r.repository.role_file("targets", 3), r.served("3.targets.json") + std::string(100, ' '));
     },
     "size_limit", {"timestamp.json", "snapshot.json"}},
    {"endless timestamp",
     [](Refresh& r) { r.transport.answer("timestamp.json", 200, std::string(r.limits.timestamp_bytes + 1, ' ')); },
     "size_limit", {}},
    {"role without a length above the metadata bound",
     [](Refresh& r) {
         r.repository.reference_length = false;
         r.repository.targets["targets"]["version"] = 3;
         r.publish_next();
         write_text(r.repository.role_file("targets", 3),
                    r.served("3.targets.json") + std::string(r.limits.metadata_bytes, ' '));
     },
     "size_limit", {"timestamp.json", "snapshot.json"}},
    // Missing metadata.
    {"timestamp not found", [](Refresh& r) { r.transport.answer("timestamp.json", 404); }, "http_status", {}},
    {"next root answered with a server error", [](Refresh& r) { r.transport.answer("2.root.json", 500); }, "http_status",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Refresh, Attacks, ::testing::ValuesIn(attack_cases),
                         [](const ::testing::TestParamInfo<AttackCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace zarnu
