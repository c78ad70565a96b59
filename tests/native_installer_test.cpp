#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/self_update/bootstrap_update.hpp"
#include "app/data_folder/brand.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/data_folder/launcher_version_reference.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "app/installer/native_package.hpp"
#include "app/self_update/bootstrap_lifetime.hpp"
#include "app/downloads/launcher_downloads.hpp"
#include "app/store/launcher_admission.hpp"
#include "app/store/launcher_capacity.hpp"
#include "app/store/launcher_store.hpp"
#include "app/store/launcher_store_layout.hpp"
#include "desktop.hpp"
#include "domain/crypto.hpp"
#include "domain/json.hpp"
#include "file_layer.hpp"
#include "installed_game.hpp"
#include "lock_holders.hpp"
#include "package_builder.hpp"
#include "package_fixtures.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/native_lock.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Every file and folder below a root, with each file's bytes, so a test can
// tell that an operation left a folder exactly as it was. Links and other
// nodes are named by their kind.
std::map<std::string, std::string> tree_contents(const fs::path& root) {
    std::map<std::string, std::string> contents;
    if (!fs::exists(fs::symlink_status(root))) return contents;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        const fs::file_status own = entry.symlink_status();
        if (fs::is_symlink(own)) {
            contents[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(own)) {
            contents[name] = "folder";
        } else if (fs::is_regular_file(own)) {
            contents[name] = testing::read_text(entry.path());
        } else {
            contents[name] = "special";
        }
    }
    return contents;
}

// An empty private file, as lock files must be.
void write_lock_file(const fs::path& path) {
    testing::write_text(path, "");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// The names whose entries differ between two trees, each with what the first holds.
std::string differences(const std::map<std::string, std::string>& left,
                        const std::map<std::string, std::string>& right) {
    std::string text;
    for (const auto& [name, bytes] : left) {
        if (!right.contains(name)) text += " only in the first: " + name + ";";
        else if (right.at(name) != bytes) text += " changed: " + name + ";";
    }
    for (const auto& [name, bytes] : right) {
        if (!left.contains(name)) text += " only in the second: " + name + ";";
    }
    return text;
}

// What is left when the records that carry a time are left out.
std::map<std::string, std::string> timeless(std::map<std::string, std::string> contents) {
    for (const char* record : {"native/installation.json", "native/setup-status.json"}) {
        if (contents.contains(record)) contents[record] = "record";
    }
    return contents;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const fs::path& path : paths) texts.push_back(path.string());
    return texts;
}

// Callbacks that record the phases they see and answer "cancel" from the
// call of `cancelled` numbered `cancel_at` on, or once the phase `cancel_in`
// was reported (never when both are empty).
struct InstallerCallbacks {
    std::optional<std::size_t> cancel_at;
    std::string cancel_in;
    std::size_t asked = 0;
    std::vector<std::string> phases;  // consecutive repeats folded
    std::vector<std::string> reports;
    std::vector<std::string> parts;  // "phase part"

    NativeSetupCallbacks callbacks() {
        NativeSetupCallbacks callbacks;
        callbacks.progress = [this](std::string_view phase, std::uint64_t done, std::uint64_t total) {
            if (phases.empty() || phases.back() != phase) phases.emplace_back(phase);
            reports.push_back(std::string(phase) + " " + std::to_string(done) + "/" + std::to_string(total));
        };
        callbacks.part = [this](std::string_view phase, std::string_view part) {
            parts.push_back(std::string(phase) + " " + std::string(part));
        };
        callbacks.cancelled = [this] {
            const std::size_t index = asked++;
            const bool phase_seen = !cancel_in.empty() && std::ranges::count(phases, cancel_in) > 0;
            return (cancel_at && index >= *cancel_at) || phase_seen;
        };
        return callbacks;
    }
};

// Packages are slow to sign and archive, so each kind is built once.
class NativeInstallerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        packages_ = new TempDir;
        built_["plain"] = testing::build_native_package(*packages_ / "plain");

        testing::PackageContents branded;
        branded.brand = testing::sample_package_brand();
        built_["branded"] = testing::build_native_package(*packages_ / "branded", branded);

        testing::PackageContents featured = branded;
        featured.featured_game = testing::FeaturedGameEntry{"star-raiders", "Star Raiders"};
        built_["branded-featured"] = testing::build_native_package(*packages_ / "branded-featured", featured);

        // The fewest files a bootstrap and a launcher may have, for the loops
        // that run an install once per step.
        testing::PackageContents small;
        std::erase_if(small.bootstrap, [](const auto& file) { return file.path.starts_with("lib/"); });
        std::erase_if(small.launcher, [](const auto& file) { return file.path.starts_with("share/"); });
        built_["small"] = testing::build_native_package(*packages_ / "small", small);
    }
    static void TearDownTestSuite() {
        delete packages_;
        packages_ = nullptr;
    }

    static const testing::BuiltPackage& built(const std::string& kind) { return built_.at(kind); }
    static NativePackage package(const std::string& kind = "plain") {
        return read_native_package(built(kind).folder, built(kind).seal, {});
    }

    NativeInstallResult run(const NativeInstallRequest& request, const std::string& kind = "plain",
                            const NativeSetupCallbacks& callbacks = {}) {
        return NativeInstaller::install(request, built(kind).seal, callbacks);
    }
    NativeInstallResult install(const std::string& kind = "", bool shortcut = false) {
        const std::string chosen = kind.empty() ? kind_ : kind;
        return run({built(chosen).folder, paths.root, false, shortcut}, chosen);
    }
    NativeInstallResult repair(const std::string& kind = "") {
        const std::string chosen = kind.empty() ? kind_ : kind;
        return run({built(chosen).folder, paths.root, true, false}, chosen);
    }

    // The folder passes for installed exactly when every part of it verifies.
    void expect_verified_installation() {
        const NativePackage plain = package(kind_);
        check_installation(paths);
        EXPECT_NO_THROW(verify_snapshot_tree(current_bootstrap(paths), paths.bootstrap, {}));
        const std::unique_ptr<LauncherStore> store = LauncherStore::existing(paths.root);
        const LauncherStoreRecord state = store->status();
        const json reference = json_or_null(state.installed() ? state.active : state.candidate);
        ASSERT_FALSE(reference.is_null());
        EXPECT_NO_THROW(verify_snapshot_tree(store->manifest(reference), store->payload(reference), {}));
        EXPECT_EQ(testing::read_text(paths.trust / "root.json"), plain.root);
        EXPECT_EQ(json::parse(testing::read_text(paths.repository)).at("origin"), plain.origin);
        EXPECT_EQ(json::parse(testing::read_text(paths.bootstrap_json)), json::parse(plain.bootstrap_manifest));
    }

    static inline TempDir* packages_ = nullptr;
    static inline std::map<std::string, testing::BuiltPackage> built_;

    std::string kind_ = "plain";  // the package install() and repair() use
    TempDir dir;
    testing::DesktopHome home{dir / "home"};
    DataPaths paths{dir / "Zarnu"};
};

TEST_F(NativeInstallerTest, AFreshInstallLaysOutEveryPartAndRecordsItsOutcome) {
    InstallerCallbacks recording;
    const NativeInstallResult result =
        run({built("plain").folder, paths.root, false, true}, "plain", recording.callbacks());

    EXPECT_EQ(result.data_root, paths.root);
    EXPECT_EQ(result.bootstrap, paths.bootstrap / "bin" / "zarnu-bootstrap");
    EXPECT_FALSE(result.repaired);
    EXPECT_EQ(result.replaced, (std::vector<std::string>{"bootstrap", "launcher", "trust"}));
    const fs::path entry = native_menu_entry(paths.root, "", "Zarnu");
    EXPECT_EQ(names(result.shortcuts), std::vector<std::string>{entry.string()});
    EXPECT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(result.shortcut_problem, "");
    EXPECT_EQ(recording.phases, (std::vector<std::string>{"verifying", "installing"}));
    EXPECT_EQ(recording.reports.front(), "verifying 0/0");

    // Every file of the package but its sealed descriptor is named before
    // its digest, then each tree before it is laid out.
    std::vector<std::string> files;
    for (const auto& file : fs::directory_iterator(built("plain").folder))
        if (file.path().filename() != "initial-package.json")
            files.push_back("verifying " + file.path().filename().string());
    std::ranges::sort(files);
    files.push_back("installing bootstrap");
    files.push_back("installing launcher");
    ASSERT_GE(recording.parts.size(), 2u);
    std::sort(recording.parts.begin(), recording.parts.end() - 2);
    EXPECT_EQ(recording.parts, files);

    expect_verified_installation();
    const NativeInstallStatus status = NativeInstaller::status(paths.root);
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.bootstrap_build, "bootstrap-1");
    EXPECT_EQ(status.launcher_build, "launcher-1");
    ASSERT_TRUE(status.last_operation);
    EXPECT_EQ(status.last_operation->action, "install");
    EXPECT_EQ(status.last_operation->outcome, "succeeded");
    EXPECT_EQ(status.last_operation->message, "");
    EXPECT_EQ(testing::node_mode(paths.root), 0700u);
    EXPECT_FALSE(fs::exists(paths.staging));
    EXPECT_TRUE(fs::is_regular_file(paths.setup_lock));
    EXPECT_TRUE(fs::is_regular_file(paths.native_bootstrap_lock));
}

// The sweep below and the clean-ups know a data folder only through its
// layout, so whatever an install leaves at the top or in native/ is one of
// the layout's records, parts or locks, or the ledger's lock.
TEST_F(NativeInstallerTest, EveryEntryAnInstallLeavesIsNamedByTheLayout) {
    testing::PackageContents contents;
    contents.brand = testing::sample_package_brand();
    contents.ca_bundle = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const testing::BuiltPackage everything = testing::build_native_package(dir / "everything", contents);
    NativeInstaller::install({everything.folder, paths.root, false, true}, everything.seal, {});
    ASSERT_TRUE(fs::is_regular_file(paths.shortcut_ledger()));
    ASSERT_TRUE(fs::is_regular_file(paths.repository_ca));
    ASSERT_TRUE(fs::is_regular_file(paths.brand_icon()));
    ASSERT_TRUE(fs::is_directory(paths.theme()));

    std::set<fs::path> named{paths.native, paths.shortcut_ledger_lock()};
    for (const std::vector<fs::path>& places : {paths.records(), paths.parts(), paths.locks()})
        named.insert(places.begin(), places.end());
    std::vector<std::string> unnamed;
    for (const fs::path& folder : {paths.root, paths.native})
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (!named.contains(entry.path())) unnamed.push_back(entry.path().lexically_relative(paths.root).string());
    EXPECT_EQ(unnamed, std::vector<std::string>{});
}

// How each state of the requested folder is met, by install and by repair.
TEST_F(NativeInstallerTest, EachFolderStateIsInstalledRepairedOrRefused) {
    const auto file = [](const char* name, const char* text = "player") {
        return [=](const DataPaths& paths) {
            fs::create_directories(paths.root);
            testing::write_text(paths.root / name, text);
        };
    };
    const auto folder = [](const char* name) {
        return [=](const DataPaths& paths) { fs::create_directories(paths.root / name); };
    };
    const auto lock = [](const char* name) {
        return [=](const DataPaths& paths) {
            fs::create_directories(paths.root);
            write_lock_file(paths.root / name);
        };
    };
    const auto both = [](std::function<void(const DataPaths&)> a, std::function<void(const DataPaths&)> b) {
        return [=](const DataPaths& paths) {
            a(paths);
            b(paths);
        };
    };
    const auto installed = [this](const DataPaths&) { install(); };
    const auto marker_left = [this](const DataPaths& paths) {
        install();
        testing::write_text(paths.setup_incomplete, "{}");
    };
    const auto record_lost = [this](const DataPaths& paths) {
        install();
        fs::remove(paths.installation);
    };
    const auto record_and_trust_lost = [this](const DataPaths& paths) {
        install();
        fs::remove(paths.installation);
        fs::remove_all(paths.trust);
    };
    const auto malformed_record = [this](const DataPaths& paths) {
        install();
        testing::write_text(paths.installation, R"({"kind":"zarnu-installation","schema_version":2})");
    };
    const auto empty = [](const DataPaths& paths) { fs::create_directories(paths.root); };
    // A folder of the user's own that happens to use the installer's names.
    const auto users_folders = [](const DataPaths& paths) {
        fs::create_directories(paths.launcher);
        fs::create_directories(paths.native / "src");
        testing::write_text(paths.launcher / "main.c", "int main(void) { return 0; }\n");
        testing::write_text(paths.native / "src" / "x.c", "int x;\n");
        testing::write_text(paths.root / "notes.txt", "player");
        testing::write_text(paths.root / "report.doc", "quarterly");
    };
    const auto native_link = [](const DataPaths& paths) {
        fs::create_directories(paths.root.parent_path() / "elsewhere");
        fs::create_directories(paths.root);
        fs::create_directory_symlink(paths.root.parent_path() / "elsewhere", paths.native);
    };
    // What a killed bootstrap update and a killed record write leave in an
    // earlier installation that lost its record.
    const auto record_lost_mid_update = [this](const DataPaths& paths) {
        install();
        fs::remove(paths.installation);
        // Made private, as the writers make them.
        for (const fs::path& folder : {paths.native / "bootstrap-update.partial",
                                       paths.native / "bootstrap-update.partial" / "bin"}) {
            fs::create_directory(folder);
            fs::permissions(folder, fs::perms::owner_all);
        }
        testing::write_text(paths.native / "bootstrap-update.json", "{}");
        const fs::path killed = paths.native / "installation.json.0123456789abcdef0123456789abcdef.tmp";
        testing::write_text(killed, "{");
        fs::permissions(killed, fs::perms::owner_read | fs::perms::owner_write);
        testing::write_text(paths.launcher / "start-attempt.json", "{}");
    };
    // The marks an earlier store keeps of a start the user's session ended
    // and of a failed one, in an installation that lost its record.
    const auto record_lost_after_ended_starts = [&](const DataPaths& paths) {
        record_lost(paths);
        for (const char* marks : {"interrupted", "rejected"}) {
            fs::create_directories(paths.launcher / marks);
            testing::write_text(paths.launcher / marks / (std::string(64, 'a') + ".json"), R"({"nonce":"ended"})");
        }
    };
    const std::vector<std::string> all{"bootstrap", "launcher", "trust"};

    struct Case {
        const char* name;
        std::function<void(const DataPaths&)> make;  // empty: the folder is missing
        const char* install_code;                    // empty: installs with `install_replaces`
        std::vector<std::string> install_replaces;
        const char* repair_code;
        std::vector<std::string> repair_replaces;
    };
    const Case cases[] = {
        {"missing", {}, "", all, "not_installed", {}},
        {"empty", empty, "", all, "not_installed", {}},
        {"only the setup lock", lock(".zarnu-setup.lock"), "", all, "not_installed", {}},
        {"installed", installed, "already_installed", {}, "", {}},
        {"record of another schema", malformed_record, "unsupported_schema", {}, "unsupported_schema", {}},
        {"unfinished", marker_left, "", {"bootstrap", "launcher"}, "", {"launcher"}},
        {"only the marker", file(".zarnu-setup-incomplete", "{}"), "unsafe_path", {}, "", all},
        {"only the lifetime lock", lock(".native-bootstrap.lock"), "unsafe_path", {}, "not_installed", {}},
        {"an unrelated file", file("notes.txt"), "unsafe_path", {}, "not_installed", {}},
        {"an unrelated file beside settings", both(file("notes.txt"), file("settings.json")), "unsafe_path", {},
         "not_installed", {}},
        {"player data", both(file("settings.json"), folder("userdata")), "", all, "not_installed", {}},
        {"player data beside a file manager's file", both(file("settings.json"), file(".DS_Store")), "", all,
         "not_installed", {}},
        {"player data, locks and marker",
         both(both(file("settings.json"), file(".zarnu-setup-incomplete", "{}")),
              both(lock(".zarnu-setup.lock"), lock(".native-bootstrap.lock"))),
         "", all, "", all},
        {"an empty installer folder beside an unrelated file", both(file("notes.txt"), folder("native")),
         "unsafe_path", {}, "not_installed", {}},
        {"an empty installer folder beside player data", both(file("settings.json"), folder("native")), "", all,
         "not_installed", {}},
        // A later uninstall would remove the file with the installation.
        {"an earlier installation beside an unrelated file", both(record_lost, file("notes.txt")), "unsafe_path",
         {}, "not_installed", {}},
        {"an earlier installation left in the middle of updates", record_lost_mid_update, "", {"bootstrap"},
         "not_installed", {}},
        {"the user's own launcher and native folders", users_folders, "unsafe_path", {}, "not_installed", {}},
        {"the user's own launcher folder beside player data", both(file("settings.json"), folder("launcher/src")),
         "unsafe_path", {}, "not_installed", {}},
        {"the user's own native folder beside player data", both(folder("userdata"), folder("native/src")),
         "unsafe_path", {}, "not_installed", {}},
        {"an earlier store beside the user's own native folder", both(record_lost, folder("native/src")),
         "unsafe_path", {}, "not_installed", {}},
        {"a native folder that is a link", both(file("settings.json"), native_link), "unsafe_path", {},
         "not_installed", {}},
        {"a native file", both(file("settings.json"), file("native")), "unsafe_path", {}, "not_installed", {}},
        {"the setup lock and a private folder an interrupted run was making",
         both(lock(".zarnu-setup.lock"), folder(".zarnu-0123456789abcdef0123456789abcdef.tmp")), "", all,
         "not_installed", {}},
        {"an earlier store and trust cache", record_lost, "", {"bootstrap"}, "not_installed", {}},
        {"an earlier store without trust", record_and_trust_lost, "", {"bootstrap", "trust"}, "not_installed", {}},
        {"an earlier store that marked ended and failed starts", record_lost_after_ended_starts, "", {"bootstrap"},
         "not_installed", {}},
    };
    for (const Case& c : cases) {
        for (const bool repairing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (repairing ? ", repair" : ", install"));
            fs::remove_all(paths.root);
            if (c.make) c.make(paths);
            const std::map<std::string, std::string> before = tree_contents(paths.root);
            const char* code = repairing ? c.repair_code : c.install_code;
            if (*code != '\0') {
                EXPECT_ZARNU_CODE(repairing ? repair() : install(), code);
                // A refusal in the first stretch changes nothing at all.
                EXPECT_EQ(tree_contents(paths.root), before);
                EXPECT_EQ(fs::exists(paths.root), static_cast<bool>(c.make));
                continue;
            }
            const NativeInstallResult result = repairing ? repair() : install();
            EXPECT_EQ(result.replaced, repairing ? c.repair_replaces : c.install_replaces);
            expect_verified_installation();
            EXPECT_TRUE(NativeInstaller::status(paths.root).installed);
            for (const fs::path& folder : {paths.root, paths.native}) {
                for (const std::string& name : testing::folder_names(folder)) {
                    EXPECT_FALSE(name.ends_with(".tmp")) << name;
                }
            }
            for (const char* player : {"settings.json", "notes.txt"}) {
                if (before.contains(player)) {
                    EXPECT_EQ(testing::read_text(paths.root / player), before.at(player));
                }
            }
        }
    }
}

TEST_F(NativeInstallerTest, OverlappingFoldersAreRefusedBeforeAnythingIsMade) {
    const testing::BuiltPackage& plain = built("plain");
    struct Case {
        const char* name;
        fs::path package;
        fs::path data;
    };
    // Packages copied below or above a data folder keep their seal.
    const fs::path inside_data = dir / "data-with-package";
    fs::create_directories(inside_data);
    fs::copy(plain.folder, inside_data / "package");
    const fs::path package_with_data = dir / "package-with-data";
    fs::copy(plain.folder, package_with_data);
    const Case cases[] = {
        {"package inside the data folder", inside_data / "package", inside_data},
        {"data folder inside the package", package_with_data, package_with_data / "Zarnu"},
        {"the same folder", package_with_data, package_with_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, std::string> before = tree_contents(dir.path());
        for (const bool repairing : {false, true}) {
            EXPECT_ZARNU_ERROR(NativeInstaller::install({c.package, c.data, repairing, true}, plain.seal, {}),
                               "unsafe_path", "The package and data folders overlap");
        }
        EXPECT_EQ(tree_contents(dir.path()), before);
    }
}

TEST_F(NativeInstallerTest, ARepairOfAnIntactFolderReplacesNothingYetRewritesRecordsAndShortcuts) {
    const NativeInstallResult first = install("branded", true);
    ASSERT_EQ(first.shortcuts.size(), 1u);
    const fs::path shortcut = first.shortcuts.front();
    const std::string launch_document = testing::read_text(shortcut);
    fs::remove(shortcut);
    json record = json::parse(testing::read_text(paths.installation));
    record["installed_at"] = "2000-01-01T00:00:00Z";
    testing::write_text(paths.installation, record.dump());
    fs::remove(brand_icon_path(paths.root));
    fs::remove_all(theme_directory(paths.root));
    const std::map<std::string, std::string> bootstrap = tree_contents(paths.bootstrap);
    const std::map<std::string, std::string> launcher = tree_contents(paths.launcher);
    const std::map<std::string, std::string> trust = tree_contents(paths.trust);

    InstallerCallbacks recording;
    const NativeInstallResult result =
        run({built("branded").folder, paths.root, true, false}, "branded", recording.callbacks());

    EXPECT_TRUE(result.repaired);
    EXPECT_TRUE(result.replaced.empty());
    EXPECT_EQ(names(result.shortcuts), std::vector<std::string>{shortcut.string()});
    EXPECT_EQ(testing::read_text(shortcut), launch_document);
    EXPECT_EQ(recording.phases, std::vector<std::string>{"verifying"});
    EXPECT_EQ(tree_contents(paths.bootstrap), bootstrap);
    EXPECT_EQ(tree_contents(paths.launcher), launcher);
    EXPECT_EQ(tree_contents(paths.trust), trust);
    EXPECT_NE(json::parse(testing::read_text(paths.installation)).at("installed_at"), "2000-01-01T00:00:00Z");
    EXPECT_EQ(testing::read_text(brand_icon_path(paths.root)), package("branded").icon);
    EXPECT_TRUE(fs::is_regular_file(theme_directory(paths.root) / "theme.json"));
    EXPECT_FALSE(fs::exists(paths.setup_incomplete));
    const std::optional<NativeSetupRecord> last = read_setup_status(paths);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->action, "repair");
    EXPECT_EQ(last->outcome, "succeeded");
}

// Staging refuses a store whose folders hold more than their caps. What
// interrupted stagings and stray tools leave there does not survive a repair
// that keeps the store's working version: every cap holds afterwards.
TEST_F(NativeInstallerTest, ARepairLeavesNoStoreLeftoverThatStagingWouldRefuseOn) {
    install();
    const fs::path launcher = paths.launcher;
    // Archives whose descriptor was never stored, and a temporary of one's
    // download, past the download slots.
    for (int i = 0; i < 48; ++i) testing::write_text(launcher / "downloads" / ("build-" + std::to_string(i) + ".tar.zst"), "");
    fs::create_directories(launcher / "downloads" / "launcher");
    testing::write_text(launcher / "downloads" / "launcher" / "stray.partial", "");
    // Staging folders killed before their rename, and intents of extractions.
    for (int i = 0; i < 16; ++i) {
        fs::create_directories(launcher / "staging" / (".zarnu-" + random_id() + ".tmp"));
        testing::write_text(launcher / "intents" / (random_id() + ".json"), "{}");
    }
    // Torn writes of receipts, a stray file among them, and ended starts.
    for (int i = 0; i < 33; ++i)
        testing::write_text(launcher / "download-intents" / (random_id() + ".json." + random_id() + ".tmp"), "");
    testing::write_text(launcher / "download-intents" / "notes.txt", "");
    for (int i = 0; i < 64; ++i) testing::write_text(launcher / "health" / (random_id() + ".json"), "{}");
    for (int i = 0; i < 8; ++i) fs::create_directories(launcher / "versions" / ("other-" + std::to_string(i)));

    EXPECT_TRUE(repair().replaced.empty());
    expect_verified_installation();
    const LauncherStore store(paths.root);
    EXPECT_NO_THROW(require_launcher_capacity(store, 0));
    EXPECT_NO_THROW(launcher_download_receipts(launcher));
    EXPECT_LT(testing::folder_names(launcher / "downloads").size(), launcher_download_slots);
    EXPECT_EQ(testing::folder_names(launcher / "versions").size(), 1u);
    for (const char* folder : {"staging", "intents", "download-intents", "health"})
        EXPECT_EQ(testing::folder_names(launcher / folder), std::vector<std::string>{}) << folder;
}

TEST_F(NativeInstallerTest, ARepairReplacesOnlyTheBootstrapWhenOneOfItsFilesChanged) {
    install();
    const std::map<std::string, std::string> launcher = tree_contents(paths.launcher);
    const std::map<std::string, std::string> bootstrap = tree_contents(paths.bootstrap);
    testing::write_text(paths.bootstrap / "lib" / "libzarnu-core.dylib", "changed\n");
    // A pending update built for the bootstrap being replaced goes with it.
    testing::write_text(paths.native / "bootstrap-update.json", "{}");

    EXPECT_EQ(repair().replaced, std::vector<std::string>{"bootstrap"});
    EXPECT_EQ(tree_contents(paths.bootstrap), bootstrap);
    EXPECT_EQ(tree_contents(paths.launcher), launcher);
    EXPECT_FALSE(fs::exists(paths.native / "bootstrap-update.json"));
    expect_verified_installation();
}

TEST_F(NativeInstallerTest, ARepairClearsTheLeftoversOfAnInterruptedBootstrapUpdate) {
    install();
    const std::map<std::string, std::string> bootstrap = tree_contents(paths.bootstrap);
    testing::write_text(paths.bootstrap / "bin" / "zarnu-bootstrap.old", "the bootstrap before an update\n");
    fs::create_directories(paths.bootstrap / "lib" / "plugins.old");

    EXPECT_TRUE(repair().replaced.empty());
    EXPECT_EQ(tree_contents(paths.bootstrap), bootstrap);
}

// A part that a repair replaces goes with whatever it holds by now: a
// desktop's folder-icon file, a link out of the folder, a pipe or a folder
// where a file belongs. The repair finishes, the folder starts again, and
// nothing behind a link is touched. A read-only folder, which only an
// ordinary user meets, is a row of the sweep below.
TEST_F(NativeInstallerTest, ARepairFinishesWhateverStrayEntriesTheReplacedPartsHold) {
    const fs::path outside = dir / "outside.txt";
    testing::write_text(outside, "not the installer's\n");
    struct Stray {
        const char* name;
        // `folder` is where the stray goes, `file` a file that belongs there.
        std::function<void(const fs::path& folder, const fs::path& file)> make;
    };
    const Stray strays[] = {
        {"a link out of the folder",
         [&](const fs::path& folder, const fs::path&) { fs::create_symlink(outside, folder / "font.ttf"); }},
        {"a folder icon", [](const fs::path& folder, const fs::path&) { testing::write_text(folder / "Icon\r", ""); }},
        {"a pipe",
         [](const fs::path& folder, const fs::path&) { ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0); }},
        {"a folder where a file belongs",
         [](const fs::path&, const fs::path& file) {
             fs::remove(file);
             fs::create_directories(file / "inside");
             testing::write_text(file / "inside" / "notes.txt", "mine");
         }},
    };
    const auto payload = [this] {
        const std::unique_ptr<LauncherStore> store = LauncherStore::existing(paths.root);
        return store->payload(json_or_null(store->status().candidate));
    };
    struct Part {
        const char* name;
        const char* kind;
        std::vector<std::string> replaced;
        // Makes the part fail its check and answers where its strays go and
        // which file belongs there.
        std::function<std::pair<fs::path, fs::path>()> damage;
    };
    const Part parts[] = {
        {"the theme of a package without one", "plain", {},
         [this] {
             const fs::path theme = theme_directory(paths.root);
             fs::create_directories(theme);
             testing::write_text(theme / "theme.json", "{}");
             return std::pair{theme, theme / "theme.json"};
         }},
        {"the theme the package's replaces", "branded", {},
         [this] {
             const fs::path theme = theme_directory(paths.root);
             return std::pair{theme, theme / "theme.json"};
         }},
        {"the bootstrap", "plain", {"bootstrap"},
         [this] {
             testing::write_text(paths.bootstrap / "lib" / "libzarnu-core.dylib", "changed\n");
             return std::pair{paths.bootstrap / "bin", paths.bootstrap / "bin" / "zarnu-bootstrap"};
         }},
        {"the launcher store", "plain", {"launcher"},
         [&] {
             const fs::path share = payload() / "share";
             testing::write_text(share / "notes.txt", "changed\n");
             return std::pair{share, share / "notes.txt"};
         }},
        {"the trust cache", "plain", {"trust"},
         [this] {
             testing::write_text(paths.trust / "root.json", "damaged");
             return std::pair{paths.trust, paths.trust / "root.json"};
         }},
    };
    const TempDir saved;
    for (const Part& part : parts) {
        kind_ = part.kind;
        fs::remove_all(paths.root);
        install();
        fs::remove_all(saved / "Zarnu");
        ASSERT_EQ(testing::run_program("/bin/cp", {"-a", paths.root.string(), (saved / "Zarnu").string()}), 0);
        for (const Stray& stray : strays) {
            SCOPED_TRACE(std::string(stray.name) + " in " + part.name);
            fs::remove_all(paths.root);
            ASSERT_EQ(testing::run_program("/bin/cp", {"-a", (saved / "Zarnu").string(), paths.root.string()}), 0);
            const auto [folder, file] = part.damage();
            stray.make(folder, file);

            const NativeInstallResult result = repair();
            EXPECT_EQ(result.replaced, part.replaced);
            expect_verified_installation();
            EXPECT_NO_THROW(require_complete_native_install(paths.root));
            EXPECT_FALSE(fs::exists(fs::symlink_status(paths.staging)));
            EXPECT_EQ(testing::read_text(outside), "not the installer's\n");
            const std::optional<NativeSetupRecord> last = read_setup_status(paths);
            ASSERT_TRUE(last);
            EXPECT_EQ(last->outcome, "succeeded");
            // The replaced part holds what the package gives and nothing more.
            const fs::path theme = theme_directory(paths.root);
            const std::optional<NativePackage::SealedTheme> packaged = package(kind_).theme;
            if (!packaged) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(theme)));
            } else {
                std::vector<std::string> names{"theme.json"};
                for (const auto& [name, bytes] : packaged->files) names.push_back(name);
                std::ranges::sort(names);
                EXPECT_EQ(testing::folder_names(theme), names);
            }
        }
    }
}

// Every path an install or repair writes, replaces or locks, from the data
// folder's one layout, with whatever a user, a tool or a failing disk may
// leave there, and inside the parts the read-only folders a user may leave:
// as root and as an ordinary user, a repair finishes with a folder that
// starts and reports its status, an uninstall then removes it, and nothing
// outside the data folder changes. One installation is made per user and
// copied for each case; the cases run in parallel children. Each test takes
// some of the layout's paths, from an installation of its own.
using LayoutPlaces = std::function<std::vector<fs::path>(const DataPaths&)>;
// What a user's earlier use of the installation left in it, done as that user.
using EarlierUse = std::function<void(const DataPaths&)>;

// A copy of a package at `copy` as a user downloads it: readable by everyone.
fs::path downloaded(const fs::path& package, const fs::path& copy) {
    fs::copy(package, copy, fs::copy_options::recursive);
    fs::permissions(copy, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(copy)) {
        const fs::perms readable = entry.is_directory() ? fs::perms::others_read | fs::perms::others_exec
                                                        : fs::perms::others_read;
        fs::permissions(entry.path(), readable, fs::perm_options::add);
    }
    return copy;
}

// What a start of the folder takes: the lifetime lock shared, as a bootstrap
// does, and the lease of the version a launch picks first, as its launcher
// does. Throws what a start would meet.
void start_check(const fs::path& root) {
    require_complete_native_install(root);
    const NativeFileLock lifetime(root / native_bootstrap_lock_name, true, NativeLockSharing::lifetime,
                                  LockMode::shared);
    const std::unique_ptr<LauncherStore> store = LauncherStore::for_launch(root);
    const LauncherStoreRecord status = store->status();
    store->version_guard(json_or_null(status.installed() ? status.active : status.candidate), LockMode::shared);
}

class NativeInstallerSweep : public NativeInstallerTest {
protected:
    void sweep(bool ordinary, const LayoutPlaces& layout_places, const EarlierUse& earlier_use = {});
};

void NativeInstallerSweep::sweep(bool ordinary, const LayoutPlaces& layout_places, const EarlierUse& earlier_use) {
    // Open to the ordinary user, who must reach the folders below.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path base = testing::user_link_folder(dir.path());
    const fs::path package_folder = downloaded(built("small").folder, base / "package");
    const std::string seal = built("small").seal;

    struct Kind {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& outside)> make;
        // Root's access ignores a folder's mode, so for root this row is the folder's again.
        bool ordinary_only = false;
        // What the user's tools do to a file of this system's that stands
        // there: `make` changes it in place, and `outside` is a folder of the
        // case's own beside the data folder.
        bool file_state = false;
        bool locks_only = false;
    };
    const auto folder_with_file = [](const fs::path& at, fs::perms mode) {
        fs::create_directory(at);
        testing::write_text(at / "mine.txt", "the user's\n");
        fs::permissions(at, mode);
    };
    const Kind kinds[] = {
        {"folder", [&](const fs::path& at, const fs::path&) { folder_with_file(at, fs::perms::owner_all); }},
        {"empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        {"link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "keep.txt", at); }},
        {"dangling link",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "missing", at); }},
        {"FIFO",
         [](const fs::path& at, const fs::path&) {
             if (mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         }},
        {"0555 folder with a file",
         [&](const fs::path& at, const fs::path&) {
             folder_with_file(at, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         },
         true},
        {"0000 folder", [&](const fs::path& at, const fs::path&) { folder_with_file(at, fs::perms::none); }, true},
        {"0644 file", [](const fs::path& at, const fs::path&) { fs::permissions(at, fs::perms(0644)); }, false, true},
        {"0000 file", [](const fs::path& at, const fs::path&) { fs::permissions(at, fs::perms::none); }, false, true},
        {"0555 file", [](const fs::path& at, const fs::path&) { fs::permissions(at, fs::perms(0555)); }, false, true},
        {"second hard link",
         [](const fs::path& at, const fs::path& aside) { fs::create_hard_link(at, aside / "second-name"); }, false,
         true},
        {"non-empty lock",
         [](const fs::path& at, const fs::path&) {
             testing::write_text(at, "the user's\n");
         },
         false, true, true},
    };

    {
        const fs::path own = base / (ordinary ? "user" : "root");
        const fs::path installed = own / "installed";
        const fs::path outside = own / "outside";
        const auto as_user = [&](const std::function<void()>& body) {
            return testing::run_in_children({body}, 1, ordinary).front();
        };
        ASSERT_EQ(as_user([&] {
                      fs::create_directories(outside / "photos");
                      testing::write_text(outside / "keep.txt", "the user's own file\n");
                      testing::write_text(outside / "photos" / "holiday.jpg", "a picture\n");
                      try {
                          NativeInstaller::install({package_folder, installed, false, false}, seal, {});
                          if (earlier_use) earlier_use(DataPaths(installed));
                      } catch (const std::exception& error) {
                          testing::write_text(own / "install.txt", error.what());
                          throw;
                      }
                  }),
                  0)
            << testing::read_text(own / "install.txt");
        const std::map<std::string, std::string> outside_before = tree_contents(outside);

        const std::vector<fs::path> places = layout_places(DataPaths(installed));
        ASSERT_FALSE(places.empty());

        std::vector<std::string> names;
        std::vector<std::function<void()>> cases;
        for (const fs::path& place : places) {
            const fs::path relative = place.lexically_relative(installed);
            for (const Kind& kind : kinds) {
                if (!ordinary && kind.ordinary_only) continue;
                const std::size_t index = cases.size();
                names.push_back(kind.name + std::string(" at ") + relative.string());
                const fs::path root = own / ("case-" + std::to_string(index));
                const fs::path outcome = own / ("case-" + std::to_string(index) + ".txt");
                const bool file_state = kind.file_state;
                if ((file_state && !fs::is_regular_file(fs::symlink_status(installed / relative))) ||
                    (kind.locks_only && relative.extension() != ".lock")) {
                    names.pop_back();
                    continue;
                }
                const fs::path aside = own / ("case-" + std::to_string(index) + "-aside");
                cases.push_back([&, root, outcome, relative, aside, file_state, make = kind.make] {
                    const char* step = "making the case";
                    try {
                        fs::copy(installed, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                        const fs::path at = root / relative;
                        if (file_state) {
                            fs::create_directory(aside);
                            make(at, aside);
                        } else {
                            fs::remove_all(at);
                            fs::create_directories(at.parent_path());
                            make(at, outside);
                        }

                        step = "the repair";
                        NativeInstaller::install({package_folder, root, true, false}, seal, {});
                        step = "the start";
                        start_check(root);
                        step = "the status";
                        const NativeInstallStatus status = NativeInstaller::status(root);
                        if (!status.installed || !status.last_operation ||
                            status.last_operation->outcome != "succeeded")
                            throw std::runtime_error("the repair's status: " + status.to_json().dump());
                        step = "the uninstall";
                        const NativeUninstallResult removed =
                            NativeInstaller::uninstall({root, false, std::chrono::milliseconds(0)}, {});
                        if (!removed.data_removed || fs::exists(fs::symlink_status(root)))
                            throw std::runtime_error("the uninstall left the folder");
                        fs::remove_all(aside);
                    } catch (const std::exception& error) {
                        testing::write_text(outcome, std::string(step) + ": " + error.what());
                        _exit(1);
                    }
                });
            }
        }
        const std::vector<int> statuses = testing::run_in_children(cases, 8, ordinary);
        for (std::size_t index = 0; index < cases.size(); ++index) {
            const fs::path outcome = own / ("case-" + std::to_string(index) + ".txt");
            EXPECT_EQ(statuses[index], 0) << names[index] << ": "
                                          << (fs::exists(outcome) ? testing::read_text(outcome) : "");
        }
        // Every case's folder is gone, the user's own files are as they were.
        EXPECT_EQ(testing::folder_names(own), (std::vector<std::string>{"installed", "outside"}));
        EXPECT_EQ(tree_contents(outside), outside_before);
    }
}

const LayoutPlaces record_paths = [](const DataPaths& layout) { return layout.records(); };
const LayoutPlaces part_and_lock_paths = [](const DataPaths& layout) {
    std::vector<fs::path> places = layout.parts();
    for (const fs::path& lock : layout.locks()) places.push_back(lock);
    return places;
};
// The folders inside the parts where a read-only folder stopped every later
// run before: the bootstrap's programs, the launcher's downloads and each
// installed launcher version's programs.
const LayoutPlaces inner_paths = [](const DataPaths& layout) {
    std::vector<fs::path> places{layout.bootstrap / "bin", layout.launcher / "downloads"};
    for (const fs::directory_entry& version : fs::directory_iterator(layout.launcher / "versions")) {
        if (fs::is_directory(version.path() / "bin")) places.push_back(version.path() / "bin");
    }
    return places;
};

// The lease folders of the store and the installed version's lease, which
// every start takes.
const LayoutPlaces lease_paths = [](const DataPaths& layout) {
    const LauncherStoreRecord status = LauncherStore::existing(layout.root)->status();
    const json reference = json_or_null(status.installed() ? status.active : status.candidate);
    const fs::path leases = layout.launcher / "leases";
    return std::vector<fs::path>{leases, leases / "versions",
                                 leases / "versions" / (reference.at("manifest_sha256").get<std::string>() + ".lock")};
};

// The marks a store keeps of ended starts: the user's session ended the
// installed version's first start, which now waits for its second, and an
// earlier version failed its start. Returns the waiting version's mark.
fs::path leave_start_marks(const DataPaths& layout) {
    const LauncherVersionReference waiting = LauncherStore::existing(layout.root)->status().candidate.value();
    const LauncherStoreLayout store_layout(layout.launcher);
    const std::string nonce(32, 'b');
    const fs::path interruption = store_layout.interruption_marker(waiting.manifest_sha256);
    fs::create_directories(interruption.parent_path());
    testing::write_text(interruption, json{{"nonce", nonce}, {"reference", waiting.to_json()}}.dump());
    const LauncherVersionReference failed{"launcher-0", std::string(64, 'f')};
    const fs::path failure = store_layout.failure_marker(failed.manifest_sha256);
    fs::create_directories(failure.parent_path());
    testing::write_text(failure,
                        json{{"nonce", nonce}, {"problem", "startup_failed"}, {"reference", failed.to_json()}}.dump());
    return interruption;
}

// The store's inner folders that no other sweep reaches, and what an earlier
// use left in them: the installed version's tree and descriptor and the marks.
const LayoutPlaces store_paths = [](const DataPaths& layout) {
    std::vector<fs::path> places;
    for (const std::string& name : LauncherStoreLayout::reclaimed_folders()) {
        if (name == store_entries::downloads || name == store_entries::leases || name == store_entries::version_leases)
            continue;
        const fs::path folder = LauncherStoreLayout(layout.launcher).folder(name);
        places.push_back(folder);
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) places.push_back(entry.path());
    }
    return places;
};

TEST_F(NativeInstallerSweep, AnyStrayInTheStoreAsRoot) { sweep(false, store_paths, leave_start_marks); }
TEST_F(NativeInstallerSweep, AnyStrayInTheStoreAsAnOrdinaryUser) { sweep(true, store_paths, leave_start_marks); }
// An earlier installation that lost its record, whose store marked ended
// starts, is taken over by the ordinary user it belongs to as it is by root,
// and the mark that spares the waiting version a third start stays.
TEST_F(NativeInstallerSweep, AnEarlierStoreWithStartMarksIsTakenOverByItsUser) {
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path base = testing::user_link_folder(dir.path());
    const fs::path package_folder = downloaded(built("small").folder, base / "package");
    const std::string seal = built("small").seal;
    const DataPaths earlier(base / "Zarnu");
    const fs::path outcome = base / "outcome.txt";
    const int status = testing::run_as_ordinary_user([&] {
        try {
            NativeInstaller::install({package_folder, earlier.root, false, false}, seal, {});
            const fs::path interruption = leave_start_marks(earlier);
            fs::remove(earlier.installation);
            const NativeInstallResult result =
                NativeInstaller::install({package_folder, earlier.root, false, false}, seal, {});
            if (result.replaced != std::vector<std::string>{"bootstrap"})
                throw std::runtime_error("replaced " + json(result.replaced).dump());
            start_check(earlier.root);
            if (!fs::is_regular_file(interruption)) throw std::runtime_error("the interruption mark is gone");
        } catch (const std::exception& error) {
            testing::write_text(outcome, error.what());
            throw;
        }
    });
    EXPECT_EQ(status, 0) << (fs::exists(outcome) ? testing::read_text(outcome) : "");
}

TEST_F(NativeInstallerSweep, AnyStrayAtALeasePathAsRoot) { sweep(false, lease_paths); }
TEST_F(NativeInstallerSweep, AnyStrayAtALeasePathAsAnOrdinaryUser) { sweep(true, lease_paths); }
TEST_F(NativeInstallerSweep, AnyStrayAtARecordPathAsRoot) { sweep(false, record_paths); }
TEST_F(NativeInstallerSweep, AnyStrayAtARecordPathAsAnOrdinaryUser) { sweep(true, record_paths); }
TEST_F(NativeInstallerSweep, AnyStrayAtAPartOrLockPathAsRoot) { sweep(false, part_and_lock_paths); }
TEST_F(NativeInstallerSweep, AnyStrayAtAPartOrLockPathAsAnOrdinaryUser) { sweep(true, part_and_lock_paths); }
TEST_F(NativeInstallerSweep, AnyStrayInsideAPartAsRoot) { sweep(false, inner_paths); }
TEST_F(NativeInstallerSweep, AnyStrayInsideAPartAsAnOrdinaryUser) { sweep(true, inner_paths); }

// Every node below a root (links not followed) with its mode and access
// list, and each file's bytes: equal only when nothing was changed.
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> state = tree_contents(root);
    for (auto& [name, contents] : state) {
        const fs::path path = root / name;
        if (fs::is_symlink(fs::symlink_status(path))) continue;
        contents += " mode " + std::to_string(testing::node_mode(path)) + " " + testing::access_list_text(path);
    }
    return state;
}

// What users do to their data folder: `chmod -R go+rX` of the whole of it,
// then an access entry for someone else on everything (`setfacl -R -m`). A
// repair takes the modes back on this system's entries and leaves the
// player's; an access entry makes a repair and an uninstall refuse before
// anything changes, naming the entry and the command to run; once that has
// run, both go through. As the user who owns the folder.
TEST_F(NativeInstallerTest, AUsersModesAreTakenBackAndTheirAccessEntriesNamedBeforeAnythingChanges) {
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path base = testing::user_link_folder(dir.path());
    const fs::path package_folder = downloaded(built("small").folder, base / "package");
    const fs::path own = base / "user";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), testing::ordinary_uid(), testing::ordinary_gid()), 0);
    const std::string seal = built("small").seal;
    const std::string other = std::to_string(testing::ordinary_uid() + 1);
    const int status = testing::run_as_ordinary_user([&] {
        const DataPaths data(own / "Zarnu");
        const auto every_node = [&](const std::function<void(const fs::path&, bool folder)>& act) {
            act(data.root, true);
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data.root)) {
                if (!entry.is_symlink()) act(entry.path(), entry.is_directory());
            }
        };
        const auto repair = [&] { NativeInstaller::install({package_folder, data.root, true, false}, seal, {}); };
        const auto uninstall = [&] { return NativeInstaller::uninstall({data.root, false, std::chrono::milliseconds(0)}, {}); };
        const auto refused = [&](const std::function<void()>& run, const char* what) {
            const std::map<std::string, std::string> before = tree_state(data.root);
            try {
                run();
                testing::child_check(false, std::string(what) + " went through an access entry");
            } catch (const Error& error) {
                const std::string message = error.what();
                testing::child_check(error.code == "permissions" &&
                                         message.starts_with("Existing macOS storage grants another identity access; "
                                                             "preserve it: " + data.root.string() + " has") &&
                                         message.find("run setfacl -b '" + data.root.string() +
                                                      "' and setfacl -R -b '" + data.setup_lock.string()) !=
                                             std::string::npos,
                                     message);
            }
            testing::child_check(tree_state(data.root) == before, std::string(what) + " changed something");
        };

        NativeInstaller::install({package_folder, data.root, false, false}, seal, {});
        fs::create_directories(data.root / "userdata" / "saves");
        testing::write_text(data.root / "userdata" / "saves" / "slot.sav", "level 7");
        every_node([](const fs::path& path, bool folder) {
            const fs::perms owner_exec = fs::status(path).permissions() & fs::perms::owner_exec;
            fs::permissions(path,
                            fs::perms::group_read | fs::perms::others_read |
                                (folder || owner_exec != fs::perms::none
                                     ? fs::perms::group_exec | fs::perms::others_exec
                                     : fs::perms::none),
                            fs::perm_options::add);
        });
        repair();
        start_check(data.root);
        every_node([&](const fs::path& path, bool) {
            const bool players = within(path, data.root / "userdata");
            const bool shared = (testing::node_mode(path) & 077) != 0;
            if (path != data.root) testing::child_check(shared == players, path.string() + ": mode");
        });

        every_node([&](const fs::path& path, bool folder) {
            testing::set_access_list(path, folder ? "u::rwx,u:" + other + ":r-x,g::---,m::r-x,o::---"
                                                  : "u::rw-,u:" + other + ":r--,g::---,m::r--,o::---");
        });
        refused(repair, "a repair");
        refused(uninstall, "an uninstall");
        every_node([&](const fs::path& path, bool folder) {
            testing::set_access_list(path, folder ? "u::rwx,g::---,o::---" : "u::rw-,g::---,o::---");
        });
        repair();
        start_check(data.root);
        const NativeUninstallResult removed = uninstall();
        testing::child_check(!removed.data_removed && removed.kept.size() == 1, "the uninstall's result");
        testing::child_check(testing::read_text(data.root / "userdata" / "saves" / "slot.sav") == "level 7",
                             "the player's data");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(NativeInstallerTest, AFreshInstallIntoAnEarlierFolderKeepsItsWorkingStoreAndPlayerData) {
    install();
    fs::remove(paths.installation);
    // Files of the platform's other executables, which the installer never reads.
    testing::write_text(paths.launcher / "cleanup.json", "{\"kept\":true}");
    testing::write_text(paths.root / "settings.json", "{\"volume\":3}");
    fs::create_directories(paths.root / "userdata" / "saves");
    testing::write_text(paths.root / "userdata" / "saves" / "slot1", "progress");
    const std::map<std::string, std::string> launcher = tree_contents(paths.launcher);
    const std::map<std::string, std::string> userdata = tree_contents(paths.root / "userdata");

    EXPECT_EQ(install().replaced, std::vector<std::string>{"bootstrap"});
    EXPECT_EQ(tree_contents(paths.launcher), launcher);
    EXPECT_EQ(tree_contents(paths.root / "userdata"), userdata);
    EXPECT_EQ(testing::read_text(paths.root / "settings.json"), "{\"volume\":3}");
    expect_verified_installation();
}

// Folders of the user's own laid out with this system's names below the top,
// as a user's projects and downloads may be: a fresh install refuses each
// and changes nothing, and since nothing was installed an uninstall refuses
// too. The same layouts made by a user whose files are private (a private
// umask) are refused by their names alone. An earlier installation into
// which a desktop file manager wrote its own files is taken over, and an
// uninstall afterwards keeps the player's data.
TEST_F(NativeInstallerTest, OnlyAFolderThatIsThisSystemsAtEveryLevelIsTakenOver) {
    struct UserFile {
        const char* path;
        const char* text;
    };
    // Made as ordinary programs make them (folders 0755, files 0644), or
    // private (0700, 0600).
    const auto make_files = [](const DataPaths& paths, const std::vector<UserFile>& files, bool private_modes) {
        for (const UserFile& file : files) {
            const fs::path path = paths.root / file.path;
            fs::create_directories(path.parent_path());
            testing::write_text(path, file.text);
            fs::permissions(path, fs::perms(private_modes ? 0600 : 0644));
            for (fs::path folder = path.parent_path(); folder != paths.root.parent_path();
                 folder = folder.parent_path()) {
                fs::permissions(folder, fs::perms(private_modes ? 0700 : 0755));
            }
        }
    };
    const std::string unlisted_version = "launcher/versions/" + std::string(64, 'c') + "/essay.doc";
    const std::string folder_temporary = ".zarnu-" + std::string(32, 'b') + ".tmp/photos/cat.jpg";
    struct Layout {
        const char* name;
        std::vector<UserFile> files;
    };
    const Layout layouts[] = {
        {"photos in downloads", {{"launcher/downloads/holiday.jpg", "jpeg"}, {"notes.txt", "notes"}}},
        {"an essay in a version folder", {{"launcher/versions/1.0/essay.doc", "essay"}, {"report.doc", "q3"}}},
        {"an essay in a version folder without a descriptor", {{unlisted_version.c_str(), "essay"}}},
        {"a font in the theme", {{"native/theme/MyFont.ttf", "font"}, {"notes.txt", "notes"}}},
        {"a draft in staging", {{"native/staging/draft.txt", "draft"}, {"notes.txt", "notes"}}},
        {"ideas in staging", {{"native/staging/theme-ideas.txt", "ideas"}}},
        {"a web site's bootstrap folder",
         {{"native/bootstrap/css/site.css", "body{}"}, {"index.html", "<html>"}, {"app.js", "main()"}}},
        {"a list among descriptors", {{"launcher/manifests/list.txt", "list"}, {"settings.json", "{}"}}},
        {"a draft in the store's staging", {{"launcher/staging/draft.txt", "draft"}, {"notes.txt", "notes"}}},
        {"a log in health", {{"launcher/health/log.txt", "log"}, {"userdata/save", "7"}}},
        {"notes in leases", {{"launcher/leases/note.txt", "note"}, {"report.doc", "q3"}}},
        {"plans in intents", {{"launcher/intents/plan.txt", "plan"}, {"launcher/download-intents/todo.txt", "todo"}}},
        {"a CV among rejected versions", {{"launcher/rejected/cv.pdf", "cv"}}},
        {"a will in the trust folder", {{"trust/will.pdf", "will"}}},
        {"a readme in the update folder", {{"native/bootstrap-update/readme.txt", "read"}, {"app.js", "x"}}},
        {"a song in the update downloads", {{"native/bootstrap-downloads/song.mp3", "la"}, {"notes.txt", "n"}}},
        {"photos in a folder named like a folder being made", {{folder_temporary.c_str(), "cat"}}},
        {"a thesis beside player data", {{"Documents/thesis.tex", "tex"}, {"settings.json", "{}"}}},
    };
    const NativeSetupCallbacks none;
    // Refused, naming one of the user's entries, and left as it was; nor
    // does an uninstall take the folder for an installation.
    const auto refused = [&](const std::vector<UserFile>& files) {
        const std::map<std::string, std::string> before = tree_contents(paths.root);
        const std::string opening = "Choose an empty folder or an earlier Zarnu data folder: ";
        try {
            install();
            ADD_FAILURE() << "taken over";
        } catch (const Error& error) {
            const std::string message = error.what();
            EXPECT_EQ(error.code, "unsafe_path");
            ASSERT_TRUE(message.starts_with(opening)) << message;
            const std::string named = message.substr(opening.size(), message.find(" is not this system's") - opening.size());
            EXPECT_TRUE(std::ranges::any_of(files, [&](const UserFile& file) {
                return within(paths.root / file.path, named);
            })) << message;
        }
        EXPECT_EQ(tree_contents(paths.root), before);
        EXPECT_ZARNU_CODE(NativeInstaller::uninstall({paths.root, false, std::chrono::milliseconds(0)}, none),
                          "not_installed");
        EXPECT_EQ(tree_contents(paths.root), before);
    };
    for (const Layout& layout : layouts) {
        for (const bool private_modes : {false, true}) {
            SCOPED_TRACE(std::string(layout.name) + (private_modes ? ", private" : ""));
            fs::remove_all(paths.root);
            make_files(paths, layout.files, private_modes);
            refused(layout.files);
        }
    }

    // An earlier installation that vouches for the folder vouches for
    // nothing else in it: a user's file at the top, or a private one inside
    // a version folder whose descriptor is stored, is not this system's.
    fs::remove_all(paths.root);
    install();
    fs::remove(paths.installation);
    const LauncherStoreRecord state = LauncherStore::existing(paths.root)->status();
    const json reference = json_or_null(state.installed() ? state.active : state.candidate);
    const std::string version = "launcher/versions/" + reference.at("manifest_sha256").get<std::string>();
    const std::string essay = version + "/essay.doc";
    const std::string program_notes = version + "/bin/notes.txt";
    for (const UserFile& file : {UserFile{"notes.txt", "notes"}, UserFile{"Music/song.mp3", "la"},
                                 UserFile{essay.c_str(), "essay"}, UserFile{program_notes.c_str(), "notes"}}) {
        SCOPED_TRACE(file.path);
        make_files(paths, {file}, true);
        refused({file});
        const fs::path top = paths.root / *fs::path(file.path).begin();
        fs::remove_all(top == paths.launcher ? paths.root / file.path : top);
    }

    // What file managers write in every folder a user opens.
    const std::vector<std::string> opened{"native", "launcher", "native/bootstrap", "launcher/versions",
                                          "native/bootstrap/bin"};
    for (const auto& [file_manager_file, label] :
         {std::pair{".DS_Store", ".DS_Store"}, std::pair{"Icon\r", "Icon CR"}}) {
        SCOPED_TRACE(label);
        fs::remove_all(paths.root);
        install();
        fs::remove(paths.installation);
        for (const std::string& folder : opened) testing::write_text(paths.root / folder / file_manager_file, "view");
        testing::write_text(paths.root / "settings.json", "{\"volume\":3}");
        EXPECT_EQ(install().replaced, std::vector<std::string>{"bootstrap"});
        expect_verified_installation();
        const NativeSetupCallbacks none;
        const NativeUninstallResult removed =
            NativeInstaller::uninstall({paths.root, false, std::chrono::milliseconds(0)}, none);
        EXPECT_EQ(names(removed.kept), std::vector<std::string>{(paths.root / "settings.json").string()});
        EXPECT_EQ(testing::read_text(paths.root / "settings.json"), "{\"volume\":3}");
    }
}

TEST_F(NativeInstallerTest, AStoreWithoutAWorkingVersionIsReplaced) {
    install();
    fs::remove(paths.installation);
    const LauncherStoreRecord state = LauncherStore::existing(paths.root)->status();
    const fs::path payload = LauncherStore::existing(paths.root)->payload(json_or_null(state.candidate));
    testing::write_text(payload / "share" / "notes.txt", "changed\n");

    EXPECT_EQ(install().replaced, (std::vector<std::string>{"bootstrap", "launcher"}));
    expect_verified_installation();
}

// Real processes run from the folder: one that took the lifetime lock as an
// installed bootstrap does at its start, one holding a launcher version's
// lease as a running launcher does, and a game started from the folder,
// which holds no lock at all (a copy of sleep installed as its program).
TEST_F(NativeInstallerTest, ARunningBootstrapLauncherOrGameFailsTheRepairAtOnce) {
    install();
    const LauncherStoreRecord state = LauncherStore::existing(paths.root)->status();
    const std::string version = json_or_null(state.candidate).at("manifest_sha256");
    const fs::path image = paths.bootstrap / "bin" / "zarnu-bootstrap";
    const auto holding = [](const std::function<void()>& take) -> std::function<void()> {
        auto holder = std::make_shared<testing::LockHolder>(take);
        EXPECT_EQ(holder->outcome(), "");
        return [holder] { holder->release(); };
    };
    struct Case {
        const char* name;
        std::function<std::function<void()>()> start;  // gives back what ends it
    };
    const Case cases[] = {
        {"bootstrap",
         [&] {
             return holding([image] {
                 static std::unique_ptr<NativeFileLock> lifetime;
                 lifetime = bootstrap_lifetime(image);
                 if (!lifetime) throw Error("not_installed", "the image does not count as installed");
             });
         }},
        {"launcher",
         [&] {
             return holding(testing::take_file_lock(paths.launcher / "leases" / "versions" / (version + ".lock"),
                                                    LockMode::shared));
         }},
        {"game",
         [&]() -> std::function<void()> {
             const pid_t game = testing::start_exec_sleeper(testing::install_game(paths.root, "moon", "/bin/sleep"));
             return [game] { testing::stop_process(game); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::function<void()> stop = c.start();
        const std::map<std::string, std::string> before = timeless(tree_contents(paths.root));
        const std::string running = "Zarnu or a game from this folder is still running; close it and try again: ";
        std::string refusal;
        try {
            repair();
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "zarnu_running");
            refusal = error.what();
        }
        EXPECT_TRUE(refusal.starts_with(running)) << refusal;
        const std::optional<NativeSetupRecord> last = read_setup_status(paths);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->action, "repair");
        EXPECT_EQ(last->outcome, "failed");
        EXPECT_EQ(last->message, refusal);
        EXPECT_EQ(timeless(tree_contents(paths.root)), before);
        stop();
        EXPECT_TRUE(repair().replaced.empty());
    }
}

TEST_F(NativeInstallerTest, AFreshInstallBesideARunningLauncherTakesBackOnlyWhatItMade) {
    install();
    fs::remove(paths.installation);
    fs::remove_all(paths.native);
    fs::remove(paths.setup_lock);
    testing::write_text(paths.root / "settings.json", "{}");
    const LauncherStoreRecord state = LauncherStore::existing(paths.root)->status();
    const std::string version = json_or_null(state.candidate).at("manifest_sha256");
    testing::LockHolder launcher(
        testing::take_file_lock(paths.launcher / "leases" / "versions" / (version + ".lock"), LockMode::shared));
    ASSERT_EQ(launcher.outcome(), "");
    const std::map<std::string, std::string> before = tree_contents(paths.root);

    EXPECT_ZARNU_CODE(install(), "zarnu_running");
    // native/ and the setup lock were this run's; the lifetime lock file was there.
    EXPECT_EQ(tree_contents(paths.root), before);
}

// Another worker holds the setup lock: nothing of the folder is this run's to
// touch, not even to clean up after itself.
TEST_F(NativeInstallerTest, TheSetupLockHeldElsewhereFailsBusyAndLeavesTheFolderAlone) {
    const auto unfinished = [this] {
        install();
        testing::write_text(paths.setup_incomplete, "{}");
    };
    const auto only_lock = [this] { fs::create_directories(paths.root); };
    const auto installed = [this] { install(); };
    struct Case {
        const char* name;
        std::function<void()> make;
        bool repair;
    };
    const Case cases[] = {
        {"install into a folder holding only the lock", only_lock, false},
        {"install over an unfinished folder", unfinished, false},
        {"repair of an unfinished folder", unfinished, true},
        {"repair of an installed folder", installed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(paths.root);
        c.make();
        testing::LockHolder holder([lock = paths.setup_lock] {
            static std::optional<NativeFileLock> held;
            held.emplace(lock, true, NativeLockSharing::ownership, LockMode::exclusive);
        });
        ASSERT_EQ(holder.outcome(), "");
        const std::map<std::string, std::string> before = tree_contents(paths.root);
        EXPECT_ZARNU_ERROR(c.repair ? repair() : install(), "busy", "Another worker owns this native installation");
        EXPECT_EQ(tree_contents(paths.root), before);
        holder.release();
    }
}

// Every call of `cancelled` is a point where the run stops, and a stopped run
// leaves the folder as it found it, or for a repair as a later repair needs it.
TEST_F(NativeInstallerSweep, CancellationIsHonouredAtEveryPointItIsAsked) {
    kind_ = "small";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool repair;
    };
    const Case cases[] = {
        {"install into a missing folder", [] {}, false},
        {"install into player data",
         [this] {
             fs::create_directories(paths.root / "userdata");
             testing::write_text(paths.root / "settings.json", "{}");
         },
         false},
        {"repair of an unfinished folder",
         [this] {
             install();
             testing::write_text(paths.setup_incomplete, "{}");
             fs::remove_all(paths.trust);
             testing::write_text(paths.bootstrap / "bin" / "zarnu-bootstrap", "changed");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(paths.root);
        c.make();
        const NativeInstallRequest request{built(kind_).folder, paths.root, c.repair, false};

        // A run that is never cancelled counts how often it asks.
        InstallerCallbacks counting;
        run(request, kind_, counting.callbacks());
        fs::remove_all(paths.root);
        c.make();
        const bool had_root = fs::exists(paths.root);
        const std::map<std::string, std::string> before = tree_contents(paths.root);
        ASSERT_GT(counting.asked, 3u);

        for (std::size_t at = 0; at < counting.asked; ++at) {
            SCOPED_TRACE("cancelled at question " + std::to_string(at));
            InstallerCallbacks cancelling;
            cancelling.cancel_at = at;
            try {
                run(request, kind_, cancelling.callbacks());
                ADD_FAILURE() << "the run went on after it was cancelled";
            } catch (const Error& error) {
                EXPECT_EQ(error.code, "cancelled") << error.what();
            }
            EXPECT_EQ(cancelling.asked, at + 1);
            if (c.repair && cancelling.phases.back() == "verifying") {
                // Stopped before the folder was looked at: nothing to record.
                EXPECT_EQ(tree_contents(paths.root), before);
            } else if (c.repair) {
                const std::optional<NativeSetupRecord> last = read_setup_status(paths);
                ASSERT_TRUE(last);
                EXPECT_EQ(last->action, "repair");
                EXPECT_EQ(last->outcome, "failed");
                EXPECT_NE(last->message, "");
                EXPECT_TRUE(fs::exists(paths.setup_incomplete));
            } else {
                EXPECT_EQ(tree_contents(paths.root), before);
                EXPECT_EQ(fs::exists(paths.root), had_root);
            }
        }
        // What each stopped run left, a run that nobody stops finishes.
        const NativeInstallResult result = run(request, kind_);
        EXPECT_EQ(result.repaired, c.repair);
        expect_verified_installation();
    }
}

TEST_F(NativeInstallerTest, AFailedFreshInstallKeepsTheLockFilesAndInstallerFolderItFound) {
    fs::create_directories(paths.native);
    write_lock_file(paths.setup_lock);
    write_lock_file(paths.native_bootstrap_lock);
    testing::write_text(paths.root / "settings.json", "{}");
    const std::map<std::string, std::string> before = tree_contents(paths.root);
    // Stopped while the bootstrap is extracted, with both locks held.
    InstallerCallbacks cancelling;
    cancelling.cancel_in = "installing";
    EXPECT_ZARNU_CODE(run({built("plain").folder, paths.root, false, false}, "plain", cancelling.callbacks()),
                      "cancelled");
    EXPECT_EQ(cancelling.phases, (std::vector<std::string>{"verifying", "installing"}));
    EXPECT_EQ(tree_contents(paths.root), before);
}

TEST_F(NativeInstallerTest, TheLauncherShortcutFollowsBrandAndFeaturedGame) {
    struct Case {
        const char* kind;
        const char* name;  // empty: no shortcut
    };
    for (const Case& c : {Case{"plain", "Zarnu"}, Case{"branded", "Acme Arcade"}, Case{"branded-featured", ""}}) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(paths.root);
        fs::remove_all(home.desktop());
        const NativeInstallResult result = install(c.kind, true);
        EXPECT_EQ(result.shortcut_problem, "");
        if (*c.name == '\0') {
            EXPECT_TRUE(result.shortcuts.empty());
            EXPECT_TRUE(NativeInstaller::status(paths.root).shortcuts.empty());
            continue;
        }
        ASSERT_EQ(result.shortcuts.size(), 1u);
        EXPECT_EQ(result.shortcuts.front(), native_menu_entry(paths.root, "", c.name));
        const DesktopShortcut document = parse_macos_launch_document(testing::read_text(result.shortcuts.front()));
        EXPECT_EQ(document.name, c.name);
        EXPECT_EQ(document.data_root, paths.root);
        EXPECT_EQ(document.bootstrap, shortcut_bootstrap(paths));
        EXPECT_EQ(names(NativeInstaller::status(paths.root).shortcuts), names(result.shortcuts));
    }
}

TEST_F(NativeInstallerTest, AShortcutFailureStillSucceedsAndIsRecorded) {
    fs::remove_all(home.desktop());
    testing::write_text(home.desktop(), "a file where the Desktop folder belongs");
    const NativeInstallResult result = install("plain", true);
    EXPECT_NE(result.shortcut_problem, "");
    EXPECT_TRUE(result.shortcuts.empty());
    const std::optional<NativeSetupRecord> last = read_setup_status(paths);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->outcome, "succeeded");
    EXPECT_EQ(last->message, result.shortcut_problem);
    expect_verified_installation();
}

// The outcome is recorded once the locks are given up, when another worker
// may already own the folder (an uninstall removing it): it is then left
// unrecorded. Holding the shortcut ledger stops the install right there.
TEST_F(NativeInstallerTest, TheOutcomeIsNotRecordedWhileAnotherWorkerOwnsTheFolder) {
    std::optional<FileLock> ledger;
    ledger.emplace(paths.native / "shortcuts.lock", false, LockMode::exclusive);
    std::atomic<bool> finished = false;
    std::optional<NativeInstallResult> result;
    std::string failure;
    std::thread installing([&] {
        try {
            result = install("plain", true);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        finished = true;
    });
    std::unique_ptr<NativeFileLock> other_worker;
    while (!other_worker && !finished) {
        const bool committed = fs::exists(paths.installation) && !fs::exists(paths.setup_incomplete);
        try {
            if (committed) {
                other_worker = std::make_unique<NativeFileLock>(paths.setup_lock, false, NativeLockSharing::ownership,
                                                                LockMode::exclusive);
            }
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "busy") << error.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(other_worker) << "the install finished before its shortcut step";
    ledger.reset();
    installing.join();
    ASSERT_TRUE(result) << failure;
    EXPECT_EQ(result->shortcut_problem, "");
    EXPECT_EQ(result->shortcuts.size(), 1u);
    EXPECT_FALSE(fs::exists(paths.setup_status));

    other_worker.reset();
    repair();
    const std::optional<NativeSetupRecord> last = read_setup_status(paths);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->action, "repair");
    EXPECT_EQ(last->outcome, "succeeded");
}

// Ends a run at every call that changes the disk, as a power cut or a killed
// installer would, then checks what is left and finishes with a second run.
class InstallCrashes : public NativeInstallerTest {
protected:
    static bool changes_disk(const host::RecordedCall& call) {
        switch (call.call) {
            case host::FileCall::read:
            case host::FileCall::pread:
                return false;
            default:
                return true;
        }
    }

    // A folder that passes for installed verifies in every part; any other
    // one starts no image: it holds the marker or no installed bootstrap.
    void expect_safe_state() {
        const NativeInstallStatus status = NativeInstaller::status(paths.root);
        if (status.installed) {
            expect_verified_installation();
            return;
        }
        const bool marker = fs::exists(fs::symlink_status(paths.setup_incomplete));
        EXPECT_TRUE(marker || !fs::exists(paths.bootstrap / "bin" / "zarnu-bootstrap"));
        if (marker) {
            EXPECT_ZARNU_CODE(require_complete_native_install(paths.root), "native_install_incomplete");
        }
    }

    // A repair restores shortcuts under the ledger's lock, which makes its
    // lock file; an install without a shortcut never takes it.
    static std::map<std::string, std::string> without_ledger_lock(std::map<std::string, std::string> contents) {
        contents.erase("native/shortcuts.lock");
        return contents;
    }

    // The second run: a repair where an installation or its marker is, else
    // the install again.
    void finish() {
        const bool repairable = NativeInstaller::status(paths.root).installed ||
                                fs::exists(fs::symlink_status(paths.setup_incomplete));
        if (repairable) {
            repair();
        } else {
            install();
        }
    }

    void crash_everywhere(const std::function<void()>& prepare, const std::function<void()>& operation) {
        prepare();
        operation();
        const std::map<std::string, std::string> uninterrupted =
            without_ledger_lock(timeless(tree_contents(paths.root)));
        std::size_t crashes = 0;
        testing::crash_at_every_call(
            {paths.root, home.home(), home.data_home()}, prepare, operation,
            [&](const host::RecordedCall& call) {
                SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " on " +
                             (call.files.empty() ? "" : call.files.front()));
                ++crashes;
                expect_safe_state();
                try {
                    finish();
                } catch (const std::exception& error) {
                    std::string left;
                    for (const auto& [name, bytes] : tree_contents(paths.root)) left += " " + name;
                    ADD_FAILURE() << "the second run failed: " << error.what() << "; the folder held" << left;
                    return;
                }
                expect_verified_installation();
                EXPECT_EQ(differences(without_ledger_lock(timeless(tree_contents(paths.root))), uninterrupted), "");
            },
            changes_disk);
        EXPECT_GT(crashes, 0u);
    }

    // Runs the loop on a small memory volume where this machine allows one,
    // since every step flushes and a disk makes hundreds of runs slow.
    void crash_everywhere_quickly(const std::function<void()>& prepare, const std::function<void()>& operation) {
        const fs::path volume = dir / "volume";
        fs::create_directories(volume);
        paths = DataPaths(volume / "Zarnu");
        kind_ = "small";
        const int status = testing::run_with_tmpfs(volume, 64 << 20, [&] {
            crash_everywhere(prepare, operation);
            // The checks ran in this child; its status carries their verdict.
            testing::child_check(!HasFailure(), "the crash loop found faults (see above)");
        });
        if (status == -1) {
            crash_everywhere(prepare, operation);
        } else {
            EXPECT_EQ(status, 0);
        }
    }
};

// A kill while the launcher's shortcut is being recorded leaves the ledger's
// temporary beside it; the next run clears it with its other interrupted writes.
TEST_F(InstallCrashes, AKillWhileTheShortcutIsRecordedLeavesNoTemporaryPastTheNextRun) {
    kind_ = "small";
    const auto ledger_temporaries = [this] {
        std::vector<std::string> found;
        for (const std::string& name : testing::folder_names(paths.native)) {
            if (name.starts_with("shortcuts.json.") && name.ends_with(".tmp")) found.push_back(name);
        }
        return found;
    };
    std::size_t left = 0;
    testing::crash_at_every_call(
        {paths.root, home.desktop(), home.data_home()},
        // Each run finds the desktop as the first did: no shortcut, no opener registered.
        [this] {
            fs::remove_all(paths.root);
            fs::remove_all(home.desktop());
            fs::remove_all(home.data_home());
        },
        [this] { install("small", true); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " on " + call.files.front());
            if (!ledger_temporaries().empty()) ++left;
            repair();
            EXPECT_EQ(ledger_temporaries(), std::vector<std::string>{});
            expect_verified_installation();
        },
        [](const host::RecordedCall& call) {
            return !call.files.empty() && call.files.front().find("/native/shortcuts.json.") != std::string::npos;
        });
    EXPECT_GT(left, 0u) << "no kill left the ledger's temporary behind";
}

TEST_F(InstallCrashes, AFreshInstallEndedAtAnyStepIsSafeAndFinishesOnTheSecondRun) {
    crash_everywhere_quickly([this] { fs::remove_all(paths.root); }, [this] { install(); });
}

TEST_F(InstallCrashes, ARepairEndedAtAnyStepIsSafeAndFinishesOnTheSecondRun) {
    const testing::TempDir saved;
    const fs::path copy = saved / "Zarnu";
    // Every part fails its check: the marker refuses the store, one bootstrap
    // file changed and the trust cache is gone.
    const auto damaged = [&] {
        fs::remove_all(paths.root);
        if (fs::exists(copy)) {
            fs::copy(copy, paths.root, fs::copy_options::recursive);
            return;
        }
        install();
        testing::write_text(paths.setup_incomplete, "{}");
        testing::write_text(paths.bootstrap / "bin" / "zarnu-bootstrap", "changed");
        fs::remove_all(paths.trust);
        fs::copy(paths.root, copy, fs::copy_options::recursive);
    };
    crash_everywhere_quickly(damaged, [this] { repair(); });
}

}  // namespace
}  // namespace zarnu
