/*
 * Checks the two JSON records that tie a staged game folder to its verified manifest, and the
 * cleanups that rely on them. A preparation is made first, ReservedTree then creates the staging
 * root and hands back its directory identity to be recorded, and a ready record is made from that
 * tree before the root is renamed to its destination. Cleanup deletes a root only while manifest,
 * paths, volume and identity still agree with the record; on a mismatch it throws and leaves the
 * folders alone. The first tests work on the records alone, and the InstallLifecycle fixture
 * carries out the same steps on disk.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive_builder.hpp"
#include "domain/crypto.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "platform/paths/native_platform.hpp"
#include "platform/storage/install_ownership.hpp"
#include "platform/storage/storage_volume.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SnapshotFile;
using testing::TempDir;

// Tests below depend on these sizes: readme.txt has 5 bytes, so 6 is already too long, and
// dropping it lowers the expanded length by 5.
const std::vector<SnapshotFile> game_files{
    {"Game.app/Contents/MacOS/game", std::string(3000, 'g'), true},
    {"Game.app/Contents/Resources/data.pak", std::string(9000, 'd'), false},
    {"readme.txt", "hello", false},
};

GameManifest game_manifest(const std::string& platform = "macos-aarch64") {
    GameManifest game;
    testing::ManifestOptions options;
    options.platform = platform;
    // Assigning through the base reference fills only the SnapshotManifest part, so game_id has to
    // be set separately.
    static_cast<SnapshotManifest&>(game) = testing::snapshot_manifest(game_files, "archive bytes", options);
    game.game_id = "demo";
    return game;
}

// The digest covers the JSON document only. Changing a field such as platform or build_id on the
// struct leaves it the same, which lets tests break one binding at a time; changing the document
// breaks the digest.
std::string manifest_ref(const GameManifest& game) { return digest(game.document.dump(), "sha256"); }

// The version "v1" is also the last component of the fixture's source and destination paths, and
// the cleanups require them to agree.
json reference_of(const GameManifest& game) {
    return {{"version", "v1"},
            {"build_id", game.build_id},
            {"manifest_ref", manifest_ref(game)},
            {"manifest_target", "games/demo/manifest.json"}};
}

// Many rules are shared by both records and use the same sentence, so the code is what tells which
// of the two was refused.
const std::string prep_state = "install_preparation_state";
const std::string ready_state = "install_ready_state";

// ---- Record format ---------------------------------------------------------

json valid_preparation() {
    // Exactly five members, with four in the reference. The identity stays null until a staging
    // root exists, and an empty manifest_target is valid.
    return {{"schema_version", 1},
            {"kind", "zarnu-install-preparation"},
            {"reference",
             {{"version", "v1"}, {"build_id", "build-1"}, {"manifest_ref", std::string(64, 'a')}, {"manifest_target", ""}}},
            {"versions_path", "/data/games/demo/versions"},
            {"staging_identity", nullptr}};
}

// Built from the preparation so that the reference and versions path are equal; only the kind and
// the identity differ.
json valid_ready() {
    json record = valid_preparation();
    record["kind"] = "zarnu-install-ready";
    record["staging_identity"] = json::array({2049u, 77u});
    return record;
}

// Each case starts from a valid record and makes one change, so the expected sentence belongs to
// that change.
struct RecordCase {
    std::string name;
    bool preparation;
    std::function<void(json&)> change;
    std::string code;  // empty: the record is valid
    std::string message;
};

TEST(InstallRecordFormat, EachRuleHasItsSentence) {
    // Shared rules report under the code of the record at hand. An unknown schema number, a bad
    // version name and an escaping target have codes of their own, which are the same for both
    // kinds.
    const std::vector<RecordCase> cases{
        {"preparation without identity", true, [](json&) {}, "", ""},
        {"ready record", false, [](json&) {}, "", ""},
        {"preparation with identity", true, [](json& r) { r["staging_identity"] = json::array({1u, 2u}); }, "", ""},
        {"ready without identity", false, [](json& r) { r["staging_identity"] = nullptr; }, ready_state,
         "Invalid prepared directory identity"},
        {"negative inode", true, [](json& r) { r["staging_identity"] = json::array({1, -2}); }, prep_state,
         "Invalid prepared directory identity"},
        {"three numbers", false, [](json& r) { r["staging_identity"] = json::array({1u, 2u, 3u}); }, ready_state,
         "Invalid prepared directory identity"},
        {"identity as text", false, [](json& r) { r["staging_identity"] = json::array({"1", "2"}); }, ready_state,
         "Invalid prepared directory identity"},
        {"not an object", true, [](json& r) { r = json::array({1}); }, prep_state,
         "Installation ownership has no known schema"},
        {"schema as text", true, [](json& r) { r["schema_version"] = "1"; }, prep_state,
         "Installation ownership has no known schema"},
        {"no schema", false, [](json& r) { r.erase("schema_version"); }, ready_state,
         "Installation ownership has no known schema"},
        {"schema 2", true, [](json& r) { r["schema_version"] = 2; }, "unsupported_schema",
         "Unknown installation ownership schema was preserved"},
        {"sixth member", true, [](json& r) { r["note"] = "x"; }, prep_state,
         "Unknown installation ownership contract was preserved"},
        {"other kind", true, [](json& r) { r["kind"] = "zarnu-install-ready"; }, prep_state,
         "Unknown installation ownership contract was preserved"},
        {"versions path not text", false, [](json& r) { r["versions_path"] = 7; }, ready_state,
         "Unknown installation ownership contract was preserved"},
        {"reference with five members", true, [](json& r) { r["reference"]["extra"] = ""; }, prep_state,
         "Unknown installation ownership contract was preserved"},
        {"missing identity member", true,
         [](json& r) {
             // Another member takes its place to keep the count at five. With only the removal,
             // the record could already fail as an unknown contract, as the sixth member does.
             r.erase("staging_identity");
             r["other"] = nullptr;
         },
         prep_state, "Malformed installation ownership was preserved"},
        {"reference member renamed", false,
         [](json& r) {
             // The reference keeps four members for the same reason, so the wrong name is what
             // gets noticed.
             r["reference"].erase("manifest_target");
             r["reference"]["target"] = "";
         },
         ready_state, "Malformed installation ownership was preserved"},
        {"relative versions path", true, [](json& r) { r["versions_path"] = "data/versions"; }, prep_state,
         "Prepared storage path is not absolute and normalized"},
        {"dot in versions path", true, [](json& r) { r["versions_path"] = "/data/./versions"; }, prep_state,
         "Prepared storage path is not absolute and normalized"},
        {"dot-dot in versions path", false, [](json& r) { r["versions_path"] = "/data/x/../versions"; }, ready_state,
         "Prepared storage path is not absolute and normalized"},
        {"version as number", true, [](json& r) { r["reference"]["version"] = 1; }, prep_state,
         "Installation ownership reference is malformed"},
        {"target as null", false, [](json& r) { r["reference"]["manifest_target"] = nullptr; }, ready_state,
         "Installation ownership reference is malformed"},
        {"upper-case version", true, [](json& r) { r["reference"]["version"] = "V1"; }, "invalid_identity",
         "Game and build IDs use lower-case letters, digits, dots and hyphens"},
        {"one upper-case hex letter", true,
         [](json& r) { r["reference"]["manifest_ref"] = std::string(63, 'a') + "A"; }, prep_state,
         "Installation ownership needs an exact manifest digest"},
        {"short digest", false, [](json& r) { r["reference"]["manifest_ref"] = std::string(63, 'a'); }, ready_state,
         "Installation ownership needs an exact manifest digest"},
        {"escaping manifest target", true, [](json& r) { r["reference"]["manifest_target"] = "../manifest.json"; },
         "unsafe_path", "Path contains an unsafe component"},
        {"target that is not UTF-8", false, [](json& r) { r["reference"]["manifest_target"] = "games/\xff.json"; },
         ready_state, "Malformed installation ownership was preserved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the change edits the record in place.
        json record = c.preparation ? valid_preparation() : valid_ready();
        c.change(record);
        auto validate = [&] {
            if (c.preparation) {
                validate_install_preparation(record);
            } else {
                validate_install_ready(record);
            }
        };
        if (c.code.empty()) {
            EXPECT_NO_THROW(validate());
        } else {
            EXPECT_ZARNU_ERROR(validate(), c.code, c.message);
        }
    }
}

TEST(InstallRecordFormat, CompactFormIsBoundedAt16384Bytes) {
    json record = valid_ready();
    record["versions_path"] = "/";
    // The length with a one-character path. Each added 'v' is one byte and needs no escape, so
    // 16384 - base of them bring the record to exactly 16384 bytes.
    const std::size_t base = record.dump().size();
    record["versions_path"] = "/" + std::string(16384 - base, 'v');
    ASSERT_EQ(record.dump().size(), 16384u);
    EXPECT_NO_THROW(validate_install_ready(record));

    // One more character makes 16385 bytes, the first size that is refused.
    record["versions_path"] = "/" + std::string(16384 - base + 1, 'v');
    EXPECT_ZARNU_ERROR(validate_install_ready(record), "size_limit", "Installation ownership exceeds its bounded format");
}

TEST(InstallRecordFormat, ReadyRecordMustMatchItsPreparation) {
    json preparation = valid_preparation();
    const json ready = valid_ready();
    // Both records are valid alone, but the preparation has no identity yet, so a ready record
    // cannot belong to it.
    EXPECT_ZARNU_ERROR(validate_install_preparation(preparation, ready), prep_state,
                       "Readiness differs from recorded preparation ownership");
    preparation["staging_identity"] = ready["staging_identity"];
    EXPECT_NO_THROW(validate_install_preparation(preparation, ready));

    for (const char* member : {"versions_path", "staging_identity"}) {
        SCOPED_TRACE(member);
        json other = ready;
        // The comparison goes through std::string because two char pointers would be compared by
        // address. The changed identity keeps 2049 and turns 77 into 78, so one differing number
        // is enough.
        other[member] = member == std::string("versions_path") ? json("/elsewhere") : json::array({2049u, 78u});
        EXPECT_ZARNU_ERROR(validate_install_preparation(preparation, other), prep_state,
                           "Readiness differs from recorded preparation ownership");
    }
    json other = ready;
    // A difference inside the nested reference counts as much as one at the top level.
    other["reference"]["manifest_target"] = "games/demo/other.json";
    EXPECT_ZARNU_ERROR(validate_install_preparation(preparation, other), prep_state,
                       "Readiness differs from recorded preparation ownership");
    // The ready record is checked as one before it is compared.
    other = ready;
    // The code is ready_state although the preparation is the one being validated, which shows the
    // order of the two checks.
    other["staging_identity"] = nullptr;
    EXPECT_ZARNU_ERROR(validate_install_preparation(preparation, other), ready_state,
                       "Invalid prepared directory identity");
}

// ---- Lifecycle on disk -----------------------------------------------------

class InstallLifecycle : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so game exists before reference_of reads
    // it, and temp exists before the folders are made.
    InstallLifecycle() : game(game_manifest()), reference(reference_of(game)) {
        fs::create_directories(versions());
        fs::create_directories(staging());
    }

    fs::path versions() const { return temp / "versions"; }
    fs::path staging() const { return temp / "staging"; }
    // The constructor creates only the parent folder. The root itself appears when ReservedTree
    // reserves it, so a test can also run without one.
    fs::path source() const { return staging() / "v1"; }
    fs::path destination() const { return versions() / "v1"; }

    // A preparation whose staging root was reserved and recorded.
    json prepare_recorded() {
        // The record is made before the root, then completed from the callback while the tree is
        // being constructed, so the returned copy already has its identity. When a test calls this
        // again, the new tree is built before the old one is destroyed.
        json preparation = make_install_preparation(game, reference, versions());
        tree = std::make_unique<ReservedTree>(game, source(), ProgressCallback{},
                                              [&](const DirectoryIdentity& identity) {
                                                  record_install_preparation(preparation, identity);
                                              });
        return preparation;
    }

    void cleanup_prepared(const json& preparation) {
        cleanup_prepared_install(game, preparation, source(), destination());
    }

    // Declared first and so destroyed last: the tree is gone before its folder is removed.
    TempDir temp;
    GameManifest game;
    json reference;
    std::unique_ptr<ReservedTree> tree;
};

TEST_F(InstallLifecycle, PreparationBindsTheVerifiedManifestOfThisPlatform) {
    const json preparation = make_install_preparation(game, reference, versions());
    EXPECT_EQ(preparation["kind"], "zarnu-install-preparation");
    EXPECT_EQ(preparation["reference"], reference);
    EXPECT_TRUE(preparation["staging_identity"].is_null());
    EXPECT_EQ(preparation["versions_path"], versions().string());
    // Making the record reserves nothing; the staging folder is still empty.
    EXPECT_TRUE(testing::folder_names(staging()).empty());

    // A relative versions folder is recorded in its absolute, normal form.
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked. The text "staging/../versions" ends up as the same string as the absolute path.
    const json relative = make_install_preparation(game, reference, "staging/../versions");
    fs::current_path(previous);
    EXPECT_EQ(relative["versions_path"], versions().string());

    const std::string differs = "Preparation differs from its saved verified manifest";
    json other = reference;
    other["manifest_ref"] = std::string(64, '0');
    EXPECT_ZARNU_ERROR(make_install_preparation(game, other, versions()), prep_state, differs);
    other = reference;
    other["build_id"] = "build-2";
    EXPECT_ZARNU_ERROR(make_install_preparation(game, other, versions()), prep_state, differs);
    // The reference is built from this manifest and agrees with it, so the platform is the only
    // thing left to refuse.
    const GameManifest windows = game_manifest("windows-x86_64");
    EXPECT_ZARNU_ERROR(make_install_preparation(windows, reference_of(windows), versions()), prep_state, differs);
}

TEST_F(InstallLifecycle, IdentityIsRecordedOnce) {
    json preparation = prepare_recorded();
    EXPECT_EQ(preparation["staging_identity"], json::array({tree->identity()[0], tree->identity()[1]}));
    // The recorded identity is the one read from the folder on disk, which is how a later cleanup
    // can recognise it.
    EXPECT_EQ(tree->identity(), inspect_storage_directory(source()));

    const json before = preparation;
    // A second identity is refused even though its numbers are well formed, and the record keeps
    // the first.
    EXPECT_ZARNU_ERROR(record_install_preparation(preparation, {1, 2}), prep_state,
                       "Prepared directory ownership is already recorded");
    EXPECT_EQ(preparation, before);
}

TEST_F(InstallLifecycle, ReadyRecordMatchesItsPreparationAndPlatformIsNotCompared) {
    const json preparation = prepare_recorded();
    const json ready = make_install_ready(game, reference, versions(), *tree);
    EXPECT_EQ(ready["kind"], "zarnu-install-ready");
    EXPECT_NO_THROW(validate_install_preparation(preparation, ready));

    // Readiness compares digest and build but not the platform.
    GameManifest foreign = game;
    // Only the struct field changes, so digest and build still match the reference.
    foreign.platform = "linux-x86_64";
    EXPECT_NO_THROW(make_install_ready(foreign, reference, versions(), *tree));
    // Cleanup is stricter than making the record: it does compare the platform, and it leaves the
    // source in place.
    EXPECT_ZARNU_ERROR(cleanup_ready_install(foreign, ready, source(), destination(), false), ready_state,
                       "Readiness no longer binds this manifest, operation or storage");
    EXPECT_TRUE(fs::exists(source()));
}

TEST_F(InstallLifecycle, ReadyRecordRefusals) {
    // Called for the tree it stores; the returned preparation is not needed here.
    prepare_recorded();
    json other = reference;
    other["build_id"] = "build-2";
    EXPECT_ZARNU_ERROR(make_install_ready(game, other, versions(), *tree), ready_state,
                       "Readiness differs from its saved verified manifest");
    other = reference;
    // The manifest check passes, because digest and build are unchanged, but the tree was reserved
    // under "v1" and cannot become "v2".
    other["version"] = "v2";
    EXPECT_ZARNU_ERROR(make_install_ready(game, other, versions(), *tree), ready_state,
                       "Readiness differs from its prepared operation");

    // Even a dangling link occupies the destination.
    fs::create_symlink("nowhere", destination());
    EXPECT_ZARNU_ERROR(make_install_ready(game, reference, versions(), *tree), "destination_exists",
                       "Activation destination already exists; it was preserved");
    // symlink_status looks at the link itself. fs::exists would follow it to the missing target
    // and report nothing there.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(destination())));
    // The destination has to be free again, or the next refusal would be about the link and not
    // the inventory.
    fs::remove(destination());

    // A tree prepared for another inventory is not this manifest's.
    GameManifest fewer = game;
    // The document is left alone, so fewer_reference still has the right digest. The refusal
    // therefore comes from comparing the file list with the tree.
    fewer.files.erase("readme.txt");
    fewer.expanded_length -= 5;
    json fewer_reference = reference_of(fewer);
    EXPECT_ZARNU_ERROR(make_install_ready(fewer, fewer_reference, versions(), *tree), "allocation_changed",
                       "Prepared tree differs from the requested snapshot");
}

TEST_F(InstallLifecycle, ActivationStorageMustBeTheTreesVolume) {
    prepare_recorded();
    // The child sees a separate small filesystem at the versions folder. Moving a tree there could
    // not be a plain rename, so readiness is refused before anything is activated.
    const int status = testing::run_with_tmpfs(versions(), 1 << 20, [&] {
        try {
            make_install_ready(game, reference, versions(), *tree);
            // Checks inside the child go through child_check, because a test failure noted in
            // another process would not reach this one.
            testing::child_check(false, "readiness on another volume was accepted");
        } catch (const Error& error) {
            testing::child_check(error.code == ready_state &&
                                     std::string(error.what()) == "Activation storage differs from its prepared source",
                                 error.what());
        }
    });
    // A negative status means the mount was not possible, which says nothing about the code under
    // test.
    if (status < 0) GTEST_SKIP() << "this machine refuses a private tmpfs mount";
    EXPECT_EQ(status, 0);
}

TEST_F(InstallLifecycle, PreparedWithoutRootConfirmsThatNothingExists) {
    const json preparation = make_install_preparation(game, reference, versions());
    // The cleanups succeed with this in place, so it serves as a counter of flush calls and not as
    // a failure.
    host::FileFault counter(host::FileCall::flush, EIO, host::FileFault::always, 0);
    cleanup_prepared(preparation);
    EXPECT_EQ(counter.calls(), 1u);  // the staging folder, where the root would have been

    fs::create_directory(source());
    // A folder at the expected path is not enough. With a null identity nothing proves that it
    // came from this preparation, so even an empty one is kept.
    EXPECT_ZARNU_ERROR(cleanup_prepared(preparation), "allocation_changed", "Unrecorded preparation root was preserved");
    EXPECT_TRUE(fs::is_directory(source()));
}

TEST_F(InstallLifecycle, RecordedRootIsRemovedEvenWhenPartlyFilled) {
    const json preparation = prepare_recorded();
    // An interrupted install leaves short or absent files. Both are accepted, while a file longer
    // than its declared size is not.
    fs::resize_file(source() / "Game.app/Contents/Resources/data.pak", 100);
    fs::remove(source() / "readme.txt");
    fs::remove(source() / "Game.app/Contents/MacOS/game");  // its folder stays, empty but managed
    cleanup_prepared(preparation);
    EXPECT_FALSE(fs::exists(source()));
    EXPECT_TRUE(testing::folder_names(staging()).empty());

    // Once the root is gone, a second run has nothing left to do.
    host::FileFault counter(host::FileCall::flush, EIO, host::FileFault::always, 0);
    cleanup_prepared(preparation);
    // The flush still happens when the root is already gone, so repeating the cleanup confirms the
    // removal on disk again.
    EXPECT_EQ(counter.calls(), 1u);
}

TEST_F(InstallLifecycle, PreparedCleanupRefusesWhileADestinationExists) {
    const json preparation = prepare_recorded();
    // A plain empty file is enough: before readiness nothing may stand at the destination,
    // whatever its type.
    testing::write_text(destination(), "");
    EXPECT_ZARNU_ERROR(cleanup_prepared(preparation), "allocation_changed",
                       "An activation destination appeared before readiness; preserve all roots");
    EXPECT_TRUE(fs::exists(source() / "readme.txt"));
    EXPECT_TRUE(fs::exists(destination()));
}

// One thing that does not belong in a staging root, the function that puts it there, and the
// refusal it must lead to.
struct Residue {
    std::string name;
    std::function<void(const fs::path&)> add;
    std::string code;
    std::string message;
};

TEST_F(InstallLifecycle, CleanupPreservesRootsHoldingAnythingElse) {
    const std::string files = "Prepared cleanup preserves unmanaged, linked or oversized files";
    // Each case spoils one rule of the walk: listed names only, a single hard link, no more than
    // the declared length, regular files, managed folders and no symbolic links. The last case
    // replaces the root itself.
    const std::vector<Residue> cases{
        {"unlisted file", [](const fs::path& r) { testing::write_text(r / "Game.app/notes.txt", "x"); },
         "unexpected_file", files},
        {"second hard link",
         [&](const fs::path& r) { fs::create_hard_link(r / "readme.txt", temp / "kept-link"); }, "unexpected_file",
         files},
        {"file longer than declared", [](const fs::path& r) { fs::resize_file(r / "readme.txt", 6); },
         "unexpected_file", files},
        {"named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0); },
         "unexpected_file", files},
        {"listed name as a folder",
         [](const fs::path& r) {
             fs::remove(r / "readme.txt");
             fs::create_directory(r / "readme.txt");
         },
         "unexpected_file", "Prepared cleanup preserves unmanaged directories"},
        {"unmanaged empty folder", [](const fs::path& r) { fs::create_directory(r / "Game.app/Plugins"); },
         "unexpected_file", "Prepared cleanup preserves unmanaged directories"},
        {"symbolic link",
         [&](const fs::path& r) {
             fs::remove(r / "readme.txt");
             fs::create_symlink(temp / "outside", r / "readme.txt");
         },
         "unsafe_path", "Managed path contains a symbolic link"},
        {"swapped root",
         [&](const fs::path& r) {
             // The original is moved and not deleted, so it still holds its inode and the new
             // folder at this path must have a different identity.
             fs::rename(r, temp / "moved-away");
             fs::create_directory(r);
         },
         "allocation_changed", "Prepared directory identity changed; preserve its replacement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The root refused in the round before is still there and must go before a new one is
        // reserved. The other two calls do nothing when their path is missing.
        fs::remove_all(source());
        fs::remove_all(temp / "moved-away");
        fs::remove(temp / "kept-link");
        const json preparation = prepare_recorded();
        c.add(source());
        // Taken after the residue is added, so the comparison shows that the cleanup removed no
        // entry at the top of the root before it gave up.
        const auto before = testing::folder_names(source());
        EXPECT_ZARNU_ERROR(cleanup_prepared(preparation), c.code, c.message);
        EXPECT_EQ(testing::folder_names(source()), before);
    }
}

TEST_F(InstallLifecycle, CleanupsRefuseRecordsThatNoLongerBind) {
    const json preparation = prepare_recorded();
    const json ready = make_install_ready(game, reference, versions(), *tree);
    const std::string prep_message = "Preparation no longer binds this manifest, operation or storage";
    const std::string ready_message = "Readiness no longer binds this manifest, operation or storage";

    GameManifest rebuilt = game;
    // Changing the document changes its digest, although every other field still matches the
    // record.
    rebuilt.document["note"] = "re-signed";
    EXPECT_ZARNU_ERROR(cleanup_prepared_install(rebuilt, preparation, source(), destination()), prep_state, prep_message);
    EXPECT_ZARNU_ERROR(cleanup_ready_install(rebuilt, ready, source(), destination(), false), ready_state,
                       ready_message);
    GameManifest other_build = game;
    // Here the digest still matches and only the build differs, so the two are compared
    // separately.
    other_build.build_id = "build-2";
    EXPECT_ZARNU_ERROR(cleanup_prepared_install(other_build, preparation, source(), destination()), prep_state,
                       prep_message);
    const GameManifest windows = game_manifest("windows-x86_64");
    GameManifest same_document_other_platform = game;
    // Likewise for the platform: the document stays the same and only the field is swapped.
    same_document_other_platform.platform = windows.platform;
    EXPECT_ZARNU_ERROR(cleanup_prepared_install(same_document_other_platform, preparation, source(), destination()),
                       prep_state, prep_message);
    // The paths are bound as well: a record for "v1" cannot be used on a folder named "v2", at the
    // destination here or at the source in the next check.
    EXPECT_ZARNU_ERROR(cleanup_prepared_install(game, preparation, source(), versions() / "v2"), prep_state,
                       prep_message);
    EXPECT_ZARNU_ERROR(cleanup_ready_install(game, ready, staging() / "v2", destination(), false), ready_state,
                       ready_message);
    // A ready record is not a preparation, nor the other way round.
    EXPECT_ZARNU_CODE(cleanup_prepared_install(game, ready, source(), destination()), prep_state);
    // Passing the wrong kind is refused under the code of the cleanup that was called, not of the
    // record that was given.
    EXPECT_ZARNU_CODE(cleanup_ready_install(game, preparation, source(), destination(), false), ready_state);
    // One look at the end covers all the refusals above, since any of them could have deleted this
    // file.
    EXPECT_TRUE(fs::exists(source() / "readme.txt"));
}

TEST_F(InstallLifecycle, ReadyCleanupBeforeActivationRemovesTheSource) {
    prepare_recorded();
    const json ready = make_install_ready(game, reference, versions(), *tree);
    // The last argument says whether an activated destination is to be kept. With nothing
    // activated yet, it is the staged source that goes.
    cleanup_ready_install(game, ready, source(), destination(), false);
    EXPECT_FALSE(fs::exists(source()));
    EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(InstallLifecycle, ActivatedDestinationIsKeptOrRemovedOnRequest) {
    prepare_recorded();
    const json ready = make_install_ready(game, reference, versions(), *tree);
    // A rename keeps the folder's inode, so the identity recorded for the source is now found at
    // the destination.
    fs::rename(source(), destination());

    {
        host::FileFault counter(host::FileCall::flush, EIO, host::FileFault::always, 0);
        cleanup_ready_install(game, ready, source(), destination(), true);
        // Keeping the destination costs one flush, which confirms on disk that the source is gone.
        EXPECT_EQ(counter.calls(), 1u);  // only the source's parent
    }
    EXPECT_TRUE(fs::exists(destination() / "readme.txt"));

    // Kept, the destination is not even walked; removed, it must pass the walk.
    testing::write_text(destination() / "settings.ini", "player's");
    cleanup_ready_install(game, ready, source(), destination(), true);
    // The same folder that was kept a moment ago is refused for removal, since deleting it would
    // take the player's file along.
    EXPECT_ZARNU_ERROR(cleanup_ready_install(game, ready, source(), destination(), false), "unexpected_file",
                       "Prepared cleanup preserves unmanaged, linked or oversized files");
    EXPECT_TRUE(fs::exists(destination() / "settings.ini"));

    fs::remove(destination() / "settings.ini");
    cleanup_ready_install(game, ready, source(), destination(), false);
    EXPECT_FALSE(fs::exists(destination()));
    // The versions folder itself stays; only the activated root inside it is removed.
    EXPECT_TRUE(testing::folder_names(versions()).empty());
}

TEST_F(InstallLifecycle, ReplacedDestinationIsPreserved) {
    prepare_recorded();
    const json ready = make_install_ready(game, reference, versions(), *tree);
    // The real tree stays alive elsewhere, so the folder created at the destination cannot be
    // given its inode.
    fs::rename(source(), temp / "elsewhere");
    fs::create_directory(destination());
    // Identity is checked in both modes: even a request to keep the destination fails when another
    // folder stands there.
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        EXPECT_ZARNU_ERROR(cleanup_ready_install(game, ready, source(), destination(), keep), "allocation_changed",
                           "Activation directory identity changed; preserve its replacement");
        EXPECT_TRUE(fs::is_directory(destination()));
    }
}

TEST_F(InstallLifecycle, SourceAndDestinationBothPresentArePreserved) {
    // Only a second name for the same folder gives both roots the recorded
    // identity: a bind mount in a private mount namespace.
    prepare_recorded();
    const json ready = make_install_ready(game, reference, versions(), *tree);
    const int status = testing::run_in_child([&] {
        // Making the mounts private stops the bind mount below from reaching the parent's
        // namespace. Exit code 77 reports a refused mount, so the parent can tell it from a failed
        // check.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        fs::create_directory(destination());
        if (::mount(source().c_str(), destination().c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
        // The state is ambiguous whether or not the destination is to be kept, so both modes must
        // refuse and leave the source alone.
        for (bool keep : {true, false}) {
            try {
                cleanup_ready_install(game, ready, source(), destination(), keep);
                testing::child_check(false, "both roots present was accepted");
            } catch (const Error& error) {
                testing::child_check(error.code == "allocation_changed" &&
                                         std::string(error.what()) == "Prepared source reappeared after activation",
                                     error.what());
            }
            testing::child_check(fs::exists(source() / "readme.txt"), "the source was removed");
        }
    });
    if (status == 77) GTEST_SKIP() << "this machine refuses a private bind mount";
    EXPECT_EQ(status, 0);
    // The child made this folder on the shared disk. Its bind mount ended with the private
    // namespace, so what remains is the empty folder and not a second view of the source.
    fs::remove(destination());
}

TEST_F(InstallLifecycle, ReadyCleanupNeedsTheVersionsFolderOnTheRecordedVolume) {
    prepare_recorded();
    json ready = make_install_ready(game, reference, versions(), *tree);
    const int status = testing::run_with_tmpfs(versions(), 1 << 20, [&] {
        try {
            // The source still matches its record and nothing was activated, yet cleanup stops,
            // because a destination on another volume cannot be judged against the recorded
            // identity.
            cleanup_ready_install(game, ready, source(), destination(), false);
            testing::child_check(false, "cleanup with versions on another volume went ahead");
        } catch (const Error& error) {
            testing::child_check(error.code == "allocation_changed" &&
                                     std::string(error.what()) == "Activation storage volume changed",
                                 error.what());
        }
        // The refusal must come before any deletion, so the files in the source are checked from
        // inside the same mount view.
        testing::child_check(fs::exists(source() / "readme.txt"), "the source was removed");
    });
    if (status < 0) GTEST_SKIP() << "this machine refuses a private tmpfs mount";
    EXPECT_EQ(status, 0);
}

TEST(InstallPreparationCleanup, ReportsWhatRemains) {
    TempDir temp;
    // The result tells whether something is left: false when both paths are empty or missing.
    EXPECT_FALSE(cleanup_install_preparation({}, temp / "missing"));
    EXPECT_FALSE(cleanup_install_preparation({}, {}));
    testing::write_text(temp / "other", "x");
    // The second path is only looked at. Its presence makes the result true, and the file stays
    // where it is.
    EXPECT_TRUE(cleanup_install_preparation({}, temp / "other"));
    EXPECT_TRUE(fs::exists(temp / "other"));

    fs::create_directories(temp / "tree/a/b");
    testing::write_text(temp / "tree/a/b/file", "x");
    // The first path is removed with everything below it, and false confirms that neither path
    // exists any more.
    EXPECT_FALSE(cleanup_install_preparation(temp / "tree", temp / "missing"));
    EXPECT_FALSE(fs::exists(temp / "tree"));

    // A tree that the plain-tree removal refuses stays and counts as residue.
    fs::create_directories(temp / "tree/a");
    fs::create_symlink(temp / "other", temp / "tree/a/link");
    // One link inside is enough for the removal to refuse. The result is true instead of an
    // exception, and neither the link nor the file it leads to is touched.
    EXPECT_TRUE(cleanup_install_preparation(temp / "tree", temp / "missing"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp / "tree/a/link")));
    EXPECT_TRUE(fs::exists(temp / "other"));
}

}  // namespace
}  // namespace zarnu
