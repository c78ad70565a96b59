/*
 * Checks how a store turns a reference into a manifest and a payload folder, and how it picks a
 * version to fall back on. A reference pairs a build id with the digest of the descriptor text,
 * and that digest names both the descriptor file and the version folder. The fallback goes through
 * the version folders, drops those whose descriptor is damaged or foreign or that are recorded as
 * failed, and takes the most recently written one left. The tests therefore set folder times on
 * purpose and spoil one property at a time.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/store/launcher_store.hpp"
#include "domain/crypto.hpp"
#include "launcher_fixture.hpp"
#include "platform/files/files.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::launcher_descriptor;
using testing::launcher_payload;
using testing::launcher_reference;
using testing::store_launcher_version;
using testing::TempDir;
using testing::write_text;

class LauncherSelectionTest : public ::testing::Test {
protected:
    TempDir dir;
    LauncherStore store{dir / "data"};

    // No test here unpacks an archive, so a short text stands in for its bytes. It contains the
    // build name, as does the payload, so two builds never share a descriptor or a digest. The
    // default platform is the one the store accepts; the tests pass another one to get a foreign
    // version.
    static std::string descriptor(const std::string& build, const std::string& platform = "macos-aarch64") {
        return launcher_descriptor(build, launcher_payload(build), "archive of " + build, platform).dump();
    }

    // A stored version whose payload folder was last written `age` ago.
    nlohmann::json version(const std::string& build, std::chrono::seconds age) {
        auto reference = store_launcher_version(store.launcher, build, descriptor(build));
        // Set after storing, because creating entries in the folder would renew its time. Explicit
        // ages also keep the order independent of how fast the versions were stored.
        fs::last_write_time(store.payload(reference), fs::file_time_type::clock::now() - age);
        return reference;
    }

    fs::path descriptor_path(const nlohmann::json& reference) const {
        return store.launcher / "manifests" / (reference["manifest_sha256"].get<std::string>() + ".json");
    }
};

TEST_F(LauncherSelectionTest, ManifestIsTheStoredDescriptorOfItsReference) {
    const auto reference = store_launcher_version(store.launcher, "build-1", descriptor("build-1"));
    const auto manifest = store.manifest(reference);
    EXPECT_EQ(manifest.build_id, "build-1");
    EXPECT_EQ(manifest.gui_executable, "bin/zarnu-gui");
    EXPECT_EQ(manifest.files.size(), 3u);
}

TEST_F(LauncherSelectionTest, ManifestRefusesWhatDoesNotMatchItsReference) {
    const auto reference = store_launcher_version(store.launcher, "build-1", descriptor("build-1"));
    // This reference is correct for its text, so only the platform inside the descriptor can be
    // refused.
    const auto foreign = store_launcher_version(store.launcher, "build-2", descriptor("build-2", "linux-x86_64"));
    auto other_build = reference;
    other_build["build_id"] = "build-9";
    // The right length but upper case. It is refused as an identity, before any file is looked
    // for; the all-zero digest below is well formed and gets as far as the failed read.
    auto upper = reference;
    upper["manifest_sha256"] = std::string(64, 'A');
    const nlohmann::json unknown = {{"build_id", "build-1"}, {"manifest_sha256", std::string(64, '0')}};

    EXPECT_ZARNU_ERROR(store.manifest(nullptr), "launcher_missing", "Install a verified launcher first");
    EXPECT_ZARNU_ERROR(store.manifest(other_build), "launcher_state",
                       "Launcher identity/platform differs from its local reference");
    EXPECT_ZARNU_ERROR(store.manifest(foreign), "launcher_state",
                       "Launcher identity/platform differs from its local reference");
    EXPECT_ZARNU_ERROR(store.manifest(upper), "launcher_state", "Launcher manifest identity is invalid");
    EXPECT_ZARNU_CODE(store.manifest(unknown), "file_read");
    // A reference without a build id escapes as an exception of the JSON library, not as an Error,
    // so a handler for Error alone would miss it.
    EXPECT_THROW(store.manifest(nlohmann::json{{"manifest_sha256", std::string(64, '0')}}),
                 nlohmann::json::exception);

    // One byte changed: still a valid descriptor, but no longer the one named.
    auto text = testing::read_text(descriptor_path(reference));
    text.replace(text.find("build-1"), 7, "build-3");
    write_text(descriptor_path(reference), text);
    // The digest of the text is compared with the reference first, so an altered build name shows
    // up as changed content and not as a differing identity.
    EXPECT_ZARNU_ERROR(store.manifest(reference), "content_mismatch", "Stored launcher manifest changed");

    // One byte more than 512 KiB. The content does not match the digest either, so the size error
    // shows that the length is checked before the text is compared.
    write_text(descriptor_path(reference), std::string(524289, ' '));
    EXPECT_ZARNU_ERROR(store.manifest(reference), "size_limit", "File exceeds read limit");
}

TEST_F(LauncherSelectionTest, ManifestOfADescriptorThatIsNoReleaseFailsWithTheParser) {
    const auto text = R"({"schema_version":2,"kind":"zarnu-launcher-release"})";
    // The reference is made from this very text, so the digest agrees and the refusal can only
    // come from parsing.
    const auto reference = store_launcher_version(store.launcher, "build-1", text);
    EXPECT_ZARNU_CODE(store.manifest(reference), "unsupported_schema");
}

TEST_F(LauncherSelectionTest, PayloadNamesTheVersionFolderWithoutLookingAtIt) {
    const auto reference = launcher_reference("build-1", "never stored");
    // The path is computed from the digest alone; getting one back is no sign that the version
    // exists.
    EXPECT_EQ(store.payload(reference),
              store.launcher / "versions" / reference["manifest_sha256"].get<std::string>());
    EXPECT_FALSE(fs::exists(store.payload(reference)));
    EXPECT_ZARNU_ERROR(store.payload(nullptr), "launcher_missing", "No working launcher is installed");
    // The digest is well formed here, so it is the build id that is refused, even though it plays
    // no part in the path.
    EXPECT_ZARNU_CODE(store.payload(nlohmann::json{{"build_id", "Build"}, {"manifest_sha256", std::string(64, 'f')}}),
                      "invalid_identity");
}

TEST_F(LauncherSelectionTest, FallbackPicksTheNewestIntactVersion) {
    const auto old = version("build-old", std::chrono::hours(2));
    const auto newer = version("build-new", std::chrono::hours(1));
    EXPECT_EQ(store.fallback_active(), newer);

    // The newer one's descriptor damaged: the older one is what is left.
    write_text(descriptor_path(newer), descriptor("build-new") + " ");
    // The added space leaves valid JSON with the same meaning but another digest, which is enough
    // to count as damaged.
    EXPECT_EQ(store.fallback_active(), old);

    // A descriptor missing altogether counts as damaged too.
    fs::remove(descriptor_path(newer));
    EXPECT_EQ(store.fallback_active(), old);
}

// The version the record names as failed is passed over even when it is the
// newest.
TEST_F(LauncherSelectionTest, FallbackPassesOverTheRecordedFailure) {
    const auto old = version("build-old", std::chrono::hours(2));
    const auto failed = version("build-failed", std::chrono::hours(1));
    auto record = store.load();
    // The failed version is the newer of the two and otherwise intact, so without this entry it
    // would be picked.
    record.failed_candidate =
        LauncherCandidateFailure::from_json({{"problem", "startup_failed"}, {"reference", failed}});
    store.save(record);
    EXPECT_EQ(store.fallback_active(), old);

    // With the older version damaged, the failed one is the only intact one left. It is still not
    // offered: the search ends in an error.
    fs::remove(descriptor_path(old));
    EXPECT_ZARNU_ERROR(store.fallback_active(), "launcher_missing",
                       "No installed Zarnu version could be started; run the Zarnu installer and choose Repair");
}

// A version's own failure marker keeps it out whatever the record says,
// even once the record can no longer be read.
TEST_F(LauncherSelectionTest, FallbackPassesOverAVersionMarkedFailed) {
    const auto old = version("build-old", std::chrono::hours(2));
    const auto failed = version("build-failed", std::chrono::hours(1));
    // Establishes that this version wins before it is marked, so the marker alone explains the
    // change that follows.
    EXPECT_EQ(store.fallback_active(), failed);
    atomic_write(store.failure_marker(failed["manifest_sha256"].get<std::string>()),
                 nlohmann::json{{"problem", "startup_failed"}, {"reference", failed}}.dump());
    EXPECT_EQ(store.fallback_active(), old);
    // Cut-off JSON makes the record unreadable. The fallback has to work without it, and the
    // marker beside the record still keeps the failed version out.
    write_text(store.launcher / "installation.json", "{\"active\": ");
    EXPECT_EQ(store.fallback_active(), old);
}

TEST_F(LauncherSelectionTest, FallbackSkipsWhatIsNoVersion) {
    // Five hours old, while everything added below is written now, so any entry wrongly accepted
    // would be chosen instead.
    const auto good = version("build-good", std::chrono::hours(5));
    const auto versions = store.launcher / "versions";

    // Each of these is newer than the good version and would win if it counted.
    const auto linked = store_launcher_version(store.launcher, "build-linked", descriptor("build-linked"));
    const auto linked_sha = linked["manifest_sha256"].get<std::string>();
    // The folder stays complete at its new place and the link leads to it, so being a symbolic
    // link is the only thing that rules it out.
    fs::rename(versions / linked_sha, dir / "outside");
    fs::create_symlink(dir / "outside", versions / linked_sha);

    const auto file_named = store_launcher_version(store.launcher, "build-file", descriptor("build-file"));
    const auto file_sha = file_named["manifest_sha256"].get<std::string>();
    // This plain remove works because the stored version's folder is empty. The descriptor remains
    // intact, so the refusal rests on the entry not being a folder.
    fs::remove(versions / file_sha);
    write_text(versions / file_sha, "not a folder");

    store_launcher_version(store.launcher, "build-linux", descriptor("build-linux", "linux-x86_64"));

    // A descriptor stored under an upper-case spelling of its digest.
    const auto upper_text = descriptor("build-upper");
    std::string upper_name = launcher_reference("build-upper", upper_text)["manifest_sha256"];
    // The cast to unsigned char is needed because toupper is undefined for negative values. The
    // digest would match if case were ignored, so only the spelling keeps this version out.
    for (auto& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_text(store.launcher / "manifests" / (upper_name + ".json"), upper_text);
    fs::create_directory(versions / upper_name);

    // One character short of a digest, and next a name that is no digest at all; neither can
    // belong to a manifest.
    fs::create_directory(versions / std::string(63, 'a'));
    fs::create_directory(versions / "staging-leftover");

    EXPECT_EQ(store.fallback_active(), good);
}

TEST_F(LauncherSelectionTest, FallbackScansAtMostSixtyFourEntries) {
    const auto good = version("build-good", std::chrono::hours(1));
    // Plain files count towards the limit although they can never be chosen: 63 of them and the
    // good version make exactly 64, which is still accepted.
    for (int i = 0; i < 63; ++i) write_text(store.launcher / "versions" / ("f" + std::to_string(i)), "");
    EXPECT_EQ(store.fallback_active(), good);

    write_text(store.launcher / "versions" / "one-too-many", "");
    // The 65th entry turns the result into an error even though the good version is still there;
    // the scan does not settle for what it has seen so far.
    EXPECT_ZARNU_ERROR(store.fallback_active(), "launcher_state", "Too many launcher versions to choose a fallback");
}

TEST_F(LauncherSelectionTest, FallbackWithoutAnIntactVersion) {
    // Caught by hand because the suggested next steps are checked as well as the code and message.
    // Without the ADD_FAILURE a call that returned normally would pass unnoticed.
    try {
        store.fallback_active();
        ADD_FAILURE() << "an empty store offered a version";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, "launcher_missing");
        EXPECT_EQ(std::string(error.what()),
                  "No installed Zarnu version could be started; run the Zarnu installer and choose Repair");
        EXPECT_EQ(error.next_steps, std::vector<std::string>{"self status"});
    }

    fs::remove(store.launcher / "versions");
    // A versions folder that is missing is not the same as an empty one: the file system's own
    // exception comes through instead of launcher_missing.
    EXPECT_THROW(store.fallback_active(), fs::filesystem_error);
}

}  // namespace
}  // namespace zarnu
