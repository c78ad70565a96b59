/*
 * Builds signed repositories in code, publishes them through a fixture, and checks which target
 * description a client's lookup returns or which error it raises. A test edits f.repository, calls
 * f.start() and takes a client after that; later edits reach the client through publish() and a
 * refresh. Target contents differ between roles, so a digest or length tells which role answered,
 * and the request log tells what was fetched on the way. The two tests over HTTPS swap the
 * fixture's transport for a real server.
 */
#include "tuf/tuf_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "domain/crypto.hpp"
#include "https_test_server.hpp"
#include "test_support.hpp"
#include "transport/https_transport.hpp"
#include "tuf_client_fixture.hpp"

namespace zarnu {
namespace {

using testing::TufClientFixture;

nlohmann::json paths(std::vector<std::string> patterns) { return {{"paths", patterns}}; }

// Matches whole request names, version prefix included, so "1.d1.json" does not count a fetch of
// version 2.
std::size_t count(const std::vector<std::string>& requests, const std::string& name) {
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), name));
}

struct WalkCase {
    const char* name;
    std::function<void(testing::TufRepository&)> delegate;
    const char* path;
    const char* found_in;  // content of the target found, or empty for "target_not_found"
};

// Pre-order, depth first, in list order; terminating delegations end the
// whole search, not only their own list.
TEST(TargetLookup, WalksDelegationsInTheirOrder) {
    const WalkCase cases[] = {
        {"listed at the top before any delegation",
         [](auto& r) {
             // d1 is terminating and covers everything, yet "top" is expected: the top role's own
             // list is consulted before its delegations.
             r.add_target("targets", "a.bin", "top");
             r.delegate("targets", "d1", paths({"*"}), true);
             r.add_target("d1", "a.bin", "d1");
         },
         "a.bin", "top"},
        {"first covering delegation wins",
         [](auto& r) {
             r.delegate("targets", "d1", paths({"games/*"}), false);
             r.delegate("targets", "d2", paths({"games/*"}), false);
             r.add_target("d1", "games/a.bin", "d1");
             r.add_target("d2", "games/a.bin", "d2");
         },
         "games/a.bin", "d1"},
        {"not covering terminating entry is skipped",
         [](auto& r) {
             r.delegate("targets", "d1", paths({"other/*"}), true);
             r.delegate("targets", "d2", paths({"games/*"}), false);
             r.add_target("d2", "games/a.bin", "d2");
         },
         "games/a.bin", "d2"},
        {"covering terminating entry ends the search",
         [](auto& r) {
             // d1 covers the path without listing it. Being terminating, it stops the walk there,
             // and d2's entry stays out of reach.
             r.delegate("targets", "d1", paths({"games/*"}), true);
             r.delegate("targets", "d2", paths({"games/*"}), false);
             r.add_target("d2", "games/a.bin", "d2");
         },
         "games/a.bin", ""},
        {"nested terminating entry ends the whole search",
         [](auto& r) {
             // The walk is targets, d1, d1-inner. The terminating entry sits one level down, and
             // d2 in the outer list must still not be tried.
             r.delegate("targets", "d1", paths({"games/*"}), false);
             r.delegate("d1", "d1-inner", paths({"games/*"}), true);
             r.delegate("targets", "d2", paths({"games/*"}), false);
             r.add_target("d2", "games/a.bin", "d2");
         },
         "games/a.bin", ""},
        {"a subtree is searched before the next entry",
         [](auto& r) {
             // Visits targets, d1, d1-inner and stops with "inner"; trying both top entries before
             // going deeper would give "d2".
             r.delegate("targets", "d1", paths({"games/*"}), false);
             r.delegate("d1", "d1-inner", paths({"games/?.bin"}), false);
             r.delegate("targets", "d2", paths({"games/*"}), false);
             r.add_target("d1-inner", "games/a.bin", "inner");
             r.add_target("d2", "games/a.bin", "d2");
         },
         "games/a.bin", "inner"},
        {"a cycle ends",
         [](auto& r) {
             // d2 points back to d1 under d1's own key name. The search for a.bin goes targets,
             // d1, d2 and meets d1 again; it must end as "target_not_found", not as a delegation
             // limit.
             r.delegate("targets", "d1", paths({"*"}), false);
             r.delegate("d1", "d2", paths({"*"}), false);
             r.delegate("d2", "d1", paths({"*"}), false, {r.key_name("d1")});
             r.add_target("d2", "b.bin", "d2");
         },
         "a.bin", ""},
        {"a cycle still finds what its roles list",
         [](auto& r) {
             r.delegate("targets", "d1", paths({"*"}), false);
             r.delegate("d1", "d2", paths({"*"}), false);
             r.delegate("d2", "d1", paths({"*"}), false, {r.key_name("d1")});
             r.add_target("d2", "b.bin", "d2");
         },
         "b.bin", "d2"},
        {"hash prefix of the path's digest",
         [](auto& r) {
             // Takes the first two hex digits of the path's digest. other is one digit that
             // differs from the first of them, "0" if that is f and "f" otherwise, so the
             // terminating d1 cannot cover the path. d2 has both prefixes, which shows that one
             // match in the list is enough.
             const std::string prefix = digest("games/a.bin", "sha256").substr(0, 2);
             const std::string other = prefix[0] == 'f' ? "0" : "f";
             r.delegate("targets", "d1", {{"path_hash_prefixes", {other}}}, true);
             r.delegate("targets", "d2", {{"path_hash_prefixes", {other, prefix}}}, false);
             r.add_target("d2", "games/a.bin", "d2");
         },
         "games/a.bin", "d2"},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        TufClientFixture f;
        c.delegate(f.repository);
        f.start();
        const auto tuf = f.client();
        if (std::string(c.found_in).empty()) {
            EXPECT_ZARNU_ERROR(tuf->target(c.path), "target_not_found",
                               std::string("Target is not authorized by the repository: ") + c.path);
        } else {
            EXPECT_EQ(tuf->target(c.path).at("hashes").at("sha256"), digest(c.found_in, "sha256"));
        }
    }
}

TEST(TargetLookup, TopLevelTargetsNeedNoDelegatedRole) {
    TufClientFixture f;
    f.repository.add_target("targets", "a.bin", "top");
    // The first "targets" picks the role, the second the member of its metadata that lists files.
    // The edit comes before start() so that it is published.
    f.repository.targets["targets"]["targets"]["a.bin"]["custom"] = {{"kind", "launcher"}};
    f.repository.delegate("targets", "d1", paths({"*"}), false);
    f.start();
    const auto tuf = f.client();
    const nlohmann::json description = tuf->target("a.bin");
    EXPECT_EQ(description.at("custom").at("kind"), "launcher");
    EXPECT_EQ(description.at("length"), 3);
    EXPECT_EQ(count(f.transport.requests, "1.d1.json"), 0u);
}

// The top-level role counts as a visit: with 0 even top.bin fails, with 1 it is found. For
// games/a.bin the limits 1 and 2 run out before d1-inner, and 3 just reaches it.
TEST(TargetLookup, VisitedRolesBoundTheWalk) {
    struct Case {
        std::uint64_t visited_roles;
        const char* path;
        bool found;
    };
    // "games/a.bin" needs three roles: targets, d1 and d1-inner.
    const Case cases[] = {
        {0, "top.bin", false}, {1, "top.bin", true}, {1, "games/a.bin", false},
        {2, "games/a.bin", false}, {3, "games/a.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.visited_roles) + " " + c.path);
        TufClientFixture f;
        f.limits.visited_roles = c.visited_roles;
        f.repository.add_target("targets", "top.bin", "top");
        f.repository.delegate("targets", "d1", paths({"games/*"}), false);
        f.repository.delegate("d1", "d1-inner", paths({"games/*"}), false);
        f.repository.add_target("d1-inner", "games/a.bin", "a");
        f.start();
        if (c.found) {
            EXPECT_EQ(f.client()->target(c.path).at("length"), 1 + (std::string(c.path) == "top.bin" ? 2 : 0));
        } else {
            EXPECT_ZARNU_ERROR(f.client()->target(c.path), "delegation_limit", "Repository delegation limit reached");
        }
    }
}

TEST(TargetLookup, ARoleDelegatedTwiceIsFetchedOnce) {
    TufClientFixture f;
    f.repository.delegate("targets", "d1", paths({"*"}), false);
    f.repository.delegate("targets", "d2", paths({"*"}), false);
    // The search for b.bin passes through d1 and shared before d2 answers, so shared's file is in
    // the request log by then, and must be there once.
    f.repository.delegate("d1", "shared", paths({"*"}), false);
    f.repository.delegate("d2", "shared", paths({"*"}), false, {f.repository.key_name("shared")});
    f.repository.add_target("d2", "b.bin", "d2");
    f.start();
    const auto tuf = f.client();
    EXPECT_EQ(tuf->target("b.bin").at("length"), 2);
    EXPECT_EQ(count(f.transport.requests, "1.shared.json"), 1u);
}

TEST(TargetLookup, ARoleAbsentFromTheSnapshotIsMissing) {
    TufClientFixture f;
    f.repository.delegate("targets", "d1", paths({"*"}), false);
    // targets still delegates to d1, but the snapshot has no entry for it. The lookup must raise
    // its own error and not report the target as not found.
    f.repository.edit_snapshot = [](nlohmann::json& s) { s["meta"].erase("d1.json"); };
    f.start();
    EXPECT_ZARNU_ERROR(f.client()->target("a.bin"), "missing_role",
                       "Delegated role is absent from the authenticated snapshot");
}

TEST(TargetLookup, AnUpperCaseHashPrefixIsRefusedBeforeAnyWalk) {
    TufClientFixture f;
    // top.bin is listed in the top role and needs nothing from d1. The error shows that a role's
    // delegations are validated before its target list is used.
    f.repository.delegate("targets", "d1", {{"path_hash_prefixes", {"AB"}}}, false);
    f.repository.add_target("targets", "top.bin", "top");
    f.start();
    EXPECT_ZARNU_ERROR(f.client()->target("top.bin"), "invalid_metadata", "Invalid delegation hash prefix");
}

TEST(TargetLookup, UnsafePathsAskNothing) {
    TufClientFixture f;
    f.start();
    const auto tuf = f.client();
    // The client has not refreshed yet, so the empty log at the end shows that the path check
    // comes before the refresh a first lookup performs.
    for (const char* path : {"../a", "/a", "a/", "", "a//b", "a/./b"}) {
        SCOPED_TRACE(path);
        EXPECT_ZARNU_CODE(tuf->target(path), "unsafe_path");
    }
    EXPECT_TRUE(f.transport.requests.empty());
}

TEST(TargetLookup, RefreshesOncePerClientUntilItsOwnRefresh) {
    TufClientFixture f;
    f.repository.add_target("targets", "a.bin", "a");
    f.start();
    const auto tuf = f.client();
    tuf->target("a.bin");
    const std::size_t after_first = f.transport.requests.size();
    EXPECT_ZARNU_CODE(tuf->target("b.bin"), "target_not_found");
    EXPECT_EQ(f.transport.requests.size(), after_first);

    // A new timestamp is only seen after the client's own refresh; the lookup
    // after it loads the newly selected roles.
    f.repository.timestamp["version"] = 2;
    // The versions move together: the timestamp selects the snapshot, and the snapshot selects the
    // targets version.
    f.repository.snapshot["version"] = 2;
    f.repository.targets["targets"]["version"] = 2;
    f.repository.add_target("targets", "b.bin", "bb");
    f.repository.publish();
    EXPECT_ZARNU_CODE(tuf->target("b.bin"), "target_not_found");
    tuf->refresh();
    EXPECT_EQ(tuf->target("b.bin").at("length"), 2);
}

// Every accepted key type and scheme in one repository: the root role needs
// all ten, the online roles and each delegated role use one each.
TEST(TargetLookup, AMixedRepositoryOfEveryKeyType) {
    const std::vector<std::string> types{"ed25519",   "ecdsa-p256", "ecdsa-p384", "ecdsa-p521", "rsa-sha256",
                                         "rsa-sha384", "rsa-sha512", "ml-dsa-44",  "ml-dsa-65",  "ml-dsa-87"};
    std::map<std::string, std::string> keys;
    std::vector<std::string> names;
    for (const std::string& type : types) {
        keys["mixed-" + type] = type;
        names.push_back("mixed-" + type);
    }
    testing::TufSigner::shared().make_keys(keys);

    TufClientFixture f;
    // Ten keys with a threshold of ten: if one scheme failed to verify, nine signatures would
    // remain and the root would be refused.
    f.repository.set_role_keys("root", names, types.size());
    f.repository.set_role_keys("timestamp", {"mixed-ml-dsa-65"}, 1);
    f.repository.set_role_keys("snapshot", {"mixed-rsa-sha256"}, 1);
    f.repository.set_role_keys("targets", {"mixed-ecdsa-p384"}, 1);
    for (const std::string& type : types) {
        // Each role covers its own type's folder, so a lookup passes over the other entries and
        // loads one delegated role.
        f.repository.delegate("targets", "by-" + type, paths({type + "/*"}), true, {"mixed-" + type});
        f.repository.add_target("by-" + type, type + "/file.bin", type);
    }
    f.start();
    const auto tuf = f.client();
    for (const std::string& type : types) {
        SCOPED_TRACE(type);
        EXPECT_EQ(tuf->target(type + "/file.bin").at("hashes").at("sha256"), digest(type, "sha256"));
    }
    // 4 + 10 = 14 files: each delegated role that was looked up has left its metadata in the trust
    // folder.
    EXPECT_EQ(f.trust_files().size(), 4 + types.size());
}

// Copies a published repository below the HTTPS test server's /files/.
void serve_over_https(const testing::HttpsTestServer& server, const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = std::filesystem::relative(entry.path(), folder).string();
        server.put_file("tuf/metadata/" + relative, testing::read_text(entry.path()));
    }
}

TEST(TargetLookupOverHttps, FindsATargetThroughADelegatedRoleNamedWithASlash) {
    TufClientFixture f;
    // Version 7 sets the snapshot apart from the roles at version 1, so the path 7.snapshot.json
    // shows where its number comes from.
    f.repository.snapshot["version"] = 7;
    f.repository.delegate("targets", "games/a", paths({"games/*"}), false);
    f.repository.add_target("games/a", "games/x.bin", "x");
    f.start();

    const testing::HttpsTestServer server;
    serve_over_https(server, f.served);
    HttpsTransport https(server.origin() + "files/tuf/metadata/", server.ca_bundle(), 0, nullptr);
    // The clock is fixed at the fixture's test time, so expiry does not depend on the day the test
    // runs.
    TufClient tuf(f.trust, https, https, f.limits, [] {
        return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(testing::tuf_test_now));
    });
    EXPECT_EQ(tuf.target("games/x.bin").at("hashes").at("sha256"), digest("x", "sha256"));

    std::vector<std::string> requested;
    for (const testing::LoggedRequest& request : server.requests()) requested.push_back(request.path);
    const std::string prefix = "/files/tuf/metadata/";
    // The client first asks for the root after the one it has; no 3.root.json follows, so the
    // chain ended there. The slash in games/a is sent as %2F, which keeps the role name in one
    // path segment.
    EXPECT_EQ(requested, (std::vector<std::string>{prefix + "2.root.json", prefix + "timestamp.json",
                                                   prefix + "7.snapshot.json", prefix + "1.targets.json",
                                                   prefix + "1.games%2Fa.json"}));
    // The cache must hold the published bytes unchanged, not a re-serialised form.
    EXPECT_EQ(f.trusted("snapshot.json"), testing::read_text(f.repository.role_file("snapshot", 7)));
    EXPECT_EQ(testing::read_text(role_cache(f.trust, "games/a")),
              testing::read_text(f.repository.role_file("games/a", 1)));
}

TEST(TargetLookupOverHttps, AnEndlessTimestampStopsAtItsBound) {
    TufClientFixture f;
    f.start();
    const testing::HttpsTestServer server;
    // There is no Content-Length and the body is sixteen times the bound, so the excess shows only
    // while reading.
    server.put_raw("timestamp.json", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                         std::string(f.limits.timestamp_bytes * 16, 't'));
    HttpsTransport https(server.origin() + "raw/", server.ca_bundle(), 0, nullptr);
    // Set before the client is built from f.limits. With no root updates allowed, the refresh gets
    // to the timestamp, the one file put on this server.
    f.limits.root_updates = 0;
    TufClient tuf(f.trust, https, https, f.limits, [] {
        return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(testing::tuf_test_now));
    });
    const auto before = f.trust_files();
    EXPECT_ZARNU_CODE(tuf.refresh(), "size_limit");
    EXPECT_EQ(f.trust_files(), before);
}

}  // namespace
}  // namespace zarnu
