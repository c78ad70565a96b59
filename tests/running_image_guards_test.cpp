/*
 * Checks the guards that decide whether a running image may start and which installed version it
 * belongs to. The path tests feed a table of locations through reject_staged_image and then
 * managed_version, comparing either the version found or the error thrown. The helper tests share
 * a fixture that seeds a store on disk, then call launcher_helper_guard on its crash handler. A
 * successful call yields a shared lease on the version's lock file, null for an image outside a
 * version, or an error. Exclusive lock attempts show whether that lease is held or has been let
 * go.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "app/data_folder/managed_version.hpp"
#include "app/store/running_image_guards.hpp"
#include "candidate_fixture.hpp"
#include "file_layer.hpp"
#include "lock_holders.hpp"
#include "platform/files/file_lock.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::LockHolder;
using testing::TempDir;

TEST(LauncherStartupPending, AnyNonEmptyNonceCounts) {
    struct Case {
        std::optional<std::string> value;
        bool pending;
    };
    // An empty value counts the same as an unset one. A single character is enough, so the nonce's
    // form plays no part in the answer.
    const std::vector<Case> cases = {{std::nullopt, false}, {"", false}, {"x", true}, {std::string(32, 'a'), true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.value.value_or("unset"));
        testing::ScopedVariable nonce("ZARNU_LAUNCHER_HEALTH_NONCE", row.value);
        EXPECT_EQ(launcher_startup_pending(), row.pending);
    }
    // An overlong value raises an error instead of counting as pending. The test fixes only two
    // points: 32 characters pass and 8193 do not.
    testing::ScopedVariable long_nonce("ZARNU_LAUNCHER_HEALTH_NONCE", std::string(8193, 'a'));
    EXPECT_ZARNU_CODE(launcher_startup_pending(), "environment_limit");
}

// Path text below a folder that has exactly `folders` folders above the image.
fs::path image_at_depth(const fs::path& base, std::size_t folders) {
    // The root is not counted, because relative_path drops it. For a base of /tmp/x the depth is
    // 2, so asking for 256 folders appends 254 times "d" before the file name. A base already
    // deeper than asked gets nothing appended, and the result is then too deep.
    std::size_t depth = 0;
    for ([[maybe_unused]] const auto& part : base.relative_path()) ++depth;
    fs::path image = base;
    for (; depth < folders; ++depth) image /= "d";
    return image / "zarnu";
}

TEST(RunningImagePaths, StagingCopiesAndManagedVersions) {
    TempDir dir;
    const fs::path d = dir.path();
    const std::string s1(64, 'a');
    const std::string s2(64, 'b');
    // Only these folders, the link and the marker exist. The launcher folders in the table are
    // never created, so the accepted rows show that the image itself need not exist.
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    fs::create_directories(dir / "unfinished");
    testing::write_text(dir / "unfinished" / ".zarnu-setup-incomplete", "");

    struct Case {
        const char* what;
        fs::path image;
        std::string code;  // empty: the image may start
        std::string message;
        // Expected data root and manifest digest; empty when the image belongs to no managed
        // version. It is not compared when a call throws.
        std::optional<std::pair<fs::path, std::string>> managed;
    };
    const std::string staged = "A staged Zarnu image cannot initialize; start the installed bootstrap";
    const std::string copy = "A temporary maintenance helper cannot start Zarnu";
    // A version folder name of 63 or 65 characters is simply not a managed version, but one of 64
    // with a capital letter is an error. With nested version folders the outer one wins, s1 and
    // not s2. The last two rows mark the depth limit from both sides: 256 folders pass, 257 are
    // refused.
    const std::vector<Case> cases = {
        {"staging folder of a store", d / "launcher/staging/N/bin/zarnu", "launcher_staging", staged, {}},
        {"staging directly holding the image", d / "launcher/staging/zarnu", "launcher_staging", staged, {}},
        {"staging outside a store", d / "staging/bin/zarnu", "", "", {}},
        {"stagingx of a store", d / "launcher/stagingx/bin/zarnu", "", "", {}},
        {"managed version", d / "launcher/versions" / s1 / "bin/zarnu", "", "", {{d, s1}}},
        {"managed through a link", d / "linked/launcher/versions" / s1 / "bin/zarnu", "", "",
         {{dir / "real", s1}}},
        {"63 characters", d / "launcher/versions" / s1.substr(1) / "bin/zarnu", "", "", {}},
        {"65 characters", d / "launcher/versions" / (s1 + "a") / "bin/zarnu", "", "", {}},
        {"upper case", d / "launcher/versions" / (s1.substr(1) + "A") / "bin/zarnu", "launcher_state",
         "Launcher manifest identity is invalid", {}},
        {"versions outside launcher", d / "store/versions" / s1 / "bin/zarnu", "", "", {}},
        {"nested versions", d / "launcher/versions" / s1 / "x/launcher/versions" / s2 / "bin/zarnu", "", "",
         {{d, s1}}},
        {"maintenance copy above", d / "zarnu-maintenance-a/x/bin/zarnu", "maintenance_copy", copy, {}},
        {"maintenance copy above a version", d / "zarnu-maintenance-/launcher/versions" / s1 / "bin/zarnu",
         "maintenance_copy", copy, {}},
        {"maintenance without its dash", d / "zarnu-maintenance/x/bin/zarnu", "", "", {}},
        {"unfinished installation", d / "unfinished/launcher/versions" / s1 / "bin/zarnu",
         "native_install_incomplete", "", {}},
        {"256 folders", image_at_depth(d, 256), "", "", {}},
        {"257 folders", image_at_depth(d, 257), "unsafe_path", "Native image path is too deep", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        try {
            reject_staged_image(row.image);
            const auto version = managed_version(row.image);
            EXPECT_TRUE(row.code.empty()) << "accepted";
            // Ends the test on a mismatch, so the expected pair is known to be present when it is
            // read below.
            ASSERT_EQ(version.has_value(), row.managed.has_value());
            if (version) {
                // The root comes back with links resolved: the row that goes through "linked"
                // expects the path of "real".
                EXPECT_EQ(version->root, fs::canonical(row.managed->first));
                EXPECT_EQ(version->manifest_sha256, row.managed->second);
            }
        } catch (const Error& error) {
            EXPECT_EQ(error.code, row.code) << error.what();
            // An empty message leaves the text unchecked; the code must match in either case.
            if (!row.message.empty()) {
                EXPECT_EQ(std::string(error.what()), row.message);
            }
            if (error.code == "launcher_staging") {
                EXPECT_EQ(error.next_steps, std::vector<std::string>{"self status"});
            }
        }
    }
}

// A store whose seeded version declares the candidate program as its crash handler.
class HelperGuardTest : public ::testing::Test {
protected:
    // Members initialize in the order declared, and each builds on those above: the store is
    // seeded inside dir before LauncherStore is made, and the payload, image and lock paths derive
    // from the seeded reference. Keep this order.
    TempDir dir;
    fs::path data = dir / "data";
    nlohmann::json reference = testing::seed_candidate(data, testing::helper_release("helper-1"));
    LauncherStore store{data};
    fs::path payload = store.payload(reference);
    fs::path image = payload / "bin" / "zarnu-crash-handler";
    fs::path lock_file =
        store.launcher / "leases" / "versions" / (reference["manifest_sha256"].get<std::string>() + ".lock");

    // Whether this process can take the version lease exclusively now, which
    // it cannot while anything here still holds it shared.
    bool lease_free() {
        // The probe goes out of scope on return, so asking leaves no lock behind. Every Error
        // reads as "not free", whatever its cause.
        try {
            FileLock probe(lock_file, false, LockMode::exclusive);
            return true;
        } catch (const Error&) {
            return false;
        }
    }
};

TEST_F(HelperGuardTest, PinsTheVersionOfTheDeclaredHelper) {
    // The seeded release is helper-1. An empty build is accepted too and pins the same version.
    for (const std::string build : {"helper-1", ""}) {
        SCOPED_TRACE("build '" + build + "'");
        auto lease = launcher_helper_guard(image, "crash-handler", build);
        ASSERT_NE(lease, nullptr);
        EXPECT_TRUE(lease->matches_path(lock_file));
        // The shared lease must keep an exclusive taker out for as long as it lives. Both objects
        // end with each pass, so the check after the loop sees whether the lease was really
        // released.
        LockHolder installer(testing::take_file_lock(lock_file, LockMode::exclusive));
        EXPECT_EQ(installer.outcome(), "busy");
    }
    EXPECT_TRUE(lease_free());
}

TEST_F(HelperGuardTest, RefusesWhatIsNotTheDeclaredHelper) {
    // Links made here are refused, whereas the system link test makes its link directly in the
    // temporary folder and is accepted.
    const auto links = testing::user_link_folder(dir.path());
    fs::create_directory_symlink(payload, links / "version");
    fs::create_symlink(image, links / "helper");
    fs::copy_file(image, payload / "bin" / "zarnu-copy");
    const auto identity = "Native helper image must be an ordinary physical path";
    const auto role = "Running helper image differs from its declared native role";

    struct Case {
        const char* what;
        fs::path image;
        std::string role;
        std::string build;
        std::string code;
        std::string message;
    };
    // The first row has both a bad role and an image that does not exist; expecting the role error
    // pins that the role is checked first. "Helper-1" is malformed, while "helper-2" is well
    // formed but names a build other than the seeded one.
    const std::vector<Case> cases = {
        {"role in upper case, before the image", "no/such/image", "Maintenance", "", "launcher_helper",
         "Unsupported native helper role"},
        {"unknown role", image, "updater", "", "launcher_helper", "Unsupported native helper role"},
        {"malformed build", image, "crash-handler", "Helper-1", "invalid_identity", ""},
        {"relative image", fs::relative(image, fs::current_path()), "crash-handler", "", "launcher_identity", identity},
        {"a folder", payload / "bin", "crash-handler", "", "launcher_identity", identity},
        {"missing image", payload / "bin" / "gone", "crash-handler", "", "launcher_identity", identity},
        {"through a user's folder link", links / "version" / "bin" / "zarnu-crash-handler", "crash-handler", "",
         "launcher_identity", identity},
        {"a user's link to the image", links / "helper", "crash-handler", "", "launcher_identity", identity},
        {"declared for another role", image, "maintenance", "", "launcher_identity", role},
        {"another file with the same bytes", payload / "bin" / "zarnu-copy", "crash-handler", "", "launcher_identity",
         role},
        {"another build", image, "crash-handler", "helper-2", "launcher_state",
         "Launcher identity/platform differs from its local reference"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        try {
            launcher_helper_guard(row.image, row.role, row.build);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, row.code) << error.what();
            if (!row.message.empty()) {
                EXPECT_EQ(std::string(error.what()), row.message);
            }
        }
        EXPECT_TRUE(lease_free()) << "nothing is held after a refusal";
    }
}

TEST_F(HelperGuardTest, SystemLinksAndImagesOutsideAVersion) {
    // Root's link in a folder nobody else may write counts as the system's.
    fs::create_directory_symlink(data, dir / "system-link");
    // The same image, reached by its path below the data folder but through the link. The lease
    // must still be on the store's real lock file.
    const auto linked = dir / "system-link" / fs::relative(image, data);
    auto lease = launcher_helper_guard(linked, "crash-handler", "");
    ASSERT_NE(lease, nullptr);
    EXPECT_TRUE(lease->matches_path(lock_file));
    lease.reset();

    fs::create_directory(dir / "elsewhere");
    fs::copy_file(image, dir / "elsewhere" / "zarnu-crash-handler");
    // Outside a version the answer is null and not an error, even though the role differs from the
    // one the seeded version declares.
    EXPECT_EQ(launcher_helper_guard(dir / "elsewhere" / "zarnu-crash-handler", "maintenance", ""), nullptr);

    fs::create_directories(store.launcher / "staging" / "n");
    fs::copy_file(image, store.launcher / "staging" / "n" / "zarnu-crash-handler");
    EXPECT_ZARNU_CODE(launcher_helper_guard(store.launcher / "staging" / "n" / "zarnu-crash-handler", "crash-handler", ""),
                      "launcher_staging");
}

TEST_F(HelperGuardTest, RefusesAHelperThatDiffersFromItsInventory) {
    const auto original = testing::read_text(image);
    const auto message = "Native helper image differs from its verified launcher inventory";
    struct Case {
        const char* what;
        std::string bytes;
    };
    auto changed = original;
    // Flipping one bit guarantees a different byte while the length stays the same, so a size
    // comparison alone could not catch this row.
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
    const std::vector<Case> cases = {
        {"one byte changed", changed},
        {"one byte longer", original + "x"},
        {"one byte shorter", original.substr(1)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        testing::write_text(image, row.bytes);
        EXPECT_ZARNU_ERROR(launcher_helper_guard(image, "crash-handler", "helper-1"), "content_mismatch", message);
        EXPECT_TRUE(lease_free());
    }
    testing::write_text(image, original);
    // With the original bytes back the helper is accepted again, so the refusals above came from
    // the content and not from the file having been rewritten.
    EXPECT_NE(launcher_helper_guard(image, "crash-handler", "helper-1"), nullptr);
}

TEST_F(HelperGuardTest, AnExclusiveHolderMakesItBusy) {
    {
        // The block ends the installer's hold before the last check, which would otherwise fail
        // because of the installer and not the guard.
        LockHolder installer(testing::take_file_lock(lock_file, LockMode::exclusive));
        ASSERT_EQ(installer.outcome(), "");
        EXPECT_ZARNU_ERROR(launcher_helper_guard(image, "crash-handler", "helper-1"), "busy",
                           "Another Zarnu operation is using this state");
    }
    EXPECT_TRUE(lease_free()) << "the refused guard holds nothing";
}

}  // namespace
}  // namespace zarnu
