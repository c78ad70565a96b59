#include "app/bootstrap_update.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/native_install.hpp"
#include "file_layer.hpp"
#include "platform/native_lock.hpp"
#include "test_support.hpp"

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

}  // namespace
}  // namespace zarnu
