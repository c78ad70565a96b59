/*
 * Drives a TUF client against a local repository whose metadata the tests edit, sign and publish,
 * and checks error codes, requested names and the exact bytes left in the trust folder. Refresh
 * first brings that folder to a known state by a real lookup and keeps it as the baseline. A test
 * then edits the repository's JSON, publishes it and runs a new client over the same folder, so
 * trust passes between clients through the files alone. Edits must come before the publish and the
 * publish before the client's calls. Other tests make file calls fail or kill the refresh midway
 * and check that a later lookup recovers.
 */
#include "tuf/tuf_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "platform/files/files.hpp"
#include "test_support.hpp"
#include "tuf_client_fixture.hpp"

namespace zarnu {
namespace {

using testing::read_text;
using testing::TufClientFixture;
using testing::TufSigner;
using testing::write_text;

using Files = std::map<std::string, std::string>;

// Names the files that differ instead of printing whole documents.
void expect_files(const Files& actual, const Files& expected) {
    // Two passes make this an equality check: the first finds missing and differing files, the
    // second finds files that nobody expected.
    for (const auto& [name, bytes] : expected) {
        const auto found = actual.find(name);
        EXPECT_TRUE(found != actual.end() && found->second == bytes) << name << " differs or is missing";
    }
    for (const auto& [name, bytes] : actual) EXPECT_TRUE(expected.contains(name)) << name << " is left over";
}

// A client that trusts version 2 of every role below the root, one
// delegated role ("games/a") among them.
class Refresh : public ::testing::Test, public TufClientFixture {
public:
    // The root is left at version 1 while the other roles go to 2, which is why later request
    // lists begin with 2.root.json. The lookup of games/x.bin also loads the delegated role, so
    // five files are stored: root, timestamp, snapshot, targets and games/a.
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
        // Drops the requests of this first lookup, so that a test sees only those it causes
        // itself.
        transport.requests.clear();
    }

    // Changes the bodies only; nothing new is served until publish() is called. The root has its
    // own version and is not touched.
    void set_versions(std::uint64_t version) {
        repository.timestamp["version"] = version;
        repository.snapshot["version"] = version;
        for (auto& [role, body] : repository.targets) body["version"] = version;
    }

    // A new timestamp and snapshot over the roles as they are.
    void publish_next() {
        // Raises only these two versions, from 2 to 3 on the first call. A test that changes a
        // targets role sets that role's version itself before calling this.
        repository.timestamp["version"] = repository.timestamp["version"].get<int>() + 1;
        repository.snapshot["version"] = repository.snapshot["version"].get<int>() + 1;
        repository.publish();
    }

    // A root of the next version signed by the keys its roles list now.
    void publish_next_root(const std::vector<std::string>& extra_signers = {}) {
        // The signatures come from signers["root"], which a test may set apart from the keys the
        // root lists. Extra signers count for this one root: the former list is put back after
        // publishing.
        const nlohmann::json old_signers = repository.signers.at("root");
        repository.root["version"] = repository.root["version"].get<int>() + 1;
        nlohmann::json signers = repository.signers.at("root");
        for (const std::string& name : extra_signers) signers.push_back(name);
        repository.signers["root"] = signers;
        repository.publish_root();
        repository.signers["root"] = old_signers;
    }

    std::string served(const std::string& name) const { return read_text(folder.path() / "served" / name); }
    // From the trust files `start`, fails each write, flush, rename and
    // removal of the published rotation in turn; a new client's lookup must
    // then find the trust files `expected`.
    void stop_rotation_at_every_step(const Files& start, const Files& expected);

    // Bytes of the trust files after SetUp, by file name; tests compare with them and restore from
    // them.
    Files baseline;
};

struct AttackCase {
    const char* name;
    std::function<void(Refresh&)> attack;
    const char* code;
    std::set<std::string> changed;  // trust files the refresh may replace before it fails
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const AttackCase& c, std::ostream* out) { *out << c.name; }

// Each case is run against a fresh repository, so the attack table reads as
// the list of what an attacker can serve and what the client answers.
class Attacks : public Refresh, public ::testing::WithParamInterface<AttackCase> {};

// The failure may come from the refresh or from the lookup after it, since delegated roles are
// needed only by the lookup; both therefore stand in one checked block.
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
        // A listed file must really have been replaced, so the set is exact. It shows how far the
        // client came before it refused, and a refusal one step too early fails the test as well.
        if (c.changed.contains(name)) {
            EXPECT_NE(after.at(name), bytes);
        } else {
            EXPECT_EQ(after.at(name), bytes);
        }
    }
    // at() above has already found every baseline name, so an equal count means that no file was
    // added.
    EXPECT_EQ(after.size(), baseline.size());
}

// Run after publishing: the snapshot goes on naming the version in `to`, while the file of that
// name now holds the older, validly signed bytes of `from`.
void copy_served(Refresh& r, const std::string& from, const std::string& to) {
    const std::filesystem::path folder = r.repository.folder();
    std::filesystem::copy_file(folder / from, folder / to, std::filesystem::copy_options::overwrite_existing);
}

const AttackCase attack_cases[] = {
    // Rollback.
    {"root version skipping one",
     [](Refresh& r) {
         // The client trusts version 1 and asks for 2.root.json, so version 3 is moved to that
         // name to be found at all.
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
         // The timestamp itself is newer than the trusted one, but it names snapshot 1 where 2 is
         // trusted. It is refused before it is stored, so no file changes.
         r.repository.timestamp["version"] = 3;
         r.repository.snapshot["version"] = 1;
         r.repository.publish();
     },
     "rollback", {}},
    {"snapshot dropping a role",
     [](Refresh& r) {
         // The new timestamp is acceptable and is stored first; only the snapshot, which no longer
         // lists games/a, is refused. That is why timestamp.json alone is named as changed.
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
         // The fixture's clock stands at exactly this instant. The higher version given by
         // publish_next keeps the timestamp from being taken as equal to the cached one.
         r.repository.timestamp["expires"] = "2030-01-01T00:00:00Z";
         r.publish_next();
     },
     "expired_metadata", {}},
    // Mix and match: a validly signed role of another snapshot.
    {"role version other than its reference",
     [](Refresh& r) {
         // With neither length nor hashes in the reference, the version is what gives the swap
         // away: 3.targets.json holds a body that says 2.
         r.repository.reference_length = false;
         r.repository.reference_hashes = {};
         r.repository.targets["targets"]["version"] = 3;
         r.publish_next();
         copy_served(r, "2.targets.json", "3.targets.json");
     },
     "version_mismatch", {"timestamp.json", "snapshot.json"}},
    {"role of another length than its reference",
     [](Refresh& r) {
         // Hashes are left out so that the length decides. The added target makes version 3 longer
         // than version 2, whose bytes are then served in its place.
         r.repository.reference_hashes = {};
         r.repository.targets["targets"]["version"] = 3;
         r.repository.add_target("targets", "more.bin", "more");
         r.publish_next();
         copy_served(r, "2.targets.json", "3.targets.json");
     },
     "length_mismatch", {"timestamp.json", "snapshot.json"}},
    {"role with other hashes than its reference",
     [](Refresh& r) {
         // The length is left out so that the hashes are what catches the older bytes.
         r.repository.reference_length = false;
         r.repository.targets["targets"]["version"] = 3;
         r.publish_next();
         copy_served(r, "2.targets.json", "3.targets.json");
     },
     "hash_mismatch", {"timestamp.json", "snapshot.json"}},
    // Thresholds.
    {"one signature key id repeated",
     [](Refresh& r) {
         // Two signatures under one key id make the document itself invalid; they are not merely
         // counted once, so the code is invalid_metadata and not signature_threshold.
         r.repository.signers["timestamp"] = {r.repository.key_name("timestamp"), r.repository.key_name("timestamp")};
         r.publish_next();
     },
     "invalid_metadata", {}},
    {"a key id listed twice",
     [](Refresh& r) {
         // The new root is accepted and stored although its timestamp role lists one id twice for
         // a threshold of 2. The refusal comes when that role is needed to check the timestamp,
         // hence root.json among the changed files.
         const std::string id = TufSigner::shared().key(r.repository.key_name("timestamp")).keyid;
         r.repository.root["roles"]["timestamp"] = {{"keyids", {id, id}}, {"threshold", 2}};
         r.publish_next_root();
         r.publish_next();
     },
     "invalid_threshold", {"root.json"}},
    {"a valid signature by an unlisted key",
     [](Refresh& r) {
         // The snapshot key is known to the root and its signature is valid, but it does not count
         // for the timestamp role.
         r.repository.signers["timestamp"] = {r.repository.key_name("snapshot")};
         r.publish_next();
     },
     "signature_threshold", {}},
    {"a key id not matching its record",
     [](Refresh& r) {
         // Puts the root key's record under an id that does not belong to it. The new root is
         // refused as a whole, so the old one stays.
         r.repository.root["keys"][std::string(64, '0')] = TufSigner::shared().key(r.repository.key_name("root")).record;
         r.publish_next_root();
     },
     "keyid_mismatch", {}},
    {"one key under two key ids",
     [](Refresh& r) {
         const std::string name = r.repository.key_name("games/a");
         const auto& key = TufSigner::shared().key(name);
         nlohmann::json& delegations = r.repository.targets["targets"]["delegations"];
         // The key is listed under both of its ids and signs under both, so two ids meet the
         // threshold of 2 but only one key does. targets.json is sound and gets stored; the
         // failure comes at games/a, which it delegates to.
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
         // set_role_keys also changes who signs, so this root carries no signature of the key that
         // the trusted root lists.
         r.repository.set_role_keys("root", {"refresh-new-root"}, 1);
         r.publish_next_root();
     },
     "signature_threshold", {}},
    {"next root signed only by the old root key",
     [](Refresh& r) {
         r.repository.set_role_keys("root", {"refresh-new-root"}, 1);
         // Puts the old key back as the only signer while the root already lists the new one, so
         // the new root does not meet its own threshold.
         r.repository.signers["root"] = {r.repository.key_name("root")};
         r.publish_next_root();
     },
     "signature_threshold", {}},
    // Endless data.
    {"role longer than its reference",
     [](Refresh& r) {
         r.repository.targets["targets"]["version"] = 3;
         r.publish_next();
         // The padding is added after publishing, when the snapshot has already recorded the
         // shorter length. That length bounds the download, so the answer is size_limit and not
         // length_mismatch.
         write_text(r.repository.role_file("targets", 3), r.served("3.targets.json") + std::string(100, ' '));
     },
     "size_limit", {"timestamp.json", "snapshot.json"}},
    {"endless timestamp",
     [](Refresh& r) { r.transport.answer("timestamp.json", 200, std::string(r.limits.timestamp_bytes + 1, ' ')); },
     "size_limit", {}},
    {"role without a length above the metadata bound",
     [](Refresh& r) {
         // Without a length in the reference, limits.metadata_bytes is the bound; padding of that
         // size on top of the document is certain to pass it.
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
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "lower timestamp" becomes "lower_timestamp". Case names
                             // must still differ after this change.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });


// Each role in turn expires exactly at the instant of the refresh, then one
// microsecond after it.
TEST(Freeze, AnExpiryEqualToNowIsOver) {
    for (const std::string role : {"root", "timestamp", "snapshot", "targets", "games/a"}) {
        for (const bool later : {false, true}) {
            SCOPED_TRACE(role + (later ? " one microsecond later" : " exactly now"));
            // A fresh fixture for each pair keeps one role's expiry from reaching the next pass;
            // the other roles keep their default expiry, so only the chosen one can fail.
            TufClientFixture f;
            f.repository.delegate("targets", "games/a", {{"paths", {"games/*"}}}, false);
            f.repository.add_target("games/a", "games/x.bin", "x");
            const std::string expiry = later ? "2030-01-01T00:00:00.000001Z" : "2030-01-01T00:00:00Z";
            if (role == "root") f.repository.root["expires"] = expiry;
            if (role == "timestamp") f.repository.timestamp["expires"] = expiry;
            if (role == "snapshot") f.repository.snapshot["expires"] = expiry;
            if (role == "targets" || role == "games/a") f.repository.targets[role]["expires"] = expiry;
            f.start();
            const auto tuf = f.client();
            if (later) {
                EXPECT_EQ(tuf->target("games/x.bin").at("length"), 1);
            } else {
                EXPECT_ZARNU_CODE(tuf->target("games/x.bin"), "expired_metadata");
            }
        }
    }
}

TEST_F(Refresh, AnUnchangedExpiredTimestampFailsAtTheNextLookup) {
    repository.timestamp["expires"] = "2030-01-01T01:00:00Z";
    publish_next();
    client()->target("games/x.bin");
    const Files before = trust_files();

    // The clock counts microseconds: two hours are 7,200,000,000, which needs the 64-bit literal.
    // The timestamp stored above expired one hour before the new time.
    now += 2LL * 3600 * 1000000;
    const auto tuf = client();
    // The repository still serves the same timestamp: the refresh itself
    // passes, the lookup that needs it does not.
    EXPECT_NO_THROW(tuf->refresh());
    EXPECT_ZARNU_CODE(tuf->target("games/x.bin"), "expired_metadata");
    EXPECT_EQ(trust_files(), before);
}

TEST_F(Refresh, RootUpdatesAreBoundedPerRefresh) {
    // With a budget of zero the client does not even ask for 2.root.json, although it is served,
    // and still goes on to the timestamp.
    limits.root_updates = 0;
    publish_next_root();
    client()->refresh();
    EXPECT_EQ(transport.requests, std::vector<std::string>{"timestamp.json"});
    EXPECT_EQ(trusted("root.json"), baseline.at("root.json"));

    // Versions 2, 3 and 4 are now served. From version 1 a budget of two takes 2 and 3 and leaves
    // 4 for the next refresh.
    publish_next_root();
    publish_next_root();
    limits.root_updates = 2;
    transport.requests.clear();
    client()->refresh();
    EXPECT_EQ(transport.requests, (std::vector<std::string>{"2.root.json", "3.root.json", "timestamp.json"}));
    EXPECT_EQ(trusted("root.json"), served("3.root.json"));

    transport.requests.clear();
    client()->refresh();
    // This refresh goes on from the stored version 3, takes 4 and asks for 5. That file does not
    // exist, which ends the search without an error.
    EXPECT_EQ(transport.requests, (std::vector<std::string>{"4.root.json", "5.root.json", "timestamp.json"}));
    EXPECT_EQ(trusted("root.json"), served("4.root.json"));
}

TEST_F(Refresh, ForbiddenMeansNoNewerRoot) {
    publish_next_root();
    // A 403 is taken like a missing file and the refresh succeeds, unlike the 500 in the attack
    // table. Once the answer is forgotten, the same root is found.
    transport.answer("2.root.json", 403);
    client()->refresh();
    EXPECT_EQ(trusted("root.json"), baseline.at("root.json"));
    transport.forget("2.root.json");
    client()->refresh();
    EXPECT_EQ(trusted("root.json"), served("2.root.json"));
}

// The repository lost its online keys after publishing high versions: a
// root with new timestamp and snapshot keys lets the client start over.
TEST_F(Refresh, RotatedOnlineKeysAllowALowerTimestamp) {
    set_versions(50);
    repository.publish();
    client()->refresh();
    // Makes sure that version 50 is really trusted; otherwise the later drop to 1 would prove
    // nothing.
    ASSERT_NE(trusted("timestamp.json"), baseline.at("timestamp.json"));

    repository.set_role_keys("timestamp", {"refresh-timestamp-2"}, 1);
    repository.set_role_keys("snapshot", {"refresh-snapshot-2"}, 1);
    publish_next_root();
    // Under the old keys version 1 after 50 is a rollback. It is taken here because the new root
    // replaced the timestamp and snapshot keys, which drops the metadata they had signed.
    repository.timestamp["version"] = 1;
    repository.snapshot["version"] = 1;
    repository.publish();
    const auto tuf = client();
    EXPECT_EQ(tuf->target("games/x.bin").at("length"), 1);
    const Files after = trust_files();
    EXPECT_EQ(after.at("root.json"), served("2.root.json"));
    EXPECT_EQ(after.at("timestamp.json"), served("timestamp.json"));
    EXPECT_EQ(after.at("snapshot.json"), served("1.snapshot.json"));
    // The marker that a rotation writes before the new root must be gone once the rotation is
    // complete.
    EXPECT_FALSE(after.contains("root-invalidation.json"));
}

TEST_F(Refresh, OtherRootChangesKeepTheOnlineMetadata) {
    struct Case {
        const char* name;
        std::function<void(Refresh&)> change;
    };
    const Case cases[] = {
        {"targets keys", [](Refresh& r) { r.repository.set_role_keys("targets", {"refresh-targets-2"}, 1); }},
        {"root keys and threshold",
         [](Refresh& r) {
             r.repository.set_role_keys("root", {r.repository.key_name("root"), "refresh-root-2"}, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The changes add up: the second case starts from the targets keys of the first and
        // publishes root 3 after root 2, so the expected file name is built from the current
        // version.
        c.change(*this);
        publish_next_root();
        const Files before = trust_files();
        client()->refresh();
        const Files after = trust_files();
        EXPECT_EQ(after.at("root.json"), served(std::to_string(repository.root["version"].get<int>()) + ".root.json"));
        // Neither change touches the timestamp or snapshot keys, so the cached files must stay
        // byte for byte.
        for (const char* kept : {"timestamp.json", "snapshot.json", "targets.json"}) EXPECT_EQ(after.at(kept), before.at(kept));
        EXPECT_EQ(after.size(), before.size());
    }
}

// Every write and flush of a rotation fails in turn; a new client and
// refresh then end where an undisturbed rotation ends.
TEST_F(Refresh, ARotationStoppedAtAnyStepEndsInTheSameTrust) {
    repository.set_role_keys("timestamp", {"refresh-timestamp-2"}, 1);
    repository.set_role_keys("snapshot", {"refresh-snapshot-2"}, 1);
    publish_next_root();
    publish_next();
    const std::string delegated = role_cache(trust, "games/a").filename().string();
    // publish_next raised only the timestamp and the snapshot, to version 3, so targets.json and
    // the delegated role must end with their old bytes.
    stop_rotation_at_every_step(baseline, {{"root.json", served("2.root.json")},
                                           {"timestamp.json", served("timestamp.json")},
                                           {"snapshot.json", served("3.snapshot.json")},
                                           {"targets.json", baseline.at("targets.json")},
                                           {delegated, baseline.at(delegated)}});
}

// A crash loop: slow, and labelled so a developer can leave it out.
class RefreshCrashes : public Refresh {};

// A refresh killed at any step of a trusted file's write (a rotation writes
// the marker, the root, the timestamp and the snapshot) leaves that write's
// temporary beside it; the next client over the folder removes it under the
// trust lock, and its lookup ends in the trust an undisturbed rotation ends in.
TEST_F(RefreshCrashes, AWriteKilledAtAnyStepLeavesNoTemporaryForTheNextClient) {
    repository.set_role_keys("timestamp", {"refresh-timestamp-2"}, 1);
    repository.set_role_keys("snapshot", {"refresh-snapshot-2"}, 1);
    publish_next_root();
    publish_next();
    const auto temporary = [](const std::string& name) { return name.ends_with(".tmp"); };
    const Files start = baseline;
    std::size_t left = 0;
    // The first function restores the folder, the second is the refresh to be killed, the third
    // checks what the kill left, and the last picks the calls that have a temporary among their
    // files.
    testing::crash_at_every_call(
        [&] {
            std::filesystem::remove_all(trust);
            for (const auto& [name, bytes] : start) atomic_write(trust / name, bytes);
        },
        [&] { client()->refresh(); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " " + call.files.back());
            // Counts before the next client exists, since that client removes what is found here.
            for (const auto& [name, bytes] : trust_files()) left += temporary(name) ? 1 : 0;
            client()->target("games/x.bin");
            for (const auto& [name, bytes] : trust_files()) EXPECT_FALSE(temporary(name)) << name;
            EXPECT_EQ(trusted("root.json"), served("2.root.json"));
            EXPECT_EQ(trusted("timestamp.json"), served("timestamp.json"));
        },
        [&](const host::RecordedCall& call) {
            return std::any_of(call.files.begin(), call.files.end(),
                               [&](const std::string& file) { return temporary(file); });
        });
    // Guards against an empty pass: if no kill left a temporary, the checks above would hold
    // without testing the removal. The four files a rotation writes give more than three.
    EXPECT_GT(left, 3u);
}

// The new online keys start their versions afresh, below what the old keys
// signed last. A rotation stopped after its new root is stored but before
// the old keys' metadata is known to be dropped would refuse every later
// refresh as a rollback; whatever step stops it, the next refresh takes the
// lower versions.
TEST_F(Refresh, ARotationStoppedAtAnyStepStillTakesTheNewKeysLowerVersions) {
    // Trust is brought to version 50 first, so the new keys' version 1 is far below what each
    // stopped refresh starts from.
    set_versions(50);
    repository.publish();
    client()->target("games/x.bin");
    const Files before = trust_files();
    repository.set_role_keys("timestamp", {"refresh-timestamp-2"}, 1);
    repository.set_role_keys("snapshot", {"refresh-snapshot-2"}, 1);
    publish_next_root();
    repository.timestamp["version"] = 1;
    repository.snapshot["version"] = 1;
    repository.publish();
    const std::string delegated = role_cache(trust, "games/a").filename().string();
    // Only the timestamp and snapshot start afresh; the targets roles stay at version 50 and keep
    // their stored bytes.
    stop_rotation_at_every_step(before, {{"root.json", served("2.root.json")},
                                         {"timestamp.json", served("timestamp.json")},
                                         {"snapshot.json", served("1.snapshot.json")},
                                         {"targets.json", before.at("targets.json")},
                                         {delegated, before.at(delegated)}});
}

void Refresh::stop_rotation_at_every_step(const Files& start, const Files& expected) {
    const host::FileCall calls[] = {host::FileCall::create, host::FileCall::write, host::FileCall::flush,
                                    host::FileCall::rename, host::FileCall::unlink};
    int stopped = 0;
    for (const host::FileCall call : calls) {
        // `skip` is the number of calls of this kind that succeed before one fails. It grows until
        // the refresh ends without reaching the fault: with three such calls, skips 0 to 2 each
        // fail one and skip 3 ends the loop.
        for (std::uint64_t skip = 0;; ++skip) {
            SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " after " + std::to_string(skip));
            std::filesystem::remove_all(trust);
            for (const auto& [name, bytes] : start) atomic_write(trust / name, bytes);
            bool failed = false;
            {
                const auto tuf = client();
                // Exactly one call fails. The fault is set after the folder is restored and ends
                // with this block, so neither the restoring nor the later lookup is disturbed.
                const host::FileFault fault(call, EIO, skip, 1);
                // A failed call need not fail the refresh, so an exception is only counted; the
                // final files are checked either way.
                try {
                    tuf->refresh();
                } catch (const std::exception&) {
                    failed = true;
                }
                if (fault.failures() == 0) break;
            }
            stopped += failed ? 1 : 0;
            // An equal timestamp leaves the selected roles to the lookup, which
            // loads what the stopped refresh did not store.
            client()->target("games/x.bin");
            expect_files(trust_files(), expected);
        }
    }
    // Shows that the faults did stop refreshes, so that the comparisons above were not all made
    // after undisturbed runs.
    EXPECT_GT(stopped, 10);
}

TEST_F(Refresh, MatchingCachedRolesAreUsedWithoutARequest) {
    // Only the timestamp is new; it still names snapshot version 2.
    repository.timestamp["version"] = 3;
    repository.publish();
    const auto tuf = client();
    tuf->target("games/x.bin");
    // 2.root.json is asked for but does not exist. The snapshot and both targets roles come from
    // the cache, because the versions named for them are unchanged.
    EXPECT_EQ(transport.requests, (std::vector<std::string>{"2.root.json", "timestamp.json"}));
    EXPECT_EQ(trusted("timestamp.json"), served("timestamp.json"));

    // A second lookup on the same client refreshes nothing.
    transport.requests.clear();
    tuf->target("top.bin");
    EXPECT_TRUE(transport.requests.empty());
}

TEST_F(Refresh, AnEqualTimestampKeepsTheCachedBytes) {
    repository.timestamp["expires"] = "2099-01-01T00:00:00Z";
    repository.publish();
    // The served timestamp has the same version 2 but other bytes; without that difference the
    // check for unchanged files would prove nothing.
    ASSERT_NE(served("timestamp.json"), baseline.at("timestamp.json"));
    const auto tuf = client();
    tuf->refresh();
    EXPECT_EQ(trust_files(), baseline);
    EXPECT_EQ(transport.requests, (std::vector<std::string>{"2.root.json", "timestamp.json"}));
}

TEST_F(Refresh, MalformedCachedTimestampOrSnapshotIsPreserved) {
    for (const std::string role : {"timestamp", "snapshot"}) {
        SCOPED_TRACE(role);
        write_text(trust / (role + ".json"), "{");
        publish_next();
        EXPECT_ZARNU_ERROR(client()->refresh(), "invalid_trusted_metadata",
                           "Stored " + role + " metadata is malformed; preserve and restore trusted state");
        EXPECT_EQ(trusted(role + ".json"), "{");
        // Puts back only the broken file. The comparison after it therefore shows that the refused
        // refresh stored nothing else, not even the newer timestamp.
        atomic_write(trust / (role + ".json"), baseline.at(role + ".json"));
        EXPECT_EQ(trust_files(), baseline);
    }
}

// Whatever a cached role file holds in place of its document, the client
// answers with its own error, never the JSON library's: the timestamp and
// snapshot, which a refresh compares with what it fetches, stay for the user
// to restore; a targets role is passed over and fetched again.
TEST_F(Refresh, ACachedRoleOfAnyOtherShapeIsMalformedOrFetchedAgain) {
    const std::string delegated = role_cache(trust, "games/a").filename().string();
    // Gives each file the genuine, signed document of another role: it parses and has the general
    // form of metadata, but is of the wrong kind for its place.
    const std::map<std::string, std::string> other_role = {{"timestamp.json", baseline.at("snapshot.json")},
                                                           {"snapshot.json", baseline.at("timestamp.json")},
                                                           {"targets.json", baseline.at(delegated)},
                                                           {delegated, baseline.at("targets.json")}};
    for (const auto& [file, other] : other_role) {
        const bool preserved = file == "timestamp.json" || file == "snapshot.json";
        const std::string role = file.substr(0, file.find('.'));
        for (const std::string& content : {std::string("{}"), std::string("null"), std::string("[]"),
                                           std::string("\"snapshot\""), other}) {
            for (const bool timestamp_cached : {true, false}) {
                // Removing the timestamp would remove the very file under test.
                if (file == "timestamp.json" && !timestamp_cached) continue;
                SCOPED_TRACE(file + " holding " + content.substr(0, 24) + (timestamp_cached ? "" : ", no timestamp"));
                write_text(trust / file, content);
                // Without a cached timestamp the served one is new to the client and not an equal
                // one, so the broken file is tried in both situations.
                if (!timestamp_cached) std::filesystem::remove(trust / "timestamp.json");
                const auto tuf = client();
                const auto lookup = [&] {
                    tuf->refresh();
                    tuf->target("games/x.bin");
                };
                if (preserved) {
                    EXPECT_ZARNU_ERROR(lookup(), "invalid_trusted_metadata",
                                       "Stored " + role + " metadata is malformed; preserve and restore trusted state");
                    EXPECT_EQ(trusted(file), content);
                    // Only the broken file is put back. If the timestamp was removed, the refused
                    // lookup must have stored it again by itself for the comparison below to hold.
                    atomic_write(trust / file, baseline.at(file));
                } else {
                    EXPECT_NO_THROW(lookup());
                }
                // Also makes sure that the next pass starts from the baseline.
                expect_files(trust_files(), baseline);
            }
        }
    }
}

TEST_F(Refresh, ABrokenCachedRoleIsFetchedAgain) {
    const std::filesystem::path cached = role_cache(trust, "games/a");
    write_text(cached, "{");
    const auto tuf = client();
    tuf->target("games/x.bin");
    // Only the broken role is fetched; its version 2, named by the cached snapshot, gives the
    // prefix of the file name.
    EXPECT_EQ(transport.requests, (std::vector<std::string>{"2.root.json", "timestamp.json", "2.games/a.json"}));
    EXPECT_EQ(read_text(cached), baseline.at(cached.filename().string()));
}

TEST(ConsistentSnapshots, DecideTheRequestedNames) {
    // With consistent snapshots the version stands before the snapshot and targets names. The root
    // is numbered in both modes and the timestamp in neither, and the names in the trust folder
    // stay the same.
    for (const bool consistent : {true, false}) {
        SCOPED_TRACE(consistent);
        TufClientFixture f(consistent);
        f.repository.snapshot["version"] = 7;
        f.repository.targets["targets"]["version"] = 12;
        f.repository.add_target("targets", "a.bin", "a");
        f.start();
        f.client()->target("a.bin");
        const std::vector<std::string> expected =
            consistent ? std::vector<std::string>{"2.root.json", "timestamp.json", "7.snapshot.json", "12.targets.json"}
                       : std::vector<std::string>{"2.root.json", "timestamp.json", "snapshot.json", "targets.json"};
        EXPECT_EQ(f.transport.requests, expected);
        EXPECT_EQ(f.trusted("snapshot.json"), read_text(f.repository.role_file("snapshot", 7)));
        EXPECT_EQ(f.trusted("targets.json"), read_text(f.repository.role_file("targets", 12)));
    }
}

TEST(RootVersion, CannotPassTheLargestNumber) {
    TufClientFixture f;
    // One more than the largest 64-bit value would wrap to 0, so the client has to refuse before
    // it forms the next root's name.
    f.repository.root["version"] = std::numeric_limits<std::uint64_t>::max();
    f.start();
    EXPECT_ZARNU_ERROR(f.client()->refresh(), "invalid_version", "Root version cannot be incremented");
}

}  // namespace
}  // namespace zarnu
