/*
 * Drives TufClient over a trust folder on disk: initialize() installs a first root, the
 * constructor locks the folder and checks that root, and role files are then read back from the
 * cache. A typical case calls start() on a freshly made repository, changes a file or a limit,
 * opens a client and compares the error code and the files left behind. An open client keeps the
 * folder locked against other processes for as long as it lives.
 */
#include "tuf/tuf_client.hpp"

#include <gtest/gtest.h>

#include "domain/crypto.hpp"
#include "test_support.hpp"
#include "tuf_client_fixture.hpp"

namespace zarnu {
namespace {

using testing::read_text;
using testing::TufClientFixture;
using testing::write_text;

TEST(RoleCache, MapsEveryRoleToOneFlatFile) {
    const std::filesystem::path folder = "/trust";
    struct Case {
        std::string role;
        std::string file;
    };
    // The four top-level names are matched exactly, so "Root" counts as a delegated role. Hashing
    // delegated names keeps a slash or ".." out of the path, where it would lead into a subfolder
    // or up to the parent.
    const Case cases[] = {
        {"root", "root.json"},
        {"timestamp", "timestamp.json"},
        {"snapshot", "snapshot.json"},
        {"targets", "targets.json"},
        {"Root", "delegated-" + digest("Root", "sha256") + ".json"},
        {"a/b", "delegated-" + digest("a/b", "sha256") + ".json"},
        {"..", "delegated-" + digest("..", "sha256") + ".json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        EXPECT_EQ(role_cache(folder, c.role), folder / c.file);
    }
    // 10 characters of prefix, 64 hexadecimal digits of SHA-256 and 5 of ".json" make 79, however
    // long the role name is.
    EXPECT_EQ(role_cache(folder, "a/b").filename().string().size(), 79u);
}

class TrustFolder : public ::testing::Test, public TufClientFixture {};

TEST_F(TrustFolder, InitializeStoresTheRootTextUnchanged) {
    start();
    // The signer pretty-prints, so any re-serialisation would show.
    EXPECT_EQ(trusted("root.json"), read_text(repository.root_file(1)));
    EXPECT_NE(trusted("root.json").find("\n  "), std::string::npos);
    EXPECT_EQ(trust_files().size(), 1u);
    EXPECT_NO_THROW(client());
}

TEST_F(TrustFolder, InitializeRefusesAnyExistingRoot) {
    const std::string root_text = repository.publish_root();
    for (const bool folder_root : {false, true}) {
        SCOPED_TRACE(folder_root);
        // Both rounds need an empty folder, since the file of the first would stand where the
        // second makes a directory. An entry named root.json is reason enough to refuse, whatever
        // it holds.
        std::filesystem::remove_all(trust);
        std::filesystem::create_directories(trust);
        if (folder_root) {
            std::filesystem::create_directory(trust / "root.json");
        } else {
            write_text(trust / "root.json", "");
        }
        EXPECT_ZARNU_ERROR(TufClient::initialize(trust, root_text), "already_initialized",
                           "Trusted root is already initialized");
        EXPECT_EQ(std::filesystem::is_directory(trust / "root.json"), folder_root);
        if (!folder_root) {
            EXPECT_EQ(read_text(trust / "root.json"), "");
        }
    }
}

TEST_F(TrustFolder, InitializeRefusesARootItsOwnKeysDidNotSign) {
    testing::TufSigner::shared().key("fixture-stranger");
    repository.signers["root"] = {"fixture-stranger"};
    const std::string root_text = repository.publish_root();
    EXPECT_ZARNU_CODE(TufClient::initialize(trust, root_text), "signature_threshold");
    // A failed attempt must leave no root.json behind, or the next two calls would report
    // already_initialized instead of their own errors.
    EXPECT_FALSE(std::filesystem::exists(trust / "root.json"));
    EXPECT_ZARNU_CODE(TufClient::initialize(trust, "{\"signed\": {}}"), "invalid_metadata");
    EXPECT_ZARNU_CODE(TufClient::initialize(trust, "{"), "invalid_json");
    EXPECT_FALSE(std::filesystem::exists(trust / "root.json"));
}

TEST_F(TrustFolder, ConstructorNeedsAnInitializedFolder) {
    EXPECT_ZARNU_ERROR(client(), "file_read", "Cannot open file: " + (trust / "root.json").string());
    EXPECT_TRUE(std::filesystem::is_directory(trust));
    EXPECT_TRUE(std::filesystem::is_regular_file(trust / ".lock"));
}

TEST_F(TrustFolder, ConstructorChecksTheCachedRoot) {
    start();
    // One byte under the file's size, so the limit is what fails. The default is put back below so
    // that the later errors come from the content.
    limits.root_bytes = read_text(trust / "root.json").size() - 1;
    EXPECT_ZARNU_CODE(client(), "size_limit");
    limits.root_bytes = TufLimits{}.root_bytes;
    // A root whose signature no longer matches its signed part.
    std::string text = trusted("root.json");
    // Ten characters replace ten, so the size and the JSON syntax stay good and the signature
    // check is what refuses the file.
    text.replace(text.find("2100-01-01"), 10, "2099-01-01");
    write_text(trust / "root.json", text);
    EXPECT_ZARNU_CODE(client(), "signature_threshold");
    write_text(trust / "root.json", "{");
    EXPECT_ZARNU_CODE(client(), "invalid_json");
}

TEST_F(TrustFolder, ASecondProcessIsBusy) {
    start();
    // Has to live until the child is done; otherwise the child could open the folder and the test
    // would fail.
    const auto holder = client();
    const int status = testing::run_in_child([this] {
        try {
            client();
        } catch (const Error& error) {
            if (error.code == "busy") return;
        }
        throw std::runtime_error("second client was not refused as busy");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(TrustFolder, ConstructorFinishesAnInterruptedRotation) {
    repository.delegate("targets", "games/a", {{"paths", {"games/*"}}}, false);
    repository.add_target("games/a", "games/x.bin", "x");
    start();
    // Fills the cache with root, timestamp, snapshot, targets and the delegated role, five files
    // without the lock. The client is a temporary, gone before the files are edited below.
    client()->target("games/x.bin");
    const std::string delegated = role_cache(trust, "games/a").filename().string();
    ASSERT_EQ(trust_files().size(), 5u);

    // Stands for a stop midway through a root rotation. Opening a client is enough to finish it:
    // of six files the timestamp, the snapshot and this marker go, and three remain byte for byte.
    write_text(trust / "root-invalidation.json", R"({"version":2})");
    const auto files_before = trust_files();
    client();
    const auto files = trust_files();
    EXPECT_FALSE(files.contains("timestamp.json"));
    EXPECT_FALSE(files.contains("snapshot.json"));
    EXPECT_FALSE(files.contains("root-invalidation.json"));
    for (const std::string name : {"root.json", "targets.json", delegated.c_str()}) EXPECT_EQ(files.at(name), files_before.at(name));
    EXPECT_EQ(files.size(), 3u);
}

TEST_F(TrustFolder, LocalReadsTheCacheAndPreservesWhatItCannotParse) {
    start();
    const auto tuf = client();
    EXPECT_FALSE(tuf->local("timestamp").has_value());
    tuf->persist("a/b", R"({"signed": {"x": 1}})");
    EXPECT_EQ(read_text(role_cache(trust, "a/b")), R"({"signed": {"x": 1}})");
    EXPECT_EQ(tuf->local("a/b")->at("signed").at("x"), 1);

    struct Case {
        std::string bytes;
        std::string code;
    };
    // The last row is valid JSON of metadata_bytes + 3 bytes, so its size alone can refuse it. The
    // others are small but cut short, repeat a key, hold a fraction or nest 200 arrays.
    const Case cases[] = {
        {"{", "invalid_trusted_metadata"},
        {R"({"a": 1, "a": 2})", "invalid_trusted_metadata"},
        {R"({"a": 1.5})", "invalid_trusted_metadata"},
        {std::string(200, '[') + std::string(200, ']'), "invalid_trusted_metadata"},
        {"\"x\"" + std::string(limits.metadata_bytes, ' '), "size_limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 20));
        write_text(trust / "snapshot.json", c.bytes);
        if (c.code == "invalid_trusted_metadata") {
            EXPECT_ZARNU_ERROR(tuf->local("snapshot"), c.code,
                               "Stored snapshot metadata is malformed; preserve and restore trusted state");
        } else {
            EXPECT_ZARNU_CODE(tuf->local("snapshot"), c.code);
        }
        EXPECT_EQ(read_text(trust / "snapshot.json"), c.bytes);
    }
}

TEST_F(TrustFolder, AnExpiredRootIsInstalledButCannotBeRefreshed) {
    repository.root["expires"] = "2020-01-01T00:00:00Z";
    start();
    // With no root updates allowed, refresh() looks for no newer root and meets the expiry before
    // it asks for a timestamp, hence no request at all. The same expiry stops neither initialize()
    // nor the constructor.
    limits.root_updates = 0;
    const auto tuf = client();
    EXPECT_ZARNU_ERROR(tuf->refresh(), "expired_metadata",
                       "Repository metadata has expired; previously installed games remain playable");
    EXPECT_EQ(transport.requests.size(), 0u);
}

}  // namespace
}  // namespace zarnu
