#include "app/self_update/bootstrap_update.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/data_folder/native_install.hpp"
#include "app/self_update/bootstrap_lifetime.hpp"
#include "archive_builder.hpp"
#include "domain/crypto.hpp"
#include "domain/json.hpp"
#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "https_test_server.hpp"
#include "installed_folder.hpp"
#include "platform/files/files.hpp"
#include "platform/files/native_lock.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/storage/snapshot_verification.hpp"
#include "processes.hpp"
#include "program_run.hpp"
#include "test_support.hpp"
#include "transport/https_transport.hpp"
#include "tuf_client_fixture.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct ImageCase {
    const char* image;        // below the test folder, or relative when it starts with '!'
    const char* data_folder;  // below the test folder; null when the image is not installed
    const char* code;         // an expected failure instead
    const char* message;
};

class BootstrapLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(data_); }

    fs::path lock_file() const { return data_ / native_bootstrap_lock_name; }

    TempDir dir_;
    fs::path data_ = dir_ / "Data";
};

TEST_F(BootstrapLifetimeTest, RecognisesOnlyTheTwoInstalledImagesByTheirPathText) {
    const ImageCase cases[] = {
        {"Data/native/bootstrap/bin/zarnu-bootstrap", "Data", nullptr, nullptr},
        {"Data/native/bootstrap/bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut", "Data", nullptr, nullptr},
        {"opt/tools/bin/zarnu-bootstrap", nullptr, nullptr, nullptr},
        {"Data/native/bootstrap/bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut-copy", nullptr, nullptr, nullptr},
        {"Data/native/bootstrap/bin/Other.app/Contents/MacOS/zarnu-shortcut", nullptr, nullptr, nullptr},
        {"Data/NATIVE/bootstrap/bin/zarnu-bootstrap", nullptr, nullptr, nullptr},
        {"Data/native/Bootstrap/bin/zarnu-bootstrap", nullptr, nullptr, nullptr},
        {"Data/native/bootstrap/bin/zarnu-bootstrap.old", nullptr, "native_install_trust",
         "Unknown installed bootstrap entry"},
        {"Data/native/bootstrap/bin/ZarnuShortcut.app", nullptr, "native_install_trust",
         "Unknown installed bootstrap entry"},
        {"Data/native/bootstrap/bin/../bin/zarnu-bootstrap", nullptr, "unsafe_path",
         "Bootstrap image path must be absolute and normalized"},
        {"Data/native/bootstrap/bin/./zarnu-bootstrap", nullptr, "unsafe_path",
         "Bootstrap image path must be absolute and normalized"},
        {"!native/bootstrap/bin/zarnu-bootstrap", nullptr, "unsafe_path",
         "Bootstrap image path must be absolute and normalized"},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.image);
        const fs::path image = c.image[0] == '!' ? fs::path(c.image + 1) : dir_.path() / c.image;
        if (c.code) {
            EXPECT_ZARNU_ERROR(bootstrap_lifetime(image), c.code, c.message);
            EXPECT_FALSE(fs::exists(lock_file()));
            continue;
        }
        std::unique_ptr<NativeFileLock> lock = bootstrap_lifetime(image);
        if (!c.data_folder) {
            EXPECT_EQ(lock, nullptr);
            EXPECT_FALSE(fs::exists(lock_file()));
            continue;
        }
        ASSERT_NE(lock, nullptr);
        EXPECT_TRUE(lock->matches_path(dir_.path() / c.data_folder / native_bootstrap_lock_name));
        EXPECT_EQ(testing::node_mode(lock_file()), 0600u);
        lock.reset();
        fs::remove(lock_file());
    }
}

TEST_F(BootstrapLifetimeTest, InstalledImagesShareTheLockAndExcludeAnExclusiveOwner) {
    const fs::path bin = data_ / "native" / "bootstrap" / "bin";
    std::unique_ptr<NativeFileLock> bootstrap = bootstrap_lifetime(bin / "zarnu-bootstrap");
    const fs::path helper = bin / "ZarnuShortcut.app" / "Contents" / "MacOS" / "zarnu-shortcut";
    std::unique_ptr<NativeFileLock> first_helper = bootstrap_lifetime(helper);
    std::unique_ptr<NativeFileLock> second_helper = bootstrap_lifetime(helper);
    ASSERT_TRUE(bootstrap && first_helper && second_helper);

    EXPECT_ZARNU_ERROR(NativeFileLock(lock_file(), false, NativeLockSharing::lifetime, LockMode::exclusive), "busy",
                       "Another worker owns this native installation");
    bootstrap.reset();
    first_helper.reset();
    EXPECT_ZARNU_CODE(NativeFileLock(lock_file(), false, NativeLockSharing::lifetime, LockMode::exclusive), "busy");
    second_helper.reset();

    NativeFileLock update(lock_file(), false, NativeLockSharing::lifetime, LockMode::exclusive);
    EXPECT_ZARNU_ERROR(bootstrap_lifetime(helper), "busy", "Another worker owns this native installation");
    EXPECT_ZARNU_ERROR(bootstrap_lifetime(bin / "zarnu-bootstrap"), "busy",
                       "Another worker owns this native installation");
}

TEST_F(BootstrapLifetimeTest, RefusesAnUnfinishedInstallationBeforeTakingTheLock) {
    testing::write_text(data_ / setup_incomplete_marker, "");
    EXPECT_ZARNU_ERROR(bootstrap_lifetime(data_ / "native" / "bootstrap" / "bin" / "zarnu-bootstrap"),
                       "native_install_incomplete",
                       "Zarnu setup did not finish in " + data_.string() +
                           ". Run the Zarnu installer again to repair it.");
    EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(BootstrapLifetimeTest, AnImageOutsideAnInstallationTouchesNothing) {
    // Even inside an unfinished installation: an image that is not installed
    // is not looked at any further.
    testing::write_text(data_ / setup_incomplete_marker, "");
    EXPECT_EQ(bootstrap_lifetime(data_ / "tools" / "zarnu-bootstrap"), nullptr);
    EXPECT_FALSE(fs::exists(lock_file()));
}

TEST(BootstrapUpdatePendingTest, AnyEntryNamedLikeThePendingRecordCounts) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> make;
        bool pending;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, false},
        {"a record", [](const fs::path& record) { testing::write_text(record, "{}"); }, true},
        {"a folder", [](const fs::path& record) { fs::create_directory(record); }, true},
        {"a dangling link", [](const fs::path& record) { fs::create_symlink("gone.json", record); }, true},
        {"a link to a record",
         [](const fs::path& record) {
             testing::write_text(record.parent_path() / "elsewhere.json", "{}");
             fs::create_symlink("elsewhere.json", record);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "native");
        c.make(dir / "native" / "bootstrap-update.json");
        EXPECT_EQ(bootstrap_update_pending(dir.path()), c.pending);
    }
}

TEST(BootstrapUpdatePendingTest, AFolderThatCannotBeSearchedIsAnErrorNotAnAnswer) {
    TempDir dir;
    fs::create_directories(dir / "native");
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(testing::run_as_ordinary_user([&] {
                  try {
                      bootstrap_update_pending(dir.path());
                  } catch (const fs::filesystem_error& error) {
                      testing::child_check(error.code() == std::errc::permission_denied, error.what());
                      return;
                  }
                  testing::child_check(false, "the query answered without searching the folder");
              }),
              0);
}

// One bootstrap release: its files and its descriptor's exact text.
struct BootstrapRelease {
    std::vector<testing::SnapshotFile> files;
    std::string text;
};

constexpr const char* entry = "bin/zarnu-bootstrap";
constexpr const char* helper_entry = "bin/ZarnuShortcut.app/Contents/MacOS/zarnu-shortcut";
constexpr const char* helper_metadata = "bin/ZarnuShortcut.app/Contents/Info.plist";

BootstrapRelease release(const std::string& build, std::vector<testing::SnapshotFile> files) {
    testing::ManifestOptions options;
    options.build_id = build;
    options.executable = entry;
    options.archive_target = "snapshots/bootstrap-" + build + ".tar.zst";
    nlohmann::json document = testing::snapshot_document(files, 4096, digest(build, "sha256"), options);
    document["kind"] = "zarnu-bootstrap-release";
    document["bootstrap_abi"] = 1;
    document["shortcut_executable"] = helper_entry;
    document["runtime_lease_abi"] = 1;
    document["application_schema"] = {{"maximum", 1}, {"minimum", 1}};
    return {std::move(files), document.dump()};
}

// Read once: the image is tens of megabytes and every release of these tests holds it.
const std::string& program_bytes() {
    static const std::string bytes = testing::read_text(testing::helper_program("updating_bootstrap"));
    return bytes;
}

// The installed release: the updating bootstrap, a helper, its metadata and a
// library that the new release drops.
BootstrapRelease old_release() {
    return release("bootstrap-1", {{entry, program_bytes(), true},
                                   {helper_entry, "#!/bin/sh\nexit 0\n", true},
                                   {helper_metadata, "<plist>helper</plist>\n"},
                                   {"lib/libold.so", "old library"}});
}

// The new release: another bootstrap image (the same program with bytes of
// its own after the end of the executable), another helper, the same
// metadata bytes, and a library the old release lacked.
BootstrapRelease new_release(const std::string& image) {
    return release("bootstrap-2", {{entry, image, true},
                                   {helper_entry, "#!/bin/sh\nexit 0 # build 2\n", true},
                                   {helper_metadata, "<plist>helper</plist>\n"},
                                   {"lib/libnew.so", "new library"}});
}

std::string new_image() { return program_bytes() + std::string("\0bootstrap build 2\n", 19); }

// Files below a folder (links included, folders not), relative, sorted.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> names;
    if (!fs::exists(root)) return names;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(root))
        if (!item.is_directory() || item.is_symlink()) names.push_back(item.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The relative paths of a release's files, sorted as files_below sorts.
std::vector<std::string> names_of(const BootstrapRelease& release) {
    std::vector<std::string> names;
    for (const testing::SnapshotFile& file : release.files) names.push_back(file.path);
    std::sort(names.begin(), names.end());
    return names;
}

// New images that fail their start check: one wherever it starts, one only
// once it is installed (so that it passes a check of the staged tree and
// fails only after the swap).
constexpr const char* fails_anywhere = "#!/bin/sh\nexit 3\n";
constexpr const char* fails_where_installed =
    "#!/bin/sh\ncase \"$0\" in */native/bootstrap/bin/*) exit 3;; esac\nexit 0\n";

class BootstrapApplyTest : public ::testing::Test {
protected:
    // An installed data folder with `installed` in place and, unless null,
    // `staged` pending.
    void lay_out(const BootstrapRelease& installed, const BootstrapRelease* staged) {
        fs::remove_all(data_);
        fs::create_directories(native());
        fs::permissions(data_, fs::perms::owner_all);
        testing::write_snapshot_tree(native() / "bootstrap", installed.files);
        testing::record_installation(data_, nlohmann::json::parse(installed.text));
        if (!staged) return;
        testing::write_snapshot_tree(native() / "bootstrap-update", staged->files);
        atomic_write(native() / "bootstrap-update.json", staged->text);
    }

    fs::path native() const { return data_ / "native"; }
    fs::path image() const { return native() / "bootstrap" / entry; }
    fs::path pending() const { return native() / "bootstrap-update.json"; }
    fs::path rejected() const { return native() / "bootstrap-update.rejected"; }

    // The installed bootstrap run as a user (or, with the start-check
    // variable, as an update's start check) would run it; its exit status.
    int run_installed(bool start_check) {
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
        if (start_check) environment.push_back("ZARNU_BOOTSTRAP_START_CHECK=1");
        testing::ProgramRun run(path_utf8(image()), {}, environment, dir_.path());
        const int status = run.wait();
        last_errors_ = run.standard_error();
        return status;
    }

    // Whether every file of the release is installed with its bytes.
    ::testing::AssertionResult installed(const BootstrapRelease& release) {
        for (const testing::SnapshotFile& file : release.files) {
            const fs::path path = native() / "bootstrap" / file.path;
            if (fs::is_symlink(path) || !fs::is_regular_file(path))
                return ::testing::AssertionFailure() << file.path << " is missing";
            if (testing::read_text(path) != file.content)
                return ::testing::AssertionFailure() << file.path << " holds other bytes";
        }
        return ::testing::AssertionSuccess();
    }

    // Entries of the installed tree, folders too, whose name ends in ".old".
    std::vector<std::string> old_files() const {
        const fs::path root = native() / "bootstrap";
        std::vector<std::string> found;
        for (const fs::directory_entry& item : fs::recursive_directory_iterator(root))
            if (item.path().extension() == ".old") found.push_back(item.path().lexically_relative(root).string());
        std::sort(found.begin(), found.end());
        return found;
    }

    // The installer's status shows the last update as rejected, for this reason.
    void expect_rejected_because(const std::string& reason) {
        const NativeInstallStatus status = NativeInstaller::status(data_);
        ASSERT_TRUE(status.last_operation.has_value());
        EXPECT_EQ(status.last_operation->action, "bootstrap_update");
        EXPECT_EQ(status.last_operation->outcome, "rejected");
        EXPECT_NE(status.last_operation->message.find(reason), std::string::npos) << status.last_operation->message;
        EXPECT_FALSE(status.bootstrap_update_pending);
    }

    TempDir dir_;
    fs::path data_ = dir_ / "Data";
    std::string last_errors_;
};

TEST_F(BootstrapApplyTest, TheStartCheckVariableEndsTheProcessBeforeAnythingIsTouched) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    struct Case {
        const char* value;
        int status;  // 0: ended by the apply; 1: the apply returned
    };
    for (const Case c : {Case{"1", 0}, Case{"any text", 0}, Case{"", 1}}) {
        SCOPED_TRACE(c.value);
        lay_out(old, &update);
        const int status = testing::run_in_child([&] {
            setenv("ZARNU_BOOTSTRAP_START_CHECK", c.value, 1);
            // Keeps the empty case from swapping: the folder's lifetime lock
            // is held, as by a running helper.
            const auto lifetime = bootstrap_lifetime(native() / "bootstrap" / helper_entry);
            apply_pending_bootstrap_update(image());
            throw std::runtime_error("returned");
        });
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(installed(old));
        EXPECT_TRUE(fs::exists(pending()));
        EXPECT_EQ(fs::exists(native() / "bootstrap-update.lock"), c.status == 1);
    }
}

TEST_F(BootstrapApplyTest, TheSampleBootstrapAppliesAnUpdateBeforeItLooksAtItsArguments) {
    const std::string sample = testing::read_text(testing::helper_program("zarnu-bootstrap"));
    BootstrapRelease old = old_release();
    old.files.front().content = sample;
    old = release("bootstrap-1", old.files);
    BootstrapRelease update = new_release(sample + std::string("\0bootstrap build 2\n", 19));
    lay_out(old, &update);
    // Run as an update's start check it ends with 0 before its missing
    // interface option is noticed; run plainly it applies the update first.
    EXPECT_EQ(run_installed(true), 0) << last_errors_;
    EXPECT_TRUE(installed(old));
    EXPECT_NE(run_installed(false), 0);
    EXPECT_TRUE(installed(update)) << last_errors_;
    EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), update.text);
    EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(BootstrapApplyTest, NothingToDoTakesNoLock) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    struct Case {
        const char* name;
        bool staged;
        const char* marker;  // a file to create in the data folder
        fs::path image;      // relative to the data folder
    };
    const Case cases[] = {
        {"an image outside an installation", true, nullptr, "tools/bin/zarnu-bootstrap"},
        {"another file in the installed bin folder", true, nullptr, "native/bootstrap/bin/zarnu-other"},
        {"an unfinished setup", true, setup_incomplete_marker, entry},
        {"nothing pending", false, nullptr, entry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(old, c.staged ? &update : nullptr);
        if (c.marker) testing::write_text(data_ / c.marker, "");
        const fs::path image = c.image == entry ? this->image() : data_ / c.image;
        apply_pending_bootstrap_update(image);
        EXPECT_FALSE(fs::exists(native() / "bootstrap-update.lock"));
        EXPECT_FALSE(fs::exists(data_ / native_bootstrap_lock_name));
        EXPECT_TRUE(installed(old));
        EXPECT_EQ(fs::exists(pending()), c.staged);
    }
}

TEST_F(BootstrapApplyTest, ARunningHelperKeepsTheUpdatePending) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    lay_out(old, &update);
    const auto helper = bootstrap_lifetime(native() / "bootstrap" / helper_entry);
    apply_pending_bootstrap_update(image());
    EXPECT_TRUE(installed(old));
    EXPECT_EQ(testing::read_text(pending()), update.text);
    EXPECT_TRUE(old_files().empty());
    EXPECT_EQ(files_below(native() / "bootstrap-update"),
              (std::vector<std::string>{helper_metadata, helper_entry, entry, "lib/libnew.so"}));
}

TEST_F(BootstrapApplyTest, TheNewTreeReplacesTheOldOneAndItsDroppedFile) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    lay_out(old, &update);
    EXPECT_EQ(run_installed(false), 0) << last_errors_;
    EXPECT_TRUE(installed(update));
    EXPECT_EQ(files_below(native() / "bootstrap"),
              (std::vector<std::string>{helper_metadata, helper_entry, entry, "lib/libnew.so"}));
    EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), update.text);
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_FALSE(fs::exists(native() / "bootstrap-update"));
    EXPECT_FALSE(fs::exists(native() / "bootstrap-old-files"));
    EXPECT_FALSE(fs::exists(rejected()));
    const NativeInstallStatus status = NativeInstaller::status(data_);
    ASSERT_TRUE(status.last_operation.has_value());
    EXPECT_EQ(status.last_operation->action, "bootstrap_update");
    EXPECT_EQ(status.last_operation->outcome, "succeeded");
    EXPECT_EQ(status.bootstrap_build, "bootstrap-2");
    // The new bootstrap starts, and finds nothing left to do.
    EXPECT_EQ(run_installed(false), 0) << last_errors_;
}

TEST_F(BootstrapApplyTest, AStagedFileChangedAfterStagingIsRejectedUntouched) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    lay_out(old, &update);
    testing::write_text(native() / "bootstrap-update" / "lib" / "libnew.so", "new librarY");
    apply_pending_bootstrap_update(image());
    EXPECT_TRUE(installed(old));
    EXPECT_TRUE(old_files().empty());
    EXPECT_EQ(testing::read_text(rejected()), digest(update.text, "sha256"));
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_FALSE(fs::exists(native() / "bootstrap-update"));
    EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), old.text);
    expect_rejected_because("Staged bootstrap file changed: " + path_utf8(native() / "bootstrap-update" / "lib" / "libnew.so"));
}

TEST_F(BootstrapApplyTest, APendingRecordThatCannotBeReadIsRemovedWithItsStagedTree) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a link to the record",
         [&](const fs::path& record) {
             testing::write_text(dir_ / "elsewhere.json", update.text);
             fs::create_symlink(dir_ / "elsewhere.json", record);
         },
         "cannot be read"},
        {"a FIFO", [](const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, "cannot be read"},
        {"a folder", [](const fs::path& record) { fs::create_directories(record / "inside"); }, "cannot be read"},
        {"a record over 512 KiB", [](const fs::path& record) { testing::write_text(record, std::string(524289, ' ')); },
         "cannot be read"},
        {"garbage", [](const fs::path& record) { testing::write_text(record, "{\"kind\": "); }, "is not acceptable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(old, &update);
        fs::remove(pending());
        c.make(pending());
        // Started as a user starts it: the record goes, and so does the tree it named.
        EXPECT_EQ(run_installed(false), 0) << last_errors_;
        EXPECT_FALSE(fs::exists(fs::symlink_status(pending())));
        EXPECT_FALSE(fs::exists(native() / "bootstrap-update"));
        EXPECT_FALSE(fs::exists(native() / "bootstrap-old-files"));
        EXPECT_TRUE(installed(old));
        EXPECT_EQ(files_below(native() / "bootstrap"), names_of(old));
        EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), old.text);
        expect_rejected_because(c.reason);
        EXPECT_FALSE(last_errors_.empty());
        if (fs::exists(dir_ / "elsewhere.json")) {
            EXPECT_EQ(testing::read_text(dir_ / "elsewhere.json"), update.text);
            fs::remove(dir_ / "elsewhere.json");
        }
        // The next start finds nothing to do.
        EXPECT_EQ(run_installed(false), 0) << last_errors_;
    }
}

TEST_F(BootstrapApplyTest, ANewImageThatFailsItsStartCheckIsUndoneAndRejectedWithItsReason) {
    const BootstrapRelease old = old_release();
    for (const char* failing : {fails_anywhere, fails_where_installed}) {
        SCOPED_TRACE(failing);
        const BootstrapRelease update = new_release(failing);
        lay_out(old, &update);
        EXPECT_EQ(run_installed(false), 0) << last_errors_;
        EXPECT_NE(last_errors_.find("ended its start check with status 3"), std::string::npos) << last_errors_;
        EXPECT_TRUE(installed(old));
        EXPECT_EQ(files_below(native() / "bootstrap"), names_of(old));
        EXPECT_EQ(testing::read_text(rejected()), digest(update.text, "sha256"));
        EXPECT_FALSE(fs::exists(pending()));
        EXPECT_FALSE(fs::exists(native() / "bootstrap-update"));
        EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), old.text);
        EXPECT_EQ(run_installed(true), 0);
        expect_rejected_because("ended its start check with status 3");
    }
}

TEST_F(BootstrapApplyTest, SlowANewImageStillRunningAfterTenSecondsIsUndoneAndRejected) {
    const BootstrapRelease old = old_release();
    const char* hangs_anywhere = "#!/bin/sh\nexec sleep 60\n";
    const char* hangs_where_installed = "#!/bin/sh\ncase \"$0\" in */native/bootstrap/bin/*) exec sleep 60;; esac\nexit 0\n";
    for (const char* hanging : {hangs_anywhere, hangs_where_installed}) {
        SCOPED_TRACE(hanging);
        const BootstrapRelease update = new_release(hanging);
        lay_out(old, &update);
        apply_pending_bootstrap_update(image());
        EXPECT_TRUE(installed(old));
        EXPECT_TRUE(old_files().empty());
        EXPECT_EQ(testing::read_text(rejected()), digest(update.text, "sha256"));
        EXPECT_FALSE(fs::exists(pending()));
        expect_rejected_because("did not finish its start check within 10 seconds");
    }
}

// Starts while another start applies an update wait for it, say so, and
// then start; none fails because the folder is busy. The applying start's
// check is held until every other start has said that it waits.
TEST_F(BootstrapApplyTest, StartsDuringAnUpdateWaitForItAndThenStart) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    lay_out(old, &update);
    const fs::path announce = dir_ / "check-announced";
    const fs::path hold = dir_ / "check-released";
    fs::create_directories(dir_ / "applying");
    testing::ProgramRun applying(path_utf8(image()), {},
                                 {"PATH=/usr/bin:/bin", "ZARNU_TEST_CHECK_PAUSE=/native/bootstrap-update/bin/",
                                  "ZARNU_TEST_CHECK_ANNOUNCE=" + announce.string(),
                                  "ZARNU_TEST_CHECK_HOLD=" + hold.string()},
                                 dir_ / "applying");
    const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!applying.poll() && !fs::exists(announce) && std::chrono::steady_clock::now() < hang_guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(announce)) << applying.standard_error();

    const std::string waiting = "Waiting for another start of Zarnu to finish updating its bootstrap\n";
    std::vector<std::unique_ptr<testing::ProgramRun>> starts;
    for (int start = 0; start < 4; ++start) {
        const fs::path folder = dir_ / ("start-" + std::to_string(start));
        fs::create_directories(folder);
        starts.push_back(std::make_unique<testing::ProgramRun>(path_utf8(image()), std::vector<std::string>{},
                                                               std::vector<std::string>{"PATH=/usr/bin:/bin"}, folder));
    }
    for (const auto& start : starts) {
        while (!start->poll() && start->standard_error().find(waiting) == std::string::npos &&
               std::chrono::steady_clock::now() < hang_guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testing::write_text(hold, "");

    EXPECT_EQ(applying.wait(), 0) << applying.standard_error();
    for (const auto& start : starts) {
        EXPECT_EQ(start->wait(), 0) << start->standard_error();
        EXPECT_EQ(start->standard_output(), "started\n");
        EXPECT_EQ(start->standard_error(), waiting);
    }
    EXPECT_TRUE(installed(update));
    EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(BootstrapApplyTest, AnAsideThatCannotBeRemovedIsRetriedAtTheNextStart) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    lay_out(old, &update);
    // A folder with something in it cannot be removed as one entry.
    fs::create_directories(native() / "bootstrap" / "lib" / "stale.old");
    testing::write_text(native() / "bootstrap" / "lib" / "stale.old" / "kept", "");
    EXPECT_EQ(run_installed(false), 0) << last_errors_;
    EXPECT_TRUE(installed(update));
    EXPECT_EQ(old_files(), std::vector<std::string>{"lib/stale.old"});
    EXPECT_TRUE(fs::exists(native() / "bootstrap-old-files"));

    // While it stays, each start retries and keeps the marker.
    EXPECT_EQ(run_installed(false), 0) << last_errors_;
    EXPECT_TRUE(fs::exists(native() / "bootstrap-old-files"));

    fs::remove(native() / "bootstrap" / "lib" / "stale.old" / "kept");
    EXPECT_EQ(run_installed(false), 0) << last_errors_;
    EXPECT_TRUE(old_files().empty());
    EXPECT_FALSE(fs::exists(native() / "bootstrap-old-files"));
    EXPECT_TRUE(installed(update));
}

TEST_F(BootstrapApplyTest, ARollbackThatCannotRestoreTheOldTreeRejectsNothing) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(fails_where_installed);
    lay_out(old, &update);
    {
        // The swap renames four staged files in and one dropped file aside;
        // every rename after those fails.
        host::FileFault refused(host::FileCall::rename, EIO, 5);
        apply_pending_bootstrap_update(image());
        EXPECT_GT(refused.failures(), 0u);
    }
    EXPECT_FALSE(installed(old));
    EXPECT_FALSE(fs::exists(rejected()));
    EXPECT_EQ(testing::read_text(pending()), update.text);
    EXPECT_FALSE(old_files().empty());
    EXPECT_TRUE(fs::is_regular_file(image()));

    apply_pending_bootstrap_update(image());
    EXPECT_TRUE(installed(old));
    EXPECT_TRUE(old_files().empty());
    EXPECT_EQ(testing::read_text(rejected()), digest(update.text, "sha256"));
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), old.text);
}

// Whether every file that both releases list is installed whole, with the
// bytes of one of them: the bootstrap and its helper can start at any instant.
::testing::AssertionResult shared_files_whole(const fs::path& installed, const BootstrapRelease& old, const BootstrapRelease& update) {
    for (const testing::SnapshotFile& before : old.files) {
        for (const testing::SnapshotFile& after : update.files) {
            if (after.path != before.path) continue;
            const fs::path path = installed / after.path;
            if (fs::is_symlink(path) || !fs::is_regular_file(path))
                return ::testing::AssertionFailure() << after.path << " is missing";
            const std::string bytes = testing::read_text(path);
            if (bytes != before.content && bytes != after.content)
                return ::testing::AssertionFailure() << after.path << " holds neither release's bytes";
        }
    }
    return ::testing::AssertionSuccess();
}

std::string step_name(const host::RecordedCall& call) {
    std::string name = host::file_call_name(call.call);
    for (const std::string& file : call.files) name += " " + file;
    return name;
}

// A fault loop: a suite of its own, so that ctest can leave it out.
class BootstrapApplyFaults : public BootstrapApplyTest {};

// A flush that fails after a swap's rename stops the apply with the file
// already moved: the undo takes it back with the rest, and the next start
// applies the update instead of rejecting it for a staged file gone missing.
TEST_F(BootstrapApplyFaults, AFailedFlushAfterAnyMoveOfTheSwapLeavesTheUpdateToTheNextStart) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    // The first flush after each rename into or within the installed tree: a
    // failure of the second leaves the same state.
    std::vector<std::uint64_t> after_moves;
    {
        lay_out(old, &update);
        host::FileCallRecorder recorder;
        apply_pending_bootstrap_update(image());
        std::uint64_t flushes = 0;
        bool after_move = false;
        const std::string tree = (native() / "bootstrap").string() + "/";
        for (const host::RecordedCall& call : recorder.calls()) {
            if (call.call == host::FileCall::flush) {
                if (after_move) after_moves.push_back(flushes);
                after_move = false;
                ++flushes;
                continue;
            }
            after_move = call.call == host::FileCall::rename && call.files.back().starts_with(tree);
        }
    }
    ASSERT_GE(after_moves.size(), 5u);
    for (const std::uint64_t skip : after_moves) {
        SCOPED_TRACE("flush #" + std::to_string(skip));
        lay_out(old, &update);
        {
            host::FileFault failed(host::FileCall::flush, EIO, skip, 1);
            apply_pending_bootstrap_update(image());
            EXPECT_EQ(failed.failures(), 1u);
        }
        EXPECT_TRUE(shared_files_whole(native() / "bootstrap", old, update));
        EXPECT_EQ(testing::read_text(pending()), update.text);

        apply_pending_bootstrap_update(image());
        EXPECT_TRUE(installed(update));
        EXPECT_FALSE(fs::exists(rejected()));
        EXPECT_FALSE(fs::exists(pending()));
        EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), update.text);
    }
}

// Crash loops: a suite of their own, so that ctest can leave them out.
class BootstrapApplyCrashes : public BootstrapApplyTest {};

TEST_F(BootstrapApplyCrashes, ACrashAtAnyStepLeavesABootstrapThatStartsAndFinishesTheUpdate) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    const auto calls = testing::crash_at_every_call(
        {data_}, [&] { lay_out(old, &update); }, [&] { apply_pending_bootstrap_update(image()); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(step_name(call));
            EXPECT_TRUE(shared_files_whole(native() / "bootstrap", old, update));
            EXPECT_EQ(run_installed(true), 0) << last_errors_;

            EXPECT_EQ(run_installed(false), 0) << last_errors_;
            EXPECT_TRUE(installed(update));
            EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), update.text);
            EXPECT_FALSE(fs::exists(pending()));
            EXPECT_FALSE(fs::exists(rejected()));
            // Nothing of the old tree or the staged one outlives that start.
            EXPECT_EQ(files_below(native() / "bootstrap"), names_of(update));
            EXPECT_FALSE(fs::exists(native() / "bootstrap-update"));
            EXPECT_FALSE(fs::exists(native() / "bootstrap-old-files"));
        });
    // The loop reached the swap's links and renames and the commit's write.
    const auto made = [&](host::FileCall kind) {
        return std::count_if(calls.begin(), calls.end(), [&](const host::RecordedCall& call) { return call.call == kind; });
    };
    EXPECT_GE(made(host::FileCall::link), 3);
    EXPECT_GE(made(host::FileCall::rename), 5);
}

// A new release whose bootstrap loads a library that the same update brings
// under lib/, found beside the installed bin folder as an installed
// bootstrap finds its libraries.
BootstrapRelease release_needing_a_library() {
    return release("bootstrap-2",
                   {{entry, testing::read_text(testing::helper_program("updating_bootstrap_with_library")), true},
                    {helper_entry, "#!/bin/sh\nexit 0 # build 2\n", true},
                    {helper_metadata, "<plist>helper</plist>\n"},
                    {"lib/libzarnu-update-probe.so",
                     testing::read_text(testing::helper_program("libzarnu-update-probe.so"))}});
}

// Killed at any move of the swap, the installation keeps an entry that
// starts: the new entry never comes in before the library it needs.
TEST_F(BootstrapApplyCrashes, ANewEntryNeedingALibraryOfItsUpdateStartsAfterAKillAtAnyMove) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = release_needing_a_library();
    testing::crash_at_every_call(
        {data_}, [&] { lay_out(old, &update); }, [&] { apply_pending_bootstrap_update(image()); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(step_name(call));
            EXPECT_EQ(run_installed(false), 0) << last_errors_;
            EXPECT_TRUE(installed(update));
            EXPECT_FALSE(fs::exists(pending()));
            EXPECT_FALSE(fs::exists(rejected()));
        },
        // The moves that change the installed tree.
        [&](const host::RecordedCall& call) {
            const std::string tree = (native() / "bootstrap").string() + "/";
            return (call.call == host::FileCall::rename || call.call == host::FileCall::link) &&
                   std::any_of(call.files.begin(), call.files.end(),
                               [&](const std::string& file) { return file.starts_with(tree); });
        });
}

TEST_F(BootstrapApplyCrashes, ACrashAtAnyStepOfAFailingUpdateEndsInTheOldTreeAtTheNextApply) {
    const BootstrapRelease old = old_release();
    // Fails only once installed, so that the loop reaches the swap and the
    // rollback; an image that fails anywhere is rejected before anything moves.
    const BootstrapRelease update = new_release(fails_where_installed);
    testing::crash_at_every_call(
        {data_}, [&] { lay_out(old, &update); }, [&] { apply_pending_bootstrap_update(image()); },
        [&](const host::RecordedCall& call) {
            SCOPED_TRACE(step_name(call));
            EXPECT_TRUE(shared_files_whole(native() / "bootstrap", old, update));

            apply_pending_bootstrap_update(image());
            EXPECT_TRUE(installed(old));
            EXPECT_FALSE(fs::exists(pending()));
            EXPECT_EQ(testing::read_text(rejected()), digest(update.text, "sha256"));
            EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), old.text);
            EXPECT_EQ(files_below(native() / "bootstrap"), names_of(old));
            EXPECT_FALSE(fs::exists(native() / "bootstrap-update"));
            EXPECT_FALSE(fs::exists(native() / "bootstrap-old-files"));
            EXPECT_EQ(run_installed(true), 0);
        });
}

// The applying bootstrap killed alone, never its group, while a start check
// runs: a suite of its own, as the other kill tests.
class BootstrapCheckKills : public BootstrapApplyTest {};

// A check that would run on (it lingers until a file that never comes) ends
// with the bootstrap that started it, wherever it runs: nothing of the
// installation is left running to keep a repair or an uninstall out, and the
// next start finishes the update.
TEST_F(BootstrapCheckKills, ACheckEndsWithTheBootstrapKilledAloneDuringIt) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    const fs::path announce = dir_ / "check-announced";
    for (const char* check : {"/native/bootstrap-update/bin/", "/native/bootstrap/bin/"}) {
        SCOPED_TRACE(check);
        lay_out(old, &update);
        fs::remove(announce);
        fs::create_directories(dir_ / "killed");
        testing::ProgramRun run(path_utf8(image()), {},
                                {"PATH=/usr/bin:/bin", std::string("ZARNU_TEST_CHECK_PAUSE=") + check,
                                 "ZARNU_TEST_CHECK_ANNOUNCE=" + announce.string(),
                                 "ZARNU_TEST_CHECK_HOLD=" + (dir_ / "never").string()},
                                dir_ / "killed");
        // Hang guards only: the check lingers until it is killed.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!run.poll() && !fs::exists(announce) && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(fs::exists(announce)) << run.standard_error();
        ::kill(run.pid(), SIGKILL);
        run.wait();
        while (!testing::processes_running_within(data_).empty() && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::vector<std::uint64_t> left = testing::processes_running_within(data_);
        EXPECT_TRUE(left.empty()) << left.size() << " processes still run from the installation";
        for (const std::uint64_t pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);

        EXPECT_EQ(run_installed(false), 0) << last_errors_;
        EXPECT_TRUE(installed(update));
        EXPECT_FALSE(fs::exists(pending()));
    }
}

// A start check left running where nothing tied it to the bootstrap that
// started it, as the apply records it: the next start, or an uninstall, ends
// it by its recorded identity; a record whose pid another process has taken
// ends nothing.
TEST_F(BootstrapCheckKills, ALeftoverCheckIsEndedByItsRecordedIdentityOnly) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = new_release(new_image());
    struct Case {
        const char* name;
        bool same_process;  // the record names the leftover, not a later process with its pid
        bool uninstall;     // ended by an uninstall instead of a start
    };
    const Case cases[] = {{"a later start", true, false},
                          {"an uninstall", true, true},
                          {"a pid taken by another process", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(old, &update);
        const fs::path announce = dir_ / "check-announced";
        fs::remove(announce);
        fs::create_directories(dir_ / "leftover");
        // The new image run as its check, lingering until a file that never comes.
        testing::ProgramRun leftover(path_utf8(native() / "bootstrap-update" / entry), {},
                                     {"PATH=/usr/bin:/bin", "ZARNU_BOOTSTRAP_START_CHECK=1",
                                      "ZARNU_TEST_CHECK_PAUSE=/native/bootstrap-update/bin/",
                                      "ZARNU_TEST_CHECK_ANNOUNCE=" + announce.string(),
                                      "ZARNU_TEST_CHECK_HOLD=" + (dir_ / "never").string()},
                                     dir_ / "leftover");
        testing::wait_for_file(announce);
        nlohmann::json identity = native_process_identity(static_cast<std::uint64_t>(leftover.pid()));
        if (!c.same_process) identity["birth"] = "0";
        atomic_write(native() / "bootstrap-update-check.json", identity.dump());

        if (c.uninstall) {
            // The wait only lets the kill land; the leftover never ends by itself.
            NativeInstaller::uninstall({data_, false, std::chrono::seconds(30)}, {});
        } else {
            EXPECT_EQ(run_installed(false), 0) << last_errors_;
            EXPECT_TRUE(installed(update));
            EXPECT_FALSE(fs::exists(native() / "bootstrap-update-check.json"));
        }
        if (c.same_process) {
            // Ended by the kill: a leftover never ends on its own here.
            EXPECT_EQ(leftover.wait(), 128 + SIGKILL);
        } else {
            EXPECT_FALSE(leftover.poll().has_value());
        }
    }
}

// A new bootstrap image for the interruption tests. Run as a start check from
// an image path that holds ZARNU_TEST_CHECK_PAUSE, each one announces the
// check in ZARNU_TEST_CHECK_ANNOUNCE and lingers there (the updating
// bootstrap does the same), so that a test can interrupt the check itself.
std::string failing_image(const std::string& failure) {
    return "#!/bin/sh\n"
           "if [ -n \"$ZARNU_BOOTSTRAP_START_CHECK\" ] && [ -n \"$ZARNU_TEST_CHECK_PAUSE\" ]; then\n"
           "  case \"$0\" in *\"$ZARNU_TEST_CHECK_PAUSE\"*) echo check >> \"$ZARNU_TEST_CHECK_ANNOUNCE\"; sleep 5;; esac\n"
           "fi\n" +
           failure + "\n";
}

// The last two pass a check from the staged tree and fail only where they
// are installed: they read their own path, as an image that looks at its
// neighbours or its install location may.
enum class NewImage { good, crashes, hangs, crashes_where_installed, hangs_where_installed };
enum class Interruption { kill_at_random, kill_at_check, ctrl_c_at_check };

struct InterruptedUpdate {
    NewImage image;
    Interruption interruption;
};

std::string case_name(const ::testing::TestParamInfo<InterruptedUpdate>& info) {
    const char* images[] = {"Good", "Crashing", "Hanging", "CrashingWhereInstalled", "HangingWhereInstalled"};
    const char* interruptions[] = {"KilledAtRandomMoments", "KilledDuringTheStartCheck", "CtrlCDuringTheStartCheck"};
    return std::string(images[static_cast<int>(info.param.image)]) +
           interruptions[static_cast<int>(info.param.interruption)];
}

// The seed of the random kill moments: ZARNU_TEST_SEED repeats a run.
std::uint64_t kill_seed() {
    if (const char* given = std::getenv("ZARNU_TEST_SEED")) return std::stoull(given);
    return std::random_device()();
}

// The installed bootstrap started as a user starts it, while an update is
// pending, and interrupted from outside; then started again and again.
class BootstrapInterruptionKills : public BootstrapApplyTest,
                                  public ::testing::WithParamInterface<InterruptedUpdate> {
protected:
    BootstrapRelease update_release() const {
        switch (GetParam().image) {
            case NewImage::good: return new_release(new_image());
            case NewImage::crashes: return new_release(failing_image("kill -SEGV $$"));
            case NewImage::hangs: return new_release(failing_image("exec sleep 60"));
            case NewImage::crashes_where_installed:
                return new_release(failing_image("case \"$0\" in */native/bootstrap/bin/*) kill -SEGV $$;; esac"));
            case NewImage::hangs_where_installed:
                return new_release(failing_image("case \"$0\" in */native/bootstrap/bin/*) exec sleep 60;; esac"));
        }
        return {};
    }

    std::vector<std::string> environment(const char* pause_at) const {
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
        if (pause_at) {
            environment.push_back(std::string("ZARNU_TEST_CHECK_PAUSE=") + pause_at);
            environment.push_back("ZARNU_TEST_CHECK_ANNOUNCE=" + announce().string());
        }
        return environment;
    }

    fs::path announce() const { return dir_ / "check-announced"; }

    // Starts the installed image with a pending update and stops it: after
    // `delay`, or once a start check runs from an image below `pause_at`.
    // False when the apply ended before it could be interrupted there.
    bool interrupt(std::chrono::microseconds delay, const char* pause_at, int signal, bool group) {
        fs::remove(announce());
        fs::create_directories(dir_ / "interrupted");
        testing::ProgramRun run(path_utf8(image()), {}, environment(pause_at), dir_ / "interrupted");
        bool reached = !pause_at;
        if (pause_at) {
            while (!run.poll() && !fs::exists(announce())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            reached = fs::exists(announce());
        } else {
            std::this_thread::sleep_for(delay);
        }
        if (reached) ::kill(group ? -run.pid() : run.pid(), signal);
        run.wait();
        last_errors_ = run.standard_error();
        // A check child that outlived its parent belongs to the interrupted
        // attempt: it goes with it, as it would with the user's terminal.
        ::kill(-run.pid(), SIGKILL);
        return reached;
    }

    // Every later start exits as the installed good bootstrap does.
    void start_again(int times) {
        fs::create_directories(dir_ / "again");
        for (int time = 0; time < times; ++time) {
            testing::ProgramRun run(path_utf8(image()), {}, environment(nullptr), dir_ / "again");
            EXPECT_EQ(run.wait(std::chrono::seconds(40)), 0) << run.standard_error();
            EXPECT_EQ(run.standard_output(), "started\n") << run.standard_error();
        }
    }

    // The update ended applied (good image) or rejected, with nothing left over.
    void expect_settled(const BootstrapRelease& old, const BootstrapRelease& update) {
        const bool good = GetParam().image == NewImage::good;
        const BootstrapRelease& now = good ? update : old;
        EXPECT_TRUE(installed(now));
        std::vector<std::string> names;
        for (const testing::SnapshotFile& file : now.files) names.push_back(file.path);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(files_below(native() / "bootstrap"), names);
        EXPECT_EQ(testing::read_text(native() / "bootstrap.json"), now.text);
        EXPECT_FALSE(fs::exists(fs::symlink_status(pending())));
        EXPECT_FALSE(fs::exists(native() / "bootstrap-update"));
        EXPECT_FALSE(fs::exists(native() / "bootstrap-old-files"));
        if (good) {
            EXPECT_FALSE(fs::exists(rejected()));
        } else {
            EXPECT_EQ(testing::read_text(rejected()), digest(update.text, "sha256"));
        }
    }
};

TEST_P(BootstrapInterruptionKills, EveryLaterStartRunsAndTheUpdateEndsAppliedOrRejected) {
    const BootstrapRelease old = old_release();
    const BootstrapRelease update = update_release();
    const auto cycle = [&](std::chrono::microseconds delay, const char* pause_at, int signal, bool group) {
        lay_out(old, &update);
        const bool reached = interrupt(delay, pause_at, signal, group);
        SCOPED_TRACE(reached ? "interrupted" : "the apply ended before that point");
        // A start that waits for a check says why before the check begins.
        if (reached && pause_at) {
            EXPECT_NE(last_errors_.find("Checking the updated Zarnu bootstrap before its first start; this takes up "
                                        "to 10 seconds\n"),
                      std::string::npos)
                << last_errors_;
        }
        start_again(2);
        expect_settled(old, update);
    };
    // Start checks run from the staged tree and from the installed tree.
    const char* checks[] = {"/native/bootstrap-update/bin/", "/native/bootstrap/bin/"};
    switch (GetParam().interruption) {
        case Interruption::kill_at_random: {
            const std::uint64_t seed = kill_seed();
            std::cout << "kill moments seeded with " << seed << " (ZARNU_TEST_SEED repeats them)\n";
            RecordProperty("seed", std::to_string(seed));
            std::mt19937_64 random(seed);
            // The whole apply of the small images fits in this span, but
            // for the hanging image's start check, which the other cases cover.
            std::uniform_int_distribution<std::int64_t> moment(0, 400000);
            const int kills = GetParam().image == NewImage::hangs ? 2 : 4;
            for (int kill = 0; kill < kills; ++kill) {
                const std::chrono::microseconds delay(moment(random));
                SCOPED_TRACE("SIGKILL after " + std::to_string(delay.count()) + " us (seed " +
                             std::to_string(seed) + ")");
                cycle(delay, nullptr, SIGKILL, false);
            }
            break;
        }
        case Interruption::kill_at_check:
        case Interruption::ctrl_c_at_check:
            for (const char* check : checks) {
                SCOPED_TRACE(std::string("during the start check below ") + check);
                const bool ctrl_c = GetParam().interruption == Interruption::ctrl_c_at_check;
                cycle({}, check, ctrl_c ? SIGINT : SIGKILL, ctrl_c);
            }
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    , BootstrapInterruptionKills,
    ::testing::Values(InterruptedUpdate{NewImage::good, Interruption::kill_at_random},
                      InterruptedUpdate{NewImage::good, Interruption::kill_at_check},
                      InterruptedUpdate{NewImage::good, Interruption::ctrl_c_at_check},
                      InterruptedUpdate{NewImage::crashes, Interruption::kill_at_random},
                      InterruptedUpdate{NewImage::crashes, Interruption::kill_at_check},
                      InterruptedUpdate{NewImage::crashes, Interruption::ctrl_c_at_check},
                      InterruptedUpdate{NewImage::hangs, Interruption::kill_at_random},
                      InterruptedUpdate{NewImage::hangs, Interruption::kill_at_check},
                      InterruptedUpdate{NewImage::hangs, Interruption::ctrl_c_at_check},
                      InterruptedUpdate{NewImage::crashes_where_installed, Interruption::kill_at_check},
                      InterruptedUpdate{NewImage::crashes_where_installed, Interruption::ctrl_c_at_check},
                      InterruptedUpdate{NewImage::hangs_where_installed, Interruption::kill_at_check},
                      InterruptedUpdate{NewImage::hangs_where_installed, Interruption::ctrl_c_at_check}),
    case_name);

// A small release whose archive is real, for staging: nothing of it runs.
struct PublishedRelease {
    std::vector<testing::SnapshotFile> files;
    std::string archive;
    std::string text;
};

PublishedRelease published_release(const std::string& build, const std::string& bootstrap_bytes,
                                   const std::function<void(nlohmann::json&)>& edit = {}) {
    PublishedRelease result;
    result.files = {{entry, bootstrap_bytes, true},
                    {helper_entry, "#!/bin/sh\nexit 0\n", true},
                    {helper_metadata, "<plist>helper</plist>\n"},
                    {"lib/libzarnu.so", std::string(3000, 'z') + build}};
    result.archive = testing::snapshot_archive(testing::tar_entries(result.files));
    testing::ManifestOptions options;
    options.build_id = build;
    options.executable = entry;
    options.archive_target = "snapshots/bootstrap-" + build + ".tar.zst";
    nlohmann::json document =
        testing::snapshot_document(result.files, result.archive.size(), digest(result.archive, "sha256"), options);
    document["kind"] = "zarnu-bootstrap-release";
    document["bootstrap_abi"] = 1;
    document["shortcut_executable"] = helper_entry;
    document["runtime_lease_abi"] = 1;
    document["application_schema"] = {{"maximum", 1}, {"minimum", 1}};
    if (edit) edit(document);
    result.text = document.dump();
    return result;
}

// An installed data folder and a signed repository that the loopback HTTPS
// server serves, metadata and targets alike.
class BootstrapStageTest : public ::testing::Test {
protected:
    BootstrapStageTest() : tuf_(false) {}

    void SetUp() override { lay_out(); }

    void lay_out() {
        fs::remove_all(data_);
        fs::create_directories(data_ / "native");
        fs::permissions(data_, fs::perms::owner_all);
        testing::write_snapshot_tree(data_ / "native" / "bootstrap", installed_.files);
        testing::record_installation(data_, nlohmann::json::parse(installed_.text));
    }

    // Publishes the release (its descriptor unless `descriptor` is false).
    void publish(const PublishedRelease& release, bool descriptor = true) {
        if (descriptor) tuf_.repository.add_target("targets", bootstrap_manifest_target(), release.text);
        const std::string archive_target = "snapshots/bootstrap-" + parse_json(release.text, 1 << 20).at("build_id").get<std::string>() + ".tar.zst";
        tuf_.repository.add_target("targets", archive_target, release.archive);
        tuf_.start();
        root_text_ = testing::read_text(tuf_.trust / "root.json");
        for (const auto& item : fs::recursive_directory_iterator(tuf_.served))
            if (item.is_regular_file())
                server_.put_file("tuf/metadata/" + item.path().lexically_relative(tuf_.served).string(),
                                 testing::read_text(item.path()));
        if (descriptor) server_.put_file(bootstrap_manifest_target(), release.text);
        server_.put_file(archive_target, release.archive);
    }

    // A fresh client on a trust folder that holds only the first root.
    BootstrapStageResult stage(const ProgressCallback& progress = {}) {
        client_.reset();
        fs::remove_all(tuf_.trust);
        TufClient::initialize(tuf_.trust, root_text_);
        metadata_ = std::make_unique<HttpsTransport>(server_.origin() + "files/tuf/metadata/", server_.ca_bundle(), 0,
                                                     nullptr);
        targets_ = std::make_unique<HttpsTransport>(server_.origin() + "files/", server_.ca_bundle(), 0, nullptr);
        client_ = std::make_unique<TufClient>(tuf_.trust, *metadata_, *targets_, tuf_.limits, [] {
            return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(testing::tuf_test_now));
        });
        return stage_bootstrap_update(data_, *client_, progress);
    }

    std::size_t requests() const { return server_.requests().size(); }

    fs::path native() const { return data_ / "native"; }

    ::testing::AssertionResult staged(const PublishedRelease& release) {
        if (testing::read_text(native() / "bootstrap-update.json") != release.text)
            return ::testing::AssertionFailure() << "the pending record differs";
        try {
            verify_snapshot_tree(SnapshotManifest::parse(parse_json(release.text, 1 << 20)),
                                 native() / "bootstrap-update", {});
        } catch (const std::exception& error) {
            return ::testing::AssertionFailure() << error.what();
        }
        return ::testing::AssertionSuccess();
    }

    std::map<std::string, std::string> installed_files() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : files_below(native() / "bootstrap"))
            files[name] = testing::read_text(native() / "bootstrap" / name);
        return files;
    }

    testing::TufClientFixture tuf_;
    testing::HttpsTestServer server_;
    fs::path data_ = tuf_.folder / "Data";
    PublishedRelease installed_ = published_release("bootstrap-1", "#!/bin/sh\nexit 0 # 1\n");
    PublishedRelease update_ = published_release("bootstrap-2", "#!/bin/sh\nexit 0 # 2\n");
    std::string root_text_;
    std::unique_ptr<HttpsTransport> metadata_;
    std::unique_ptr<HttpsTransport> targets_;
    std::unique_ptr<TufClient> client_;
};

TEST_F(BootstrapStageTest, StagesTheTreeThenOnlyReportsItPending) {
    publish(update_);
    const auto before = installed_files();
    const BootstrapStageResult result = stage();
    EXPECT_TRUE(result.staged);
    EXPECT_EQ(result.status, "staged");
    EXPECT_EQ(result.build_id, "bootstrap-2");
    EXPECT_TRUE(staged(update_));
    EXPECT_FALSE(fs::exists(native() / "bootstrap-downloads"));
    EXPECT_FALSE(fs::exists(native() / "bootstrap-update.partial"));
    EXPECT_EQ(installed_files(), before);
    EXPECT_TRUE(bootstrap_update_pending(data_));

    const std::size_t asked = requests();
    const BootstrapStageResult again = stage_bootstrap_update(data_, *client_, {});
    EXPECT_FALSE(again.staged);
    EXPECT_EQ(again.status, "pending");
    EXPECT_EQ(again.build_id, "");
    EXPECT_EQ(requests(), asked);
}

TEST_F(BootstrapStageTest, ARepositoryWithoutADescriptorPublishesNothing) {
    publish(update_, false);
    const BootstrapStageResult result = stage();
    EXPECT_FALSE(result.staged);
    EXPECT_EQ(result.status, "not_published");
    EXPECT_EQ(result.build_id, "");
    EXPECT_FALSE(bootstrap_update_pending(data_));
}

TEST_F(BootstrapStageTest, TheInstalledDescriptorIsCurrentBeforeARejectedOneIsRefused) {
    publish(update_);
    const std::string archive_path = "/files/snapshots/bootstrap-bootstrap-2.tar.zst";
    struct Case {
        const char* name;
        bool installed;        // the installed descriptor is the published one
        const char* rejected;  // appended to the published descriptor's digest; null: no rejection
        const char* status;
    };
    const Case cases[] = {
        {"installed and rejected", true, "", "current"},
        {"rejected", false, "", "rejected"},
        {"rejected with a newline", false, "\n", "staged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out();
        if (c.installed) atomic_write(native() / "bootstrap.json", update_.text);
        if (c.rejected) atomic_write(native() / "bootstrap-update.rejected", digest(update_.text, "sha256") + c.rejected);
        const std::size_t asked = requests();
        const BootstrapStageResult result = stage();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.staged, std::string(c.status) == "staged");
        EXPECT_EQ(result.build_id, "bootstrap-2");
        EXPECT_EQ(bootstrap_update_pending(data_), result.staged);
        EXPECT_FALSE(fs::exists(native() / "bootstrap-downloads"));
        const auto fetched = server_.requests();
        const bool archive_fetched =
            std::any_of(fetched.begin() + static_cast<std::ptrdiff_t>(asked), fetched.end(),
                        [&](const testing::LoggedRequest& request) { return request.path == archive_path; });
        EXPECT_EQ(archive_fetched, result.staged);
    }
}

TEST_F(BootstrapStageTest, CancellingTheExtractionMarksNothingPendingAndKeepsTheDownloads) {
    publish(update_);
    const fs::path partial = native() / "bootstrap-update.partial";
    EXPECT_ZARNU_CODE(stage([&](std::uint64_t, std::uint64_t) { return !fs::exists(partial); }), "cancelled");
    EXPECT_FALSE(bootstrap_update_pending(data_));
    EXPECT_FALSE(fs::exists(native() / "bootstrap-update"));
    EXPECT_TRUE(fs::exists(native() / "bootstrap-downloads"));

    // The next attempt starts its extraction afresh.
    EXPECT_EQ(stage().status, "staged");
    EXPECT_TRUE(staged(update_));
}

TEST_F(BootstrapStageTest, AFolderWithoutAnInstallationIsRefusedBeforeAnyLock) {
    publish(update_);
    fs::remove(native() / "installation.json");
    EXPECT_ZARNU_ERROR(stage(), "not_installed", "Bootstrap updates need an installed Zarnu");
    EXPECT_FALSE(fs::exists(native() / "bootstrap-update.lock"));
    EXPECT_EQ(requests(), 0u);
}

// Crash loops: a suite of their own, so that ctest can leave them out.
class BootstrapStageCrashes : public BootstrapStageTest {};

TEST_F(BootstrapStageCrashes, ACrashAtAnyStepLeavesTheInstalledTreeAndAWholeUpdateOrNone) {
    publish(update_);
    const auto before = installed_files();
    const auto calls = testing::crash_at_every_call({data_}, [&] { lay_out(); }, [&] { stage(); },
                                                    [&](const host::RecordedCall& call) {
                                                        SCOPED_TRACE(step_name(call));
                                                        EXPECT_EQ(installed_files(), before);
                                                        if (bootstrap_update_pending(data_)) {
                                                            EXPECT_TRUE(staged(update_));
                                                        }
                                                    });
    // The loop reached the move of the whole staged tree into place.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const host::RecordedCall& call) {
        return call == host::RecordedCall{host::FileCall::rename,
                                          {(native() / "bootstrap-update.partial").string(),
                                           (native() / "bootstrap-update").string()},
                                          0};
    }));
}

TEST(BootstrapUpdateContractTest, RefusesWhatThisBuildCannotTakeAsAnUpdate) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"another lease contract", [](nlohmann::json& d) { d["runtime_lease_abi"] = 2; }, "launcher_incompatible",
         "Bootstrap updates require the current native lifetime contract"},
        {"no lease contract", [](nlohmann::json& d) { d.erase("runtime_lease_abi"); }, "launcher_incompatible",
         "Bootstrap updates require the current native lifetime contract"},
        {"no data contract", [](nlohmann::json& d) { d.erase("application_schema"); }, "launcher_incompatible",
         "Bootstrap update data contract is missing"},
        {"a data contract that is no object", [](nlohmann::json& d) { d["application_schema"] = 1; },
         "launcher_incompatible", "Bootstrap update data contract is missing"},
        {"a newer data contract", [](nlohmann::json& d) { d["application_schema"]["maximum"] = 2; },
         "launcher_incompatible", "Bootstrap update data contract is unsupported"},
        {"an extra member", [](nlohmann::json& d) { d["application_schema"]["preferred"] = 1; },
         "launcher_incompatible", "Bootstrap update data contract is unsupported"},
        {"another platform",
         [](nlohmann::json& d) {
             // A whole Linux release: its contract has no launch-document helper.
             d["platform"] = "linux-x86_64";
             d.erase("shortcut_executable");
             for (nlohmann::json& file : d["files"])
                 if (file["path"] == helper_entry) file["mode"] = 420;
         },
         "launcher_incompatible", "Bootstrap update targets another platform"},
        {"another kind", [](nlohmann::json& d) { d["kind"] = "zarnu-launcher-release"; }, "launcher_incompatible",
         "Initial bootstrap schema or ABI is unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PublishedRelease release = published_release("bootstrap-9", "#!/bin/sh\n", c.edit);
        EXPECT_ZARNU_ERROR(validate_bootstrap_update(SnapshotManifest::parse(parse_json(release.text, 1 << 20))),
                           c.code, c.message);
    }
    const PublishedRelease accepted = published_release("bootstrap-9", "#!/bin/sh\n");
    validate_bootstrap_update(SnapshotManifest::parse(parse_json(accepted.text, 1 << 20)));
    EXPECT_EQ(bootstrap_manifest_target(), "bootstrap-macos-aarch64.manifest.json");
}

}  // namespace
}  // namespace zarnu
