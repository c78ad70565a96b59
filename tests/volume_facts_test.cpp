/*
 * Checks what the host layer reports about a folder that is already open: mount facts, volume
 * attributes and the current path. Each test opens a folder through Descriptor and passes the raw
 * descriptor to the queries, which return 0 on success and fill an output argument. Expected
 * values come from the running machine, so absent folders and refused mounts are skipped.
 */
#include "host/volume_facts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "file_layer.hpp"
#include "host/physical_path.hpp"
#include "test_support.hpp"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;

// Owns one open folder for the length of a scope. A failed open, including one on a path that is
// not a directory, leaves value at -1, which the destructor does not close.
class Descriptor {
public:
    explicit Descriptor(const fs::path& path) : value(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
    int value;
};

bool is_zero(const std::array<std::uint8_t, 16>& bytes) {
    for (std::uint8_t byte : bytes)
        if (byte != 0) return false;
    return true;
}

TEST(VolumeFacts, TheRootVolumeIsLocalWithAStableId) {
    Descriptor root("/");
    ASSERT_GE(root.value, 0);
    host::VolumeStatus status;
    ASSERT_EQ(host::volume_status(root.value, status), 0);
    EXPECT_EQ(status.mount_point, "/");
    EXPECT_EQ(status.mount_root, "/");
    EXPECT_TRUE(status.local) << status.file_system;

    host::VolumeAttributes first;
    host::VolumeAttributes second;
    ASSERT_EQ(host::volume_attributes(root.value, first), 0);
    TempDir temp;
    // The second reading goes through another folder and descriptor, so an id derived from either
    // would break the equality below.
    Descriptor inside(temp.path());
    ASSERT_EQ(host::volume_attributes(inside.value, second), 0);
    EXPECT_FALSE(is_zero(first.uuid));
    EXPECT_EQ(first.uuid, second.uuid);
    EXPECT_TRUE(first.case_reported);
    EXPECT_TRUE(first.case_sensitive);
}

TEST(VolumeFacts, PseudoFileSystemsAreNotLocalVolumes) {
    for (const char* path : {"/proc", "/sys", "/dev"}) {
        Descriptor folder(path);
        if (folder.value < 0) continue;
        host::VolumeStatus status;
        ASSERT_EQ(host::volume_status(folder.value, status), 0) << path;
        // Holds only if the folder is itself a mount point, not a plain folder inside the root
        // mount.
        EXPECT_EQ(status.mount_point, path);
        EXPECT_FALSE(status.local) << path << " " << status.file_system;
    }
}

// Linux mount tables write space, tab and backslash as \040, \011 and \134, so a name left in that
// form would not equal the real path.
TEST(VolumeFacts, MountPointsAreReadBackUnescaped) {
    TempDir temp;
    const fs::path mount = temp / "a volume\twith\\odd names";
    fs::create_directory(mount);
    int status = run_with_tmpfs(mount, 1 << 20, [&] {
        Descriptor folder(mount);
        host::VolumeStatus facts;
        child_check(host::volume_status(folder.value, facts) == 0, "status of the tmpfs");
        child_check(facts.mount_point == mount.string(), "mount point " + facts.mount_point);
        child_check(facts.file_system == "tmpfs" && facts.local && facts.mount_root == "/", "tmpfs facts");
        host::VolumeAttributes attributes;
        child_check(host::volume_attributes(folder.value, attributes) == 0 && !is_zero(attributes.uuid),
                    "tmpfs volume id");
        Descriptor root("/");
        host::VolumeStatus root_facts;
        child_check(host::volume_status(root.value, root_facts) == 0 && root_facts.identity != facts.identity,
                    "each mount has its own identity");
    });
    if (status == -1) GTEST_SKIP() << "this machine refuses tmpfs mounts";
    EXPECT_EQ(status, 0);
}

TEST(VolumeFacts, ClosedDescriptorsHaveNoFacts) {
    host::VolumeStatus status;
    host::VolumeAttributes attributes;
    EXPECT_NE(host::volume_status(-1, status), 0);
    EXPECT_NE(host::volume_attributes(-1, attributes), 0);
    EXPECT_FALSE(host::physical_path(-1));
}

// A descriptor follows the directory, not its name, so the same one must yield both paths.
// canonical resolves symbolic links and needs an existing path, hence each expectation is computed
// while that name exists.
TEST(PhysicalPath, NamesTheOpenedFolderAfterItMoved) {
    TempDir temp;
    fs::create_directory(temp / "before");
    Descriptor folder(temp / "before");
    EXPECT_EQ(host::physical_path(folder.value), fs::canonical(temp / "before").string());
    fs::rename(temp / "before", temp / "after");
    EXPECT_EQ(host::physical_path(folder.value), fs::canonical(temp / "after").string());
}

}  // namespace
}  // namespace zarnu::testing
