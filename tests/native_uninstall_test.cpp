#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <optional>

#include "app/store/launcher_store.hpp"
#include "app/data_folder/native_install.hpp"
#include "app/data_folder/native_install_internal.hpp"
#include "desktop.hpp"
#include "domain/json.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "installed_game.hpp"
#include "lock_holders.hpp"
#include "package_builder.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/native_lock.hpp"
#include "processes.hpp"
#include "setup_callbacks.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::LockHolder;
using testing::TempDir;

const char* const still_running = "Zarnu or a game from this folder is still running; close it and try again";

// Every node below `root` (links not followed): a folder, a link with its
// target, or a file with its mode and bytes, so that two snapshots are equal
// only when the tree is byte-identical.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> nodes;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) return nodes;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            nodes[name] = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            nodes[name] = "folder";
        } else {
            nodes[name] = "file " + std::to_string(static_cast<int>(status.permissions())) + " " +
                          testing::read_text(it->path());
        }
    }
    return nodes;
}

// The snapshot without the two lock files, which an operation that changes
// nothing may still create.
std::map<std::string, std::string> without_locks(std::map<std::string, std::string> nodes) {
    nodes.erase(setup_lock_name);
    nodes.erase(native_bootstrap_lock_name);
    return nodes;
}

std::vector<std::string> sorted_names(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const fs::path& path : paths) names.push_back(path.string());
    std::ranges::sort(names);
    return names;
}

using Report = testing::SetupReport;
using testing::RecordingCallbacks;

// A data folder installed from a small package, with a Desktop of its own and
// a private temporary folder, so that nothing of the test's reaches the user's.
class Uninstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        packages_ = new TempDir;
        built_ = new testing::BuiltPackage(testing::build_native_package(*packages_ / "plain"));
    }
    static void TearDownTestSuite() {
        delete built_;
        delete packages_;
    }

    // Installs into `paths.root`, which must not exist.
    static void install(const DataPaths& paths) {
        const NativeSetupCallbacks none;
        NativeInstaller::install({built_->folder, paths.root, false, false}, built_->seal, none);
    }

    void SetUp() override {
        fs::create_directories(temporary);
        fs::permissions(temporary, fs::perms::owner_all, fs::perm_options::replace);
        install(paths);
    }

    void add_player_data() const {
        fs::create_directories(paths.root / "userdata" / "saves");
        testing::write_text(paths.root / "userdata" / "saves" / "slot1.sav", "level 7");
        testing::write_text(paths.root / "settings.json", R"({"volume":3})");
    }

    // The running launcher's version lease: the store's installed version.
    fs::path version_lease() const {
        const LauncherStoreRecord status = LauncherStore::existing(paths.root)->status();
        const json reference = json_or_null(status.installed() ? status.active : status.candidate);
        return paths.launcher / "leases" / "versions" /
               (reference.at("manifest_sha256").get<std::string>() + ".lock");
    }

    NativeUninstallResult uninstall(bool remove_data = false, std::chrono::milliseconds wait = 0ms) const {
        const NativeSetupCallbacks none;
        return NativeInstaller::uninstall({paths.root, remove_data, wait}, none);
    }

    // What a refused uninstall must leave: the installation as it was.
    void expect_still_installed(const std::map<std::string, std::string>& before) const {
        EXPECT_EQ(without_locks(snapshot(paths.root)), without_locks(before));
        const NativeInstallStatus status = NativeInstaller::status(paths.root);
        EXPECT_TRUE(status.installed);
        EXPECT_FALSE(status.incomplete);
    }

    static inline TempDir* packages_ = nullptr;
    static inline testing::BuiltPackage* built_ = nullptr;

    TempDir temp;
    testing::DesktopHome home{temp.path()};
    fs::path temporary = temp / "tmp";
    testing::ScopedVariable temporary_variable{"TMPDIR", temporary.string()};
    DataPaths paths{temp / "Zarnu"};
};

TEST_F(Uninstall, AFolderWithoutRecordOrMarkerIsRefusedUntouched) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}},
        {"empty", [](const fs::path& root) { fs::create_directories(root); }},
        {"player data only",
         [](const fs::path& root) {
             fs::create_directories(root / "userdata");
             testing::write_text(root / "settings.json", "{}");
         }},
        {"an installer folder without its record",
         [](const fs::path& root) {
             fs::create_directories(root / "native" / "bootstrap");
             testing::write_text(root / "repository.json", "{}");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = temp / "other" / c.name;
        c.make(root);
        const auto before = snapshot(root);
        const NativeSetupCallbacks none;
        EXPECT_ZARNU_ERROR(NativeInstaller::uninstall({root, false, 0ms}, none), "not_installed",
                           "Zarnu is not installed in " + root.string());
        EXPECT_EQ(snapshot(root), before);
    }
}

TEST_F(Uninstall, TheRequestedFolderIsCheckedFirst) {
    fs::create_symlink(paths.root, temp / "link");
    const NativeSetupCallbacks none;
    EXPECT_ZARNU_NAMING(NativeInstaller::uninstall({temp / "link", false, 0ms}, none), "unsafe_path",
                        "The data folder cannot be a symbolic link", temp / "link");
    EXPECT_ZARNU_CODE(NativeInstaller::uninstall({"", false, 0ms}, none), "unsafe_path");
    EXPECT_TRUE(NativeInstaller::status(paths.root).installed);
}

TEST_F(Uninstall, KeepsThePlayersDataUnlessAskedAndRemovesEverythingElse) {
    struct Case {
        const char* name;
        bool player_data;
        bool remove_data;
    };
    const Case cases[] = {
        {"player data kept", true, false},
        {"player data removed", true, true},
        {"no player data", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(paths.root)) install(paths);
        if (c.player_data) add_player_data();
        // Names compare exactly; what the user put there goes with the rest.
        fs::create_directories(paths.root / "UserData");
        testing::write_text(paths.root / "UserData" / "notes", "mine");
        testing::write_text(paths.root / "notes.txt", "written by the user");
        fs::create_directories(paths.root / "games" / "moon" / "versions" / "1");
        testing::write_text(paths.root / "games" / "moon" / "versions" / "1" / "moon", "game");
        const auto before = snapshot(paths.root);

        const NativeUninstallResult result = uninstall(c.remove_data);
        const bool kept = c.player_data && !c.remove_data;
        EXPECT_EQ(result.data_root, paths.root);
        EXPECT_EQ(result.data_removed, !kept);
        EXPECT_TRUE(result.deferred.empty());
        EXPECT_TRUE(result.changed_shortcuts.empty());
        if (kept) {
            EXPECT_EQ(sorted_names(result.kept),
                      sorted_names({paths.root / "settings.json", paths.root / "userdata"}));
            std::map<std::string, std::string> player;
            for (const auto& [name, node] : before) {
                if (name == "settings.json" || name.starts_with("userdata")) player[name] = node;
            }
            EXPECT_EQ(snapshot(paths.root), player);
        } else {
            EXPECT_TRUE(result.kept.empty());
            EXPECT_FALSE(fs::exists(fs::symlink_status(paths.root)));
        }
        const NativeInstallStatus status = NativeInstaller::status(paths.root);
        EXPECT_FALSE(status.installed);
        EXPECT_FALSE(status.incomplete);
        EXPECT_ZARNU_CODE(uninstall(), "not_installed");
        if (kept) fs::remove_all(paths.root);
    }
}

TEST_F(Uninstall, AFolderLeftUnfinishedIsUninstalled) {
    // What an interrupted install or uninstall leaves: the marker, no record.
    testing::write_text(paths.setup_incomplete, R"({"kind":"zarnu-setup-incomplete","schema_version":1})");
    fs::remove(paths.installation);
    const NativeUninstallResult result = uninstall();
    EXPECT_TRUE(result.data_removed);

    fs::create_directories(paths.root);
    testing::write_text(paths.setup_incomplete, "");
    EXPECT_TRUE(uninstall().data_removed);
}

TEST_F(Uninstall, ALinkInsideIsRemovedAsALinkAndItsTargetStays) {
    const fs::path outside = temp / "outside";
    fs::create_directories(outside / "folder" / "deeper");
    testing::write_text(outside / "folder" / "deeper" / "keep.txt", "keep me");
    testing::write_text(outside / "file.txt", "me too");
    const auto outside_before = snapshot(outside);
    fs::create_directory_symlink(outside / "folder", paths.root / "linked-folder");
    fs::create_symlink(outside / "file.txt", paths.root / "launcher" / "linked-file");
    fs::create_symlink(outside / "missing", paths.root / "dangling");

    EXPECT_TRUE(uninstall(true).data_removed);
    EXPECT_EQ(snapshot(outside), outside_before);
}

TEST_F(Uninstall, RemovesUnchangedShortcutsAndLeavesEditedAndForeignOnes) {
    const fs::path desktop = home.desktop();
    const fs::path launcher = NativeInstaller::create_shortcut(paths.root, "", {}, "");
    const fs::path edited = NativeInstaller::create_shortcut(paths.root, "moon-game", {}, "");
    const fs::path deleted = NativeInstaller::create_shortcut(paths.root, "", temp / "deleted.zarnu-launch", "");
    testing::write_text(edited, testing::read_text(edited) + " ");
    fs::remove(deleted);
    // A document the user made that no ledger records.
    testing::write_text(desktop / "mine.zarnu-launch", testing::read_text(edited));
    const std::string edited_bytes = testing::read_text(edited);

    const NativeUninstallResult result = uninstall();
    EXPECT_EQ(result.changed_shortcuts, std::vector<fs::path>{edited});
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_FALSE(fs::exists(deleted));
    EXPECT_EQ(testing::read_text(edited), edited_bytes);
    EXPECT_EQ(testing::read_text(desktop / "mine.zarnu-launch"), edited_bytes);
    EXPECT_TRUE(result.data_removed);
}

// The desktop opens launch documents with the helper of the installation
// that made a shortcut last: its opener, desktop entry and MIME package go
// with that installation, and stay while they serve another one.
TEST_F(Uninstall, TakesBackTheDocumentOpenerOfItsOwnHelperOnly) {
    const fs::path share = home.data_home();
    const std::vector<fs::path> registration = {share / "zarnu" / "zarnu-launch-opener",
                                                share / "applications" / "zarnu-launch-document.desktop",
                                                share / "mime" / "packages" / "zarnu-launch.xml"};
    const auto registered = [&] {
        return std::ranges::all_of(registration, [](const fs::path& file) { return fs::exists(file); });
    };
    NativeInstaller::create_shortcut(paths.root, "", {}, "");
    ASSERT_TRUE(registered());
    uninstall();
    for (const fs::path& file : registration) EXPECT_FALSE(fs::exists(file)) << file;

    const DataPaths other(temp / "Other");
    install(other);
    install(paths);
    NativeInstaller::create_shortcut(paths.root, "", {}, "");
    NativeInstaller::create_shortcut(other.root, "", {}, "");
    const std::string opener = testing::read_text(registration.front());
    uninstall();
    EXPECT_TRUE(registered());
    EXPECT_EQ(testing::read_text(registration.front()), opener);
    EXPECT_NE(opener.find(other.root.string()), std::string::npos);
}

TEST_F(Uninstall, ReportsTwoStepsAndIgnoresACancelOnceTheMarkerIsDue) {
    RecordingCallbacks recording;
    // The user cancels as soon as the removal is announced.
    recording.answer = [&] { return !recording.reports.empty(); };
    const NativeUninstallResult result = NativeInstaller::uninstall({paths.root, false, 0ms}, recording.callbacks);
    EXPECT_TRUE(result.data_removed);
    EXPECT_EQ(recording.reports, (std::vector<Report>{{"removing", 0, 0}, {"removing", 1, 1}}));
    EXPECT_EQ(recording.asked, 1);
    // Nothing was put off until exit, so no trash folder was made.
    EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(Uninstall, TheLockFilesGoBeforeTheMarkerAndOnlyTheEmptyFolderAfterIt) {
    std::vector<host::RecordedCall> calls;
    {
        host::FileCallRecorder recorder;
        EXPECT_TRUE(uninstall().data_removed);
        calls = recorder.calls();
    }
    std::vector<host::RecordedCall> last;
    for (const host::RecordedCall& call : calls) {
        if (call.call == host::FileCall::unlink || call.call == host::FileCall::remove_directory) last.push_back(call);
    }
    ASSERT_GE(last.size(), 4u);
    last.erase(last.begin(), last.end() - 4);
    EXPECT_EQ(last, (std::vector<host::RecordedCall>{
                        {host::FileCall::unlink, {paths.native_bootstrap_lock.string()}, 0},
                        {host::FileCall::unlink, {paths.setup_lock.string()}, 0},
                        {host::FileCall::unlink, {paths.setup_incomplete.string()}, 0},
                        {host::FileCall::remove_directory, {paths.root.string()}, 0},
                    }));
}

TEST_F(Uninstall, ACancelBeforeTheMarkerLeavesTheInstallation) {
    add_player_data();
    const auto before = snapshot(paths.root);
    RecordingCallbacks recording;
    recording.answer = [] { return true; };
    EXPECT_ZARNU_ERROR(NativeInstaller::uninstall({paths.root, true, 0ms}, recording.callbacks), "cancelled",
                       "Setup was cancelled");
    EXPECT_TRUE(recording.reports.empty());
    expect_still_installed(before);
}

TEST_F(Uninstall, AnotherSetupHoldingTheFolderMakesItBusy) {
    LockHolder installer([path = paths.setup_lock] {
        static std::optional<NativeFileLock> held;
        held.emplace(path, true, NativeLockSharing::ownership, LockMode::exclusive);
    });
    ASSERT_EQ(installer.outcome(), "");
    const auto before = snapshot(paths.root);
    EXPECT_ZARNU_ERROR(uninstall(true, 5s), "busy", "Another worker owns this native installation");
    EXPECT_EQ(snapshot(paths.root), before);
}

// What runs from the folder: a bootstrap or the launch-document helper, which
// hold the lifetime lock shared, a launcher, which holds its version's lease
// shared, or a game started from it, which holds nothing at all (a copy of
// sleep installed as the game's program). Each starts as a real process and
// gives back what ends it.
using Stop = std::function<void()>;
struct UninstallRunner {
    const char* name;
    std::function<Stop(const DataPaths& paths, const fs::path& lease)> start;
    // What the refusal names: the lock held, or the image of the process.
    std::function<fs::path(const DataPaths& paths, const fs::path& lease)> named;
};

Stop holding(const std::function<void()>& take) {
    auto holder = std::make_shared<LockHolder>(take);
    EXPECT_EQ(holder->outcome(), "");
    return [holder] { holder->release(); };
}

const UninstallRunner uninstall_runners[] = {
    {"bootstrap",
     [](const DataPaths& paths, const fs::path&) {
         return holding([lifetime = paths.native_bootstrap_lock] {
             static std::optional<NativeFileLock> held;
             held.emplace(lifetime, true, NativeLockSharing::lifetime, LockMode::shared);
         });
     },
     [](const DataPaths& paths, const fs::path&) { return paths.native_bootstrap_lock; }},
    {"launcher",
     [](const DataPaths&, const fs::path& lease) { return holding(testing::take_file_lock(lease, LockMode::shared)); },
     [](const DataPaths&, const fs::path& lease) { return lease; }},
    {"game",
     [](const DataPaths& paths, const fs::path&) -> Stop {
         const pid_t game = testing::start_exec_sleeper(testing::install_game(paths.root, "moon", "/bin/sleep"));
         return [game] { testing::stop_process(game); };
     },
     [](const DataPaths& paths, const fs::path&) { return paths.root / "games" / "moon"; }},
    // A game that is a script: the image is the system's shell, started
    // outside the folder and given the script's path relative to there.
    {"game run by an interpreter",
     [](const DataPaths& paths, const fs::path&) -> Stop {
         const fs::path script = paths.root / "games" / "moon" / "run.sh";
         fs::create_directories(script.parent_path());
         testing::write_text(script, "read line\n");
         const fs::path outside = paths.root.parent_path();
         const pid_t game = testing::start_exec_program(
             "/usr/bin/dash", {"dash", script.lexically_relative(outside).string()}, outside);
         return [game] { testing::stop_process(game); };
     },
     [](const DataPaths&, const fs::path&) { return fs::path("/usr/bin/dash"); }},
    // A game whose program lies elsewhere but that works in its own folder.
    {"game working in the folder",
     [](const DataPaths& paths, const fs::path&) -> Stop {
         const fs::path folder = paths.root / "games" / "moon";
         fs::create_directories(folder);
         const pid_t game = testing::start_exec_program("/bin/sleep", {"sleep", "300"}, folder);
         return [game] { testing::stop_process(game); };
     },
     [](const DataPaths&, const fs::path&) { return fs::canonical("/bin/sleep"); }},
};

TEST_F(Uninstall, WithoutAWaitARunningCopyStopsItBeforeTheMarker) {
    add_player_data();
    for (const UninstallRunner& runner : uninstall_runners) {
        SCOPED_TRACE(runner.name);
        const Stop stop = runner.start(paths, version_lease());
        const auto before = snapshot(paths.root);
        RecordingCallbacks recording;
        EXPECT_ZARNU_NAMING(NativeInstaller::uninstall({paths.root, true, 0ms}, recording.callbacks), "zarnu_running",
                            still_running, runner.named(paths, version_lease()));
        EXPECT_EQ(recording.asked, 0);
        EXPECT_TRUE(recording.reports.empty());
        expect_still_installed(before);
        stop();
    }
}

TEST_F(Uninstall, WithAWaitItFinishesOnceTheRunningCopyEnds) {
    for (const UninstallRunner& runner : uninstall_runners) {
        SCOPED_TRACE(runner.name);
        if (!fs::exists(paths.root)) install(paths);
        const Stop stop = runner.start(paths, version_lease());
        // The copy ends once the uninstall has found it running and waits:
        // the first question between tries ends it, however slow the machine.
        RecordingCallbacks recording;
        recording.answer = [&] {
            if (recording.asked == 1) stop();
            return false;
        };
        const NativeUninstallResult result =
            NativeInstaller::uninstall({paths.root, false, 60s}, recording.callbacks);
        EXPECT_TRUE(result.data_removed);
        EXPECT_GE(recording.asked, 2);  // between tries, and once more before the marker
    }
}

// The n-th call (from 0) of `entry` at which a clean uninstall of an
// identical folder first touches a file below `part`.
std::uint64_t first_call_below(host::FileCall entry, const std::vector<host::RecordedCall>& calls,
                               const fs::path& part) {
    std::uint64_t index = 0;
    for (const host::RecordedCall& call : calls) {
        if (call.call != entry) continue;
        if (!call.files.empty() && call.files.front().starts_with(part.string() + "/")) return index;
        ++index;
    }
    ADD_FAILURE() << "a clean uninstall never made that call";
    return 0;
}

TEST_F(Uninstall, ARemovalFailureLeavesTheMarkerAndASecondRunCompletes) {
    const DataPaths rehearsal(temp / "Rehearsal");
    struct Case {
        host::FileCall entry;
        bool folder;
    };
    for (const Case c : {Case{host::FileCall::unlink, false}, Case{host::FileCall::remove_directory, true}}) {
        SCOPED_TRACE(host::file_call_name(c.entry));
        if (!fs::exists(paths.root)) install(paths);
        add_player_data();
        install(rehearsal);
        std::vector<host::RecordedCall> calls;
        {
            host::FileCallRecorder recorder;
            const NativeSetupCallbacks none;
            NativeInstaller::uninstall({rehearsal.root, true, 0ms}, none);
            calls = recorder.calls();
        }
        const std::uint64_t skip = first_call_below(c.entry, calls, rehearsal.launcher);
        const auto player = snapshot(paths.root / "userdata");

        try {
            host::FileFault fault(c.entry, EIO, skip, 1);
            uninstall();
            ADD_FAILURE() << "the uninstall did not fail";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "file_remove");
            const std::string message = error.what();
            const std::string prefix = "Cannot remove " + paths.root.string() + "/";
            ASSERT_TRUE(message.starts_with(prefix)) << message;
            // It names the entry it could not remove, which is still there,
            // then the error and what to do.
            const std::string said = " (error 5, Input/output error); remove it yourself, then try again";
            ASSERT_TRUE(message.ends_with(said)) << message;
            const fs::path named(message.substr(std::string("Cannot remove ").size(),
                                                message.size() - said.size() - std::string("Cannot remove ").size()));
            EXPECT_EQ(fs::is_directory(fs::symlink_status(named)), c.folder) << named;
        }
        EXPECT_TRUE(fs::exists(paths.setup_incomplete));
        const NativeInstallStatus status = NativeInstaller::status(paths.root);
        EXPECT_TRUE(status.incomplete);
        EXPECT_FALSE(status.installed);
        EXPECT_ZARNU_CODE(require_complete_native_install(paths.root), "native_install_incomplete");

        const NativeUninstallResult second = uninstall();
        EXPECT_FALSE(second.data_removed);
        EXPECT_EQ(snapshot(paths.root / "userdata"), player);
        EXPECT_EQ(testing::folder_names(paths.root), (std::vector<std::string>{"settings.json", "userdata"}));
        fs::remove_all(paths.root);
    }
}

// An ordinary user's folder holding a folder of another user (made with
// administrator rights) that the user may not empty: the uninstall refuses
// before it changes anything, naming that folder, and the folder stays
// installed, the user's read-only folder around it read-only still. A
// read-only folder of the user's own is no obstacle.
TEST(UninstallAsAnOrdinaryUser, RefusesBeforeRemovingAnythingWhatItCouldNotFinish) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const DataPaths layout(testing::user_link_folder(dir.path()) / "Zarnu");
    ASSERT_EQ(testing::run_as_ordinary_user([&] {
                  fs::create_directories(layout.native);
                  testing::write_text(layout.installation, "{}");
                  fs::create_directories(layout.launcher / "downloads" / "locked");
                  testing::write_text(layout.launcher / "downloads" / "locked" / "part", "bytes");
                  fs::permissions(layout.launcher / "downloads" / "locked", fs::perms(0555));
              }),
              0);
    // Found only once the check has opened the user's read-only folder.
    const fs::path theirs = layout.launcher / "downloads" / "locked" / "games";
    fs::create_directories(theirs);
    testing::write_text(theirs / "saved.bin", "another user's");
    // What the folder holds, with modes; the lock files an uninstall takes first aside.
    const auto before = [&] {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(layout.root)) {
            if (entry.path() != layout.setup_lock && entry.path() != layout.native_bootstrap_lock)
                names.push_back(entry.path().string() + " " + std::to_string(testing::node_mode(entry.path())));
        }
        std::ranges::sort(names);
        return names;
    };
    const std::vector<std::string> listed = before();

    const fs::path answer = layout.root.parent_path() / "answer.txt";
    ASSERT_EQ(testing::run_as_ordinary_user([&] {
                  try {
                      NativeInstaller::uninstall({layout.root, false, 0ms}, {});
                      testing::write_text(answer, "finished");
                  } catch (const Error& error) {
                      testing::write_text(answer, error.code + ": " + error.what());
                  }
              }),
              0);
    EXPECT_EQ(testing::read_text(answer),
              "file_remove: Cannot remove " + theirs.string() +
                  " (error 13, Permission denied): it belongs to another user; remove it as that user or as an "
                  "administrator, then try again");
    EXPECT_EQ(before(), listed);
    EXPECT_FALSE(fs::exists(layout.setup_incomplete));

    // Once that folder is gone, the user's own read-only folder is no obstacle.
    fs::remove_all(theirs);
    ASSERT_EQ(testing::run_as_ordinary_user([&] { NativeInstaller::uninstall({layout.root, false, 0ms}, {}); }), 0);
    EXPECT_FALSE(fs::exists(layout.root));
}

// What an uninstall cannot remove, or must not enter, inside the folder: a
// file system mounted there (a tmpfs, a bind mount of a folder outside, a
// read-only bind mount) or an immutable file. It refuses before anything
// changes, naming the entry and what to do, and never empties what is
// mounted; once the cause is gone, it finishes.
TEST_F(Uninstall, AnotherFileSystemOrAnImmutableEntryInsideStopsItBeforeAnythingChanges) {
    const fs::path outside = temp / "outside";
    fs::create_directories(outside);
    testing::write_text(outside / "holiday.jpg", "a picture");
    const fs::path point = paths.root / "games" / "mounted";
    const std::string mounted = "Cannot remove " + point.string() +
                                ": another file system is mounted there; unmount it (umount '" + point.string() +
                                "') or move it out of the folder, then try again";
    // Runs in the child that holds the mount: the refusal and an unchanged folder.
    const auto refused = [&](const std::string& sentence) {
        const auto before = without_locks(snapshot(paths.root));
        try {
            uninstall(true);
            testing::child_check(false, "the uninstall went through");
        } catch (const Error& error) {
            testing::child_check(error.code == "file_remove" && error.what() == sentence, error.what());
        }
        testing::child_check(without_locks(snapshot(paths.root)) == before, "the uninstall changed the folder");
    };
    fs::create_directories(point);
    int status = testing::run_with_tmpfs(point, 1 << 20, [&] {
        testing::write_text(point / "save.dat", "x");
        refused(mounted);
    });
    if (status == -1) GTEST_SKIP() << "this machine refuses mounts";
    EXPECT_EQ(status, 0) << "a tmpfs";
    EXPECT_EQ(testing::run_with_bind_mount(outside, point, [&] { refused(mounted); }), 0) << "a bind mount";
    EXPECT_EQ(testing::run_with_bind_mount(outside, point,
                                           [&] {
                                               testing::child_check(
                                                   ::mount(nullptr, point.c_str(), nullptr,
                                                           MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                                                   "read-only remount");
                                               refused(mounted);
                                           }),
              0)
        << "a read-only bind mount";
    EXPECT_EQ(testing::read_text(outside / "holiday.jpg"), "a picture");

    const fs::path fixed = paths.root / "games" / "save.dat";
    testing::write_text(fixed, "x");
    const auto set_flags = [&](int flags) {
        const int file = ::open(fixed.c_str(), O_RDONLY);
        const bool set = file >= 0 && ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
        if (file >= 0) ::close(file);
        return set;
    };
    if (set_flags(FS_IMMUTABLE_FL)) {
        EXPECT_EQ(testing::run_in_child([&] {
                      refused("Cannot remove " + fixed.string() +
                              ": it is immutable or append-only; clear that as an administrator (chattr -ia '" +
                              fixed.string() + "'), then try again");
                  }),
                  0)
            << "an immutable file";
        set_flags(0);
    }
    EXPECT_TRUE(uninstall(true).data_removed);
}

// The three states an uninstall may leave, and which one a folder is in.
enum class Left { installed, unfinished, uninstalled };

Left left_state(const DataPaths& paths, const std::map<std::string, std::string>& player) {
    const NativeInstallStatus status = NativeInstaller::status(paths.root);
    if (status.incomplete) {
        EXPECT_FALSE(status.installed);
        EXPECT_ZARNU_CODE(require_complete_native_install(paths.root), "native_install_incomplete");
        return Left::unfinished;
    }
    if (status.installed) {
        // The installation is whole: its launcher store opens and its bootstrap verifies.
        EXPECT_NO_THROW(LauncherStore::existing(paths.root));
        EXPECT_NO_THROW(current_bootstrap(paths));
        return Left::installed;
    }
    std::map<std::string, std::string> left = snapshot(paths.root);
    EXPECT_EQ(left, player);
    return Left::uninstalled;
}

// Crash loops: a suite of their own, so that ctest can leave them out.
class UninstallCrashes : public Uninstall {};

TEST_F(UninstallCrashes, ACrashAtAnyStepLeavesAFolderThatRefusesToStartOrIsGone) {
    const DataPaths crashed(temp / "Crashed");
    // Each run starts from an exact copy (modes, owners, links) of one
    // installation, which is much quicker than installing every time.
    const DataPaths original(temp / "Original");
    install(original);
    const auto prepare = [&] {
        fs::remove_all(crashed.root);
        ASSERT_EQ(testing::run_program("/bin/cp", {"-a", original.root.string(), crashed.root.string()}), 0);
        fs::create_directories(crashed.root / "userdata");
        testing::write_text(crashed.root / "userdata" / "slot1.sav", "level 7");
        testing::write_text(crashed.root / "settings.json", "{}");
        NativeInstaller::create_shortcut(crashed.root, "", temp / "crashed.zarnu-launch", "");
    };
    std::map<std::string, std::string> player;
    const NativeSetupCallbacks none;
    const auto operation = [&] { NativeInstaller::uninstall({crashed.root, false, 0ms}, none); };
    std::map<Left, int> seen;
    const auto calls = testing::crash_at_every_call(
        {crashed.root, temp / "crashed.zarnu-launch", home.home(), home.data_home()},
        [&] {
            prepare();
            player.clear();
            for (const auto& [name, node] : snapshot(crashed.root)) {
                if (name == "settings.json" || name.starts_with("userdata")) player[name] = node;
            }
        },
        operation,
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(std::string(host::file_call_name(call.call)) + " " +
                         (call.files.empty() ? "" : call.files.front()));
            const Left left = left_state(crashed, player);
            ++seen[left];
            if (left == Left::uninstalled) {
                EXPECT_ZARNU_CODE(operation(), "not_installed");
            } else {
                NativeInstaller::uninstall({crashed.root, false, 0ms}, none);
            }
            // Every road ends where an uninterrupted uninstall ends.
            EXPECT_EQ(snapshot(crashed.root), player);
            EXPECT_FALSE(fs::exists(temp / "crashed.zarnu-launch"));
        });
    EXPECT_FALSE(calls.empty());
    EXPECT_GT(seen[Left::installed], 0);
    EXPECT_GT(seen[Left::unfinished], 0);
}

}  // namespace
}  // namespace zarnu
