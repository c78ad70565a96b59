#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/maintenance_runtime.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;

TEST(MaintenanceCopyFolder, NamesBeginWithThePrefixAndItsDash) {
    struct Case {
        const char* name;
        bool copy;
    };
    const std::vector<Case> cases = {
        {"zarnu-maintenance-", true},        {"zarnu-maintenance-a", true},
        {"zarnu-maintenance-0f3e-x", true},  {"zarnu-maintenance", false},
        {"Zarnu-maintenance-a", false},      {"zarnu-maintenancea", false},
        {"xzarnu-maintenance-a", false},     {"zarnu_maintenance-a", false},
        {"", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(maintenance_copy_folder(fs::path("/home/u") / row.name), row.copy);
    }
    EXPECT_FALSE(maintenance_copy_folder("/tmp/zarnu-maintenance-a/bin")) << "only the last component counts";
}

TEST(MaintenanceRuntimeImage, RefusesEveryImageBelowACopyFolder) {
    const std::string refused = "A temporary maintenance helper cannot start Zarnu";
    struct Case {
        const char* image;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"/tmp/zarnu-maintenance-a/helper", true},
        {"/tmp/zarnu-maintenance-a/x/y/helper", true},
        {"/zarnu-maintenance-/helper", true},
        {"relative/zarnu-maintenance-b/helper", true},
        {"/tmp/zarnu-maintenance/helper", false},
        {"/tmp/x/zarnu-maintenance-a", false},  // the image's own name is no folder
        {"/tmp/ZARNU-MAINTENANCE-A/helper", false},
        {"helper", false},
        {"/helper", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.image);
        if (row.refused) {
            EXPECT_ZARNU_ERROR(require_maintenance_runtime_image(row.image), "maintenance_copy", refused);
        } else {
            EXPECT_NO_THROW(require_maintenance_runtime_image(row.image));
        }
    }
}

TEST(MaintenanceRuntimeImage, ReadsNothingOnDisk) {
    // A copy folder that does not exist, and a link to one, are judged by text alone.
    testing::TempDir dir;
    fs::create_directory(dir / "zarnu-maintenance-real");
    fs::create_directory_symlink(dir / "zarnu-maintenance-real", dir / "plain");
    EXPECT_NO_THROW(require_maintenance_runtime_image(dir / "plain" / "helper"));
    EXPECT_ZARNU_CODE(require_maintenance_runtime_image(dir / "zarnu-maintenance-gone" / "helper"), "maintenance_copy");
}

}  // namespace
}  // namespace zarnu
