/*
 * Runs `commit` against real temporary folders and checks what is left on disk when it succeeds,
 * fails at a chosen file call or is killed midway. A test reads a prepared package, makes a
 * `DataFolder` holding an earlier installation, and then commits with a plan saying which parts to
 * swap. Parts named in the plan have to be staged first, with the same plan, because `commit`
 * moves them out of the staging folder. The failure and crash tests rehearse the commit on a twin
 * folder under a recorder, then repeat it on a fresh folder and break it at a position learned
 * from the rehearsal.
 */
#include <csignal>
#include <cerrno>
#include <algorithm>
#include <map>
#include <regex>

#include "app/data_folder/brand.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/installer/native_package.hpp"
#include "app/store/launcher_store.hpp"
#include "domain/theme.hpp"
#include "file_layer.hpp"
#include "package_builder.hpp"
#include "package_fixtures.hpp"
#include "platform/storage/snapshot_extraction.hpp"
#include "test_support.hpp"
#include "tuf/tuf_client.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Used with `regex_match`, so the whole string has to fit: whole seconds and a final Z, with no
// fraction or offset. It checks the shape alone, so a month of 99 would pass.
const std::regex utc_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// Packages are slow to sign and archive, so each kind is built once.
class InstallationCommit : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, and the derived crash suite inherits it, so it can run
    // twice in one process. The second run makes a new folder and overwrites the entries in
    // `built_` by key, which matters because the entries of the first run point into a folder
    // whose owner was deleted.
    static void SetUpTestSuite() {
        packages_ = new TempDir;
        testing::PackageContents plain;
        built_["plain"] = testing::build_native_package(*packages_ / "plain", plain);

        testing::PackageContents branded;
        branded.brand = testing::sample_package_brand();
        branded.ca_bundle = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
        built_["branded"] = testing::build_native_package(*packages_ / "branded", branded);

        // A default brand is set here rather than left unset, which makes this kind different from
        // "plain". The branding test expects no icon to be installed from it.
        testing::PackageContents iconless;
        iconless.brand = testing::PackageBrand{};
        built_["iconless"] = testing::build_native_package(*packages_ / "iconless", iconless);
    }
    static void TearDownTestSuite() {
        delete packages_;
        packages_ = nullptr;
    }

    // Reads the package from its folder on each call, so every test gets its own copy. It needs
    // the folder that `packages_` owns, and `at` throws on a kind that was not built.
    static NativePackage package(const std::string& kind) {
        const testing::BuiltPackage& built = built_.at(kind);
        return read_native_package(built.folder, built.seal, {});
    }

    static inline TempDir* packages_ = nullptr;
    static inline std::map<std::string, testing::BuiltPackage> built_;
};

// A data folder with an earlier installation's parts and theme, each holding
// a file named "earlier" so a test can tell whether it was swapped.
struct DataFolder {
    // The order of these three members matters: each one is initialised from the one before it, so
    // `dir` has to come first.
    TempDir dir;
    DataPaths paths{dir / "Zarnu"};
    // The run's own folder in staging, as `fresh_staging` makes one.
    fs::path staged{paths.staging / "run"};

    // Makes only the four swappable folders. No installation record, `bootstrap_json` or staging
    // folder exists yet, so a test that finds one of them later knows the commit or the test
    // itself put it there.
    DataFolder() {
        for (const fs::path& part : {paths.bootstrap, paths.launcher, paths.trust, theme_directory(paths.root)}) {
            fs::create_directories(part);
            testing::write_text(part / "earlier", "earlier");
        }
    }

    // Prepares the staging folder as the install operation would.
    void stage(const NativePackage& package, const InstallPlan& plan) const {
        // The run's folder is made even when the plan replaces nothing.
        fs::create_directories(staged);
        if (plan.replace_bootstrap) {
            extract_snapshot(package.bootstrap, package.bootstrap_archive(), staged / "bootstrap", {}, nullptr);
        }
        // The store lays out a whole root of its own, and the launcher tree ends up in its
        // `launcher` subfolder. That is why the commit renames `launcher-root/launcher` and not
        // `launcher-root`.
        if (plan.replace_launcher) {
            LauncherStore(staged / "launcher-root", true)
                .seed_initial(package.launcher_manifest, package.launcher_archive(), {});
        }
        if (plan.replace_trust) TufClient::initialize(staged / "trust", package.root);
    }

    // Parsing throws when the record is missing or malformed, so a test that reads it fails
    // without a separate check.
    json installation_record() const { return json::parse(testing::read_text(paths.installation)); }
};

// Labels a failure with its plan: bits 5 in the loop below gives "bootstrap yes, launcher no,
// trust yes".
std::string plan_name(const InstallPlan& plan) {
    return std::string("bootstrap ") + (plan.replace_bootstrap ? "yes" : "no") + ", launcher " +
           (plan.replace_launcher ? "yes" : "no") + ", trust " + (plan.replace_trust ? "yes" : "no");
}

TEST_F(InstallationCommit, EveryPlanSwapsExactlyItsPartsAndWritesTheRecords) {
    const NativePackage plain = package("plain");
    // The three low bits stand for bootstrap, launcher and trust, so 0 to 7 covers every
    // combination. For example, 6 is binary 110 and gives {false, true, true}: launcher and trust
    // are swapped and the bootstrap stays.
    for (int bits = 0; bits < 8; ++bits) {
        const InstallPlan plan{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        SCOPED_TRACE(plan_name(plan));
        DataFolder data;
        data.stage(plain, plan);
        commit(data.paths, plain, plan, data.staged);

        // Each part is checked from both sides: the old file must vanish and a new one appear
        // exactly when the plan says so. Finding both would mean the new part was merged into the
        // old folder instead of replacing it.
        EXPECT_EQ(fs::exists(data.paths.bootstrap / "earlier"), !plan.replace_bootstrap);
        EXPECT_EQ(fs::exists(data.paths.bootstrap / plain.bootstrap.executable), plan.replace_bootstrap);
        EXPECT_EQ(fs::exists(data.paths.bootstrap_json), plan.replace_bootstrap);
        if (plan.replace_bootstrap) {
            EXPECT_EQ(testing::read_text(data.paths.bootstrap_json), plain.bootstrap_manifest);
        }
        EXPECT_EQ(fs::exists(data.paths.launcher / "earlier"), !plan.replace_launcher);
        EXPECT_EQ(fs::exists(data.paths.launcher / "manifests"), plan.replace_launcher);
        EXPECT_EQ(fs::exists(data.paths.trust / "earlier"), !plan.replace_trust);
        EXPECT_EQ(fs::exists(data.paths.trust / "root.json"), plan.replace_trust);

        // The whole staging folder has to go, not only this run's subfolder.
        EXPECT_FALSE(fs::exists(data.paths.staging));
        // `symlink_status` does not follow links, so a dangling link left at the marker's path
        // would still count as a marker.
        EXPECT_FALSE(fs::exists(fs::symlink_status(data.paths.setup_incomplete)));
        // Compared as text and not as parsed JSON, which also pins the key order and the absence
        // of spaces.
        EXPECT_EQ(testing::read_text(data.paths.repository),
                  R"({"ca_bundle":"","origin":"https://updates.zarnu.test","schema_version":1})");
        const json record = data.installation_record();
        // The time comes from the clock and cannot be predicted, so it is read back, checked for
        // shape and then spliced into the expected text.
        const std::string installed_at = record.at("installed_at");
        EXPECT_TRUE(std::regex_match(installed_at, utc_time)) << installed_at;
        EXPECT_EQ(testing::read_text(data.paths.installation),
                  R"({"descriptor_sha256":")" + plain.descriptor_sha256 + R"(","installed_at":")" + installed_at +
                      R"(","kind":"zarnu-installation","origin":"https://updates.zarnu.test","schema_version":1})");
        // This has to hold for partial plans too, where the parts left alone contain nothing but
        // the "earlier" file.
        EXPECT_NO_THROW(check_installation(data.paths));
    }
}

TEST_F(InstallationCommit, BrandingFollowsThePackage) {
    const std::string earlier_ca = "earlier CA bundle";
    struct Case {
        const char* kind;
        bool icon;
    };
    for (const Case& c : {Case{"plain", false}, Case{"branded", true}, Case{"iconless", false}}) {
        SCOPED_TRACE(c.kind);
        const NativePackage package = InstallationCommit::package(c.kind);
        DataFolder data;
        const fs::path icon = brand_icon_path(data.paths.root);
        const fs::path theme = theme_directory(data.paths.root);
        // Gives the earlier theme a file whose name the new theme also uses, next to the "earlier"
        // file that it does not.
        testing::write_text(theme / "theme.json", "{}");
        testing::write_text(icon, "earlier icon");
        testing::write_text(data.paths.repository_ca, earlier_ca);
        // A theme staged by an interrupted run must not leak into this one.
        fs::create_directories(data.paths.staging / "theme");
        testing::write_text(data.paths.staging / "theme" / "stale.txt", "stale");

        // Nothing was staged and the run's folder does not exist, so the commit has to produce the
        // icon, theme and CA file from the package itself, and has to cope with the missing
        // folder.
        commit(data.paths, package, {}, data.staged);

        const json record = data.installation_record();
        EXPECT_EQ(record.contains("brand"), package.brand.has_value());
        if (package.brand) {
            EXPECT_EQ(record.at("brand"), brand_json(*package.brand));
        }

        // An icon was written beforehand in all three cases, so a package without one must remove
        // it, not just skip writing.
        EXPECT_EQ(fs::exists(icon), c.icon);
        if (c.icon) {
            EXPECT_EQ(testing::read_text(icon), package.icon);
        }

        // The exact folder listing is compared, so leftovers such as "earlier" or "stale.txt"
        // would fail the test. The definition is kept apart from `files`, hence the extra
        // "theme.json" entry, and the names are sorted to match the listing.
        if (package.theme) {
            std::vector<std::string> expected{"theme.json"};
            for (const auto& [name, bytes] : package.theme->files) {
                expected.push_back(name);
                EXPECT_EQ(testing::read_text(theme / name), bytes);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(testing::folder_names(theme), expected);
            EXPECT_EQ(testing::read_text(theme / "theme.json"), package.theme->definition);
        } else {
            EXPECT_FALSE(fs::exists(theme));
        }

        const json settings = json::parse(testing::read_text(data.paths.repository));
        // Without a bundle the settings stop pointing at the CA file, but the file itself stays as
        // it was. With a bundle the file is overwritten and the settings hold its full path.
        if (package.ca_bundle.empty()) {
            EXPECT_EQ(settings.at("ca_bundle"), "");
            EXPECT_EQ(testing::read_text(data.paths.repository_ca), earlier_ca);
        } else {
            EXPECT_EQ(settings.at("ca_bundle"), data.paths.repository_ca.string());
            EXPECT_EQ(testing::read_text(data.paths.repository_ca), package.ca_bundle);
        }
        EXPECT_FALSE(fs::exists(data.paths.staging));
    }
}

TEST_F(InstallationCommit, AnEmptyPlanStillRewritesTheInstallationRecord) {
    const NativePackage plain = package("plain");
    DataFolder data;
    fs::create_directories(data.paths.native);
    testing::write_text(data.paths.installation,
                        R"({"descriptor_sha256":"old","installed_at":"2000-01-01T00:00:00Z","kind":"zarnu-installation",)"
                        R"("origin":"https://old.test","schema_version":1})");
    commit(data.paths, plain, {}, data.staged);
    const json record = data.installation_record();
    // The old time lies far in the past, so a freshly taken one cannot equal it by chance.
    EXPECT_NE(record.at("installed_at"), "2000-01-01T00:00:00Z");
    EXPECT_EQ(record.at("descriptor_sha256"), plain.descriptor_sha256);
    EXPECT_EQ(record.at("origin"), plain.origin);
}

TEST_F(InstallationCommit, OnlyABootstrapReplacementClearsTheBootstrapUpdate) {
    const NativePackage plain = package("plain");
    const char* files[] = {"bootstrap-update.json", "bootstrap-update.rejected", "bootstrap-old-files"};
    const char* trees[] = {"bootstrap-update", "bootstrap-update.partial", "bootstrap-downloads"};
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "bootstrap replaced" : "bootstrap kept");
        DataFolder data;
        for (const char* file : files) testing::write_text(data.paths.native / file, "{}");
        for (const char* tree : trees) {
            // The trees are nested and not empty, so clearing them takes a recursive removal.
            fs::create_directories(data.paths.native / tree / "inner");
            testing::write_text(data.paths.native / tree / "inner" / "part", "bytes");
        }
        // With `replace` false the same leftovers must survive, because the bootstrap they belong
        // to is still in place.
        const InstallPlan plan{replace, false, false};
        data.stage(plain, plan);
        commit(data.paths, plain, plan, data.staged);
        for (const char* file : files) EXPECT_EQ(fs::exists(data.paths.native / file), !replace) << file;
        for (const char* tree : trees) EXPECT_EQ(fs::exists(data.paths.native / tree), !replace) << tree;
    }
}

// The position among the calls of one entry at which a commit first touches
// `file`, found by committing an identical folder under a recorder.
std::uint64_t call_index(const NativePackage& package, const InstallPlan& plan, host::FileCall call,
                         const std::function<bool(const std::string&)>& touches) {
    // Staging is finished before the recorder starts, so only the commit's own calls are counted.
    // The caller has to stage its real folder with the same package and plan, or the index will
    // point at a different call.
    DataFolder rehearsal;
    rehearsal.stage(package, plan);
    std::vector<host::RecordedCall> calls;
    {
        host::FileCallRecorder recorder;
        commit(rehearsal.paths, package, plan, rehearsal.staged);
        calls = recorder.calls();
    }
    std::uint64_t index = 0;
    // Calls of other kinds are skipped without being counted. If the renames touch A, B and C in
    // that order and `touches` accepts C, the result is 2: let two renames pass and break the
    // third.
    for (const host::RecordedCall& recorded : calls) {
        if (recorded.call != call) continue;
        // The first path is the one a call starts from, so a rename is matched by its source. The
        // temporary folder's own path is cut off because it differs between runs, leaving for
        // example "/Zarnu/trust".
        const std::string first = recorded.files.empty() ? "" : recorded.files.front();
        if (touches(first.substr(rehearsal.dir.path().string().size()))) return index;
        ++index;
    }
    ADD_FAILURE() << "the commit never made that call";
    return index;
}

TEST_F(InstallationCommit, AFailureLeavesTheMarkerAndAnUnfinishedFolder) {
    const NativePackage package = InstallationCommit::package("branded");
    const InstallPlan full{true, true, true};
    // `contains` suits files written under a longer temporary name, which is why its patterns end
    // in a dot. `is` demands the exact path, since "/Zarnu/launcher" is also part of every path
    // below that folder. Both capture `part` by value because the returned function outlives the
    // call.
    const auto contains = [](std::string part) {
        return [part](const std::string& file) { return file.find(part) != std::string::npos; };
    };
    const auto is = [](std::string part) { return [part](const std::string& file) { return file == part; }; };
    struct Case {
        const char* name;
        host::FileCall call;
        int error;
        std::function<bool(const std::string&)> touches;
        const char* code;
    };
    // Only the full disk has its own error code; the other causes are all reported as
    // "file_write". The renames come in pairs, old part out and new part in, so a failure is tried
    // on both sides of the moment when a part is absent.
    const Case cases[] = {
        {"disk full at the installation record", host::FileCall::write, ENOSPC,
         contains("/native/installation.json."), "insufficient_space"},
        {"I/O error flushing the repository settings", host::FileCall::flush, EIO, contains("/repository.json."),
         "file_write"},
        {"moving the old bootstrap aside", host::FileCall::rename, EACCES, is("/Zarnu/native/bootstrap"), "file_write"},
        {"moving the new bootstrap in", host::FileCall::rename, EACCES, is("/Zarnu/native/staging/run/bootstrap"),
         "file_write"},
        {"moving the old launcher aside", host::FileCall::rename, EACCES, is("/Zarnu/launcher"), "file_write"},
        {"moving the new launcher in", host::FileCall::rename, EACCES,
         is("/Zarnu/native/staging/run/launcher-root/launcher"), "file_write"},
        {"moving the old trust aside", host::FileCall::rename, EACCES, is("/Zarnu/trust"), "file_write"},
        {"moving the new trust in", host::FileCall::rename, EACCES, is("/Zarnu/native/staging/run/trust"), "file_write"},
        {"moving the old theme aside", host::FileCall::rename, EACCES, is("/Zarnu/native/theme"), "file_write"},
        {"moving the new theme in", host::FileCall::rename, EACCES, is("/Zarnu/native/staging/run/theme"), "file_write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t skip = call_index(package, full, c.call, c.touches);
        DataFolder data;
        data.stage(package, full);
        {
            // Lets `skip` calls of this kind pass, then fails a single one, so whatever the commit
            // does afterwards meets a working disk. The scope ends the fault before the checks
            // below make file calls of their own.
            host::FileFault fault(c.call, c.error, skip, 1);
            EXPECT_ZARNU_CODE(commit(data.paths, package, full, data.staged), c.code);
            // Shows that the planned call was really reached and that the error code did not come
            // from somewhere else.
            EXPECT_EQ(fault.failures(), 1u);
        }
        // Holds for every case, so the marker has to be on disk before the first record is written
        // or the first part is moved.
        EXPECT_TRUE(fs::exists(data.paths.setup_incomplete));
        EXPECT_EQ(NativeInstaller::status(data.paths.root).to_json(),
                  (NativeInstallStatus{data.paths.root, false, true}.to_json()));
        EXPECT_ZARNU_CODE(require_complete_native_install(data.paths.root), "native_install_incomplete");
    }
}

// Whatever stands at a record's path is cleared before the marker is
// written: a path that cannot be cleared (another user's folder there, here
// a removal that fails) fails the commit while the folder still starts as it
// did, with no marker and no part moved.
TEST_F(InstallationCommit, ARecordPathThatCannotBeClearedFailsBeforeTheMarker) {
    const NativePackage package = InstallationCommit::package("plain");
    const InstallPlan full{true, true, true};
    DataFolder data;
    data.stage(package, full);
    // A folder that is not empty stands where a settings file belongs, so clearing the path needs
    // directory removals. Failing the first one leaves "theirs" in place, as checked at the end.
    fs::create_directories(data.paths.repository / "theirs");
    {
        host::FileFault fault(host::FileCall::remove_directory, EACCES, 0, 1);
        EXPECT_ZARNU_CODE(commit(data.paths, package, full, data.staged), "file_remove");
        EXPECT_EQ(fault.failures(), 1u);
    }
    EXPECT_FALSE(fs::exists(data.paths.setup_incomplete));
    EXPECT_EQ(testing::read_text(data.paths.bootstrap / "earlier"), "earlier");
    EXPECT_EQ(testing::read_text(data.paths.launcher / "earlier"), "earlier");
    EXPECT_TRUE(fs::is_directory(data.paths.repository / "theirs"));
}

// Killing the process at any changing file call leaves either the earlier
// installation untouched or the marker, unless the commit already finished:
// a folder never passes for installed while its parts are half swapped.
// A suite of its own, so that ctest can leave the loop out.
class InstallationCommitCrashes : public InstallationCommit {};

TEST_F(InstallationCommitCrashes, ACrashAtAnyStepLeavesTheEarlierFolderOrTheMarker) {
    const NativePackage package = InstallationCommit::package("branded");
    const InstallPlan full{true, true, true};
    // Calls that only read are left out: dying at one leaves the same disk state as dying at the
    // next change.
    const host::FileCall changing[] = {host::FileCall::create, host::FileCall::write, host::FileCall::flush,
                                       host::FileCall::rename, host::FileCall::unlink, host::FileCall::make_directory,
                                       host::FileCall::remove_directory, host::FileCall::remove_file};
    std::vector<host::RecordedCall> calls;
    {
        DataFolder rehearsal;
        rehearsal.stage(package, full);
        host::FileCallRecorder recorder;
        commit(rehearsal.paths, package, full, rehearsal.staged);
        calls = recorder.calls();
    }
    // Counts per kind of call, as the crash hook does. The sequence create, write, create becomes
    // create #0, write #0, create #1, and each pair gets a run on a fresh folder.
    std::map<host::FileCall, std::uint64_t> seen;
    std::size_t crashes = 0;
    for (const host::RecordedCall& call : calls) {
        if (std::find(std::begin(changing), std::end(changing), call.call) == std::end(changing)) continue;
        const std::uint64_t skip = seen[call.call]++;
        SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " #" + std::to_string(skip));
        DataFolder data;
        data.stage(package, full);
        // The kill would take the test process with it, so the commit runs in a child. The folder
        // lives on disk, and the parent can inspect it afterwards.
        const int status = testing::run_in_child([&] {
            host::FileCrash crash(call.call, skip);
            commit(data.paths, package, full, data.staged);
        });
        // A killed child is reported as 128 plus the signal number, 137 for signal 9. Any other
        // status means the crash point was not hit, and the checks below would prove nothing.
        ASSERT_EQ(status, 128 + SIGKILL);
        ++crashes;
        const bool marker = fs::exists(fs::symlink_status(data.paths.setup_incomplete));
        // Before the marker appears, the old bootstrap must still be there, the new one must still
        // wait in staging and no installation record may exist.
        const bool untouched = fs::exists(data.paths.bootstrap / "earlier") &&
                               fs::exists(data.staged / "bootstrap") && !fs::exists(data.paths.installation);
        // Once the marker is gone, the record, the new trust and an already removed staging folder
        // are all required. The commit therefore has to delete staging before it deletes the
        // marker; the other order would leave a state that fits none of the three.
        const bool finished = fs::exists(data.paths.installation) && !fs::exists(data.paths.staging) &&
                              fs::exists(data.paths.trust / "root.json");
        EXPECT_TRUE(marker || untouched || finished);
        if (marker) {
            EXPECT_ZARNU_CODE(require_complete_native_install(data.paths.root), "native_install_incomplete");
        }
    }
    // Keeps the test from passing without a single crash, for instance if the recorder returned no
    // calls.
    EXPECT_GT(crashes, 0u);
}

}  // namespace
}  // namespace zarnu
