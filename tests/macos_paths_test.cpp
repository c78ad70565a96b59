/*
 * Checks how directory_key and path_key turn a path into a text key: a volume part, then the names
 * that lead from the mount point to the place. Most tests build a small tree in a temporary folder
 * and compare keys of different spellings, of places before and after creation, or of mounted
 * views. The refusal tests compare both the error code and the full sentence, so a reworded
 * message fails here. Checks that need another user or a mount run in a callback, report through
 * child_check, and come back as a status.
 */
#include "platform/files/macos_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "file_layer.hpp"
#include "test_support.hpp"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
using macos_paths::directory_key;
using macos_paths::path_key;

const char* const linked = "macOS setup ancestry is linked, unavailable or changed";

// The names part of a key on the root volume; these tests expect the test
// folders there, as on the machines that run them.
std::string names_of(const std::string& key) {
    // The key of "/" has no names after its volume part, so it serves as the prefix to cut off.
    const std::string volume = directory_key("/");
    EXPECT_TRUE(key.starts_with(volume + "/")) << key << " is not on the root volume";
    // The expectation above does not stop the function, so the start is capped at the key's
    // length. A key shorter than the prefix then gives empty names, where substr would otherwise
    // throw.
    return key.substr(std::min(key.size(), volume.size() + 1));
}

TEST(MacosPaths, KeysHaveTheVolumeForm) {
    const std::string root = directory_key("/");
    EXPECT_TRUE(std::regex_match(root, std::regex("macos-apfs-v1/[0-9a-f]{32}/s"))) << root;
    EXPECT_NE(root, "macos-apfs-v1/00000000000000000000000000000000/s");

    TempDir temp;
    fs::create_directory(temp / "Data");
    // The names are the physical path below the mount point.
    const fs::path physical = fs::canonical(temp / "Data");
    // canonical resolves links in the temporary folder's own path, and relative_path drops the
    // leading slash that names_of has also removed.
    EXPECT_EQ(names_of(directory_key(temp / "Data")), physical.relative_path().string());
}

TEST(MacosPaths, EverySpellingOfAPlaceHasOneKey) {
    TempDir temp;
    fs::create_directories(temp / "Data" / "inner");
    write_text(temp / "Data" / "file", "x");
    // As root, a link in a root-owned folder nobody else may write is the
    // system's own and is followed; the test folder is such a folder.
    fs::create_directory_symlink(temp / "Data", temp / "system-link");

    const std::string folder = directory_key(temp / "Data");
    const std::string file = path_key(temp / "Data" / "file");
    // The two reference keys are taken from absolute paths first. The relative spellings below
    // then resolve against this folder.
    ScopedWorkingFolder working(temp.path());
    // The folder "x" is never created, so asking the file system for "x/.." would fail. That
    // spelling gets its key only if the pair is removed by name.
    for (const fs::path& spelling :
         {fs::path("Data"), fs::path("./Data/"), fs::path("Data/inner/.."), temp / "x" / ".." / "Data",
          temp / "system-link", fs::path("system-link/inner/..")}) {
        EXPECT_EQ(directory_key(spelling), folder) << spelling;
        EXPECT_EQ(path_key(spelling), folder) << spelling;
    }
    for (const fs::path& spelling : {fs::path("Data/file"), fs::path("Data/./inner/../file"),
                                     temp / "system-link" / "file"})
        EXPECT_EQ(path_key(spelling), file) << spelling;
}

TEST(MacosPaths, PlacesNotYetCreatedKeepTheirKey) {
    TempDir temp;
    const fs::path folder = temp / "new" / "deeper";
    const fs::path file = temp / "new" / "document.zarnu-launch";
    const std::string folder_before = directory_key(folder);
    const std::string file_before = path_key(file);
    // Nothing exists here yet, so there is no file type for the two functions to disagree about.
    EXPECT_EQ(file_before, directory_key(file));

    fs::create_directories(folder);
    write_text(file, "x");
    EXPECT_EQ(directory_key(folder), folder_before);
    EXPECT_EQ(path_key(file), file_before);
    EXPECT_EQ(names_of(folder_before), fs::canonical(folder).relative_path().string());
}

// No folder is created; the keys of missing places are enough. The first argument is the place and
// the second the folder, so swapping them asks the opposite question, as the last expectations
// show. After the shared text ".../data", "/z" is inside and "-2" is outside.
TEST(MacosPaths, AKeyIsBelowAFolderOnlyAtANameBoundary) {
    TempDir temp;
    const std::string data = directory_key(temp / "data");
    EXPECT_TRUE(macos_paths::key_at_or_below(data, data));
    EXPECT_TRUE(macos_paths::key_at_or_below(path_key(temp / "data" / "z.zarnu-launch"), data));
    EXPECT_TRUE(macos_paths::key_at_or_below(directory_key(temp / "data" / "a" / "b"), data));
    // A sibling whose name merely begins with the folder's name is outside it.
    EXPECT_FALSE(macos_paths::key_at_or_below(directory_key(temp / "data-2"), data));
    EXPECT_FALSE(macos_paths::key_at_or_below(data, directory_key(temp / "data" / "a")));
    EXPECT_FALSE(macos_paths::key_at_or_below(directory_key(temp.path()), data));
}

TEST(MacosPaths, FoldersAndFilesAreToldApart) {
    TempDir temp;
    write_text(temp / "file", "x");
    EXPECT_ZARNU_ERROR(directory_key(temp / "file"), "unsafe_path", linked);
    EXPECT_NO_THROW(path_key(temp / "file"));
    // A file in the middle of a path is never a folder to walk through.
    EXPECT_ZARNU_ERROR(path_key(temp / "file" / "below"), "unsafe_path", linked);
    EXPECT_ZARNU_ERROR(directory_key(temp / "file" / "below" / "deeper"), "unsafe_path", linked);
    ::mkfifo((temp / "fifo").c_str(), 0600);
    // Opening a FIFO for reading normally waits for a writer, so key code that opened it that way
    // would hang here instead of refusing it.
    EXPECT_ZARNU_ERROR(path_key(temp / "fifo"), "unsafe_path", linked);
}

TEST(MacosPaths, UserLinksAreRefusedAnywhereInThePath) {
    TempDir temp;
    fs::create_directories(temp / "Data" / "inner");
    write_text(temp / "Data" / "file", "x");
    const fs::path links = user_link_folder(temp.path());
    fs::create_directory_symlink(temp / "Data", links / "folder");
    fs::create_symlink(temp / "Data" / "file", links / "file");
    // The target does not exist, yet the link itself does. It must not pass for a place that is
    // still to be created.
    fs::create_symlink(temp / "nowhere", links / "dangling");

    for (const fs::path& path : {links / "folder", links / "folder" / "inner", links / "folder" / "missing" / "x",
                                 links / "dangling"}) {
        EXPECT_ZARNU_ERROR(directory_key(path), "unsafe_path", linked);
        EXPECT_ZARNU_ERROR(path_key(path), "unsafe_path", linked);
    }
    // Only path_key is asked: directory_key refuses a plain file with the same sentence, so it
    // would prove nothing about the link.
    EXPECT_ZARNU_ERROR(path_key(links / "file"), "unsafe_path", linked);
}

TEST(MacosPaths, OrdinaryUsersAreRefusedFoldersTheyCannotOpen) {
    TempDir temp;
    fs::create_directories(temp / "closed" / "inner");
    // The outer folder is opened to everybody so that "closed" is the only obstacle on the way to
    // "inner".
    fs::permissions(temp.path(), fs::perms::all);
    fs::permissions(temp / "closed", fs::perms::owner_all);
    const fs::path inner = temp / "closed" / "inner";
    int status = run_as_ordinary_user([&] {
        try {
            directory_key(inner);
        } catch (const Error& error) {
            // The message is compared as a string because comparing it with the constant directly
            // would compare pointers.
            child_check(error.code == "unsafe_path" && std::string(error.what()) == linked, error.what());
            return;
        }
        child_check(false, "a folder the user cannot open was keyed");
    });
    EXPECT_EQ(status, 0);
}

TEST(MacosPaths, OnlyAllowedLocalFileSystemsHaveKeys) {
    const char* const refused = "macOS setup control storage requires a local APFS volume";
    for (const char* path : {"/proc", "/proc/self", "/sys", "/sys/kernel", "/dev", "/dev/pts"}) {
        // Folders this machine does not have are passed over, since a missing place would be
        // judged by its nearest existing parent instead.
        if (!fs::is_directory(path)) continue;
        EXPECT_ZARNU_ERROR(directory_key(path), "unsafe_path", refused);
    }
    EXPECT_ZARNU_ERROR(path_key("/proc/self/status"), "unsafe_path", refused);
}

TEST(MacosPaths, AMountPointHasNoNames) {
    TempDir temp;
    fs::create_directory(temp / "volume");
    const fs::path mount = temp / "volume";
    // This key must be taken before the mount, while the path still belongs to the outer volume.
    const std::string outer = directory_key(mount);
    int status = run_with_tmpfs(mount, 1 << 20, [&] {
        const std::string key = directory_key(mount);
        child_check(std::regex_match(key, std::regex("macos-apfs-v1/[0-9a-f]{32}/s")), "mount point key " + key);
        // The first 46 characters are the 14 of "macos-apfs-v1/" and the 32 hex digits of the
        // volume id.
        child_check(key.substr(0, 46) != outer.substr(0, 46), "tmpfs has its own volume id");
        fs::create_directory(mount / "inside");
        child_check(directory_key(mount / "inside") == key + "/inside", "names below the mount point");
        child_check(path_key(mount / "missing") == key + "/missing", "missing names below the mount point");
    });
    // A status of -1 means the mount was refused, so it is sorted out before the comparison with
    // zero.
    if (status == -1) GTEST_SKIP() << "this machine refuses tmpfs mounts";
    EXPECT_EQ(status, 0);
}

TEST(MacosPaths, AFolderSeenThroughABindMountKeepsItsKey) {
    TempDir temp;
    fs::create_directories(temp / "source" / "inner");
    fs::create_directory(temp / "view");
    const std::string inner = directory_key(temp / "source" / "inner");
    const std::string missing = path_key(temp / "source" / "inner" / "later");
    const fs::path view = temp / "view";
    int status = run_with_bind_mount(temp / "source", view, [&] {
        // The path now runs through "view", but the key must still equal the one taken through
        // "source".
        child_check(directory_key(view / "inner") == inner, "bound folder " + directory_key(view / "inner"));
        child_check(path_key(view / "inner" / "later") == missing, "bound missing place");
    });
    if (status == -1) GTEST_SKIP() << "this machine refuses bind mounts";
    EXPECT_EQ(status, 0);
}

TEST(MacosPaths, NamesAreDecomposedButKeepTheirCaseOnCaseSensitiveVolumes) {
    TempDir temp;
    fs::create_directory(temp / "Data");
    fs::create_directory(temp / "data");
    EXPECT_NE(directory_key(temp / "Data"), directory_key(temp / "data"));
    // Composed and decomposed spellings of one name name one place.
    const std::string composed = directory_key(temp / "caf\xC3\xA9");
    EXPECT_EQ(directory_key(temp / "cafe\xCC\x81"), composed);
    EXPECT_TRUE(composed.ends_with("/cafe\xCC\x81")) << composed;
    // The byte FF occurs in no valid UTF-8 text. The escape ends there because "n" is not a hex
    // digit.
    EXPECT_ZARNU_ERROR(directory_key(temp / "bad\xFFname"), "unsafe_path", "macOS setup names must be valid UTF-8");
}

TEST(MacosPaths, PathsAreBounded) {
    const char* const ordinary = "macOS setup needs a bounded ordinary destination";
    EXPECT_ZARNU_ERROR(directory_key(""), "unsafe_path", ordinary);
    // The explicit length of 8 keeps the NUL and the "b" after it; without it the text would end
    // at "/tmp/a".
    EXPECT_ZARNU_ERROR(directory_key(fs::path(std::string("/tmp/a\0b", 8))), "unsafe_path", ordinary);
    // Starting from one byte and adding two at a time, the text reaches exactly 4097 bytes, one
    // more than the relative path below.
    std::string long_text = "/";
    while (long_text.size() < 4097) long_text += "a/";
    EXPECT_ZARNU_ERROR(directory_key(long_text.substr(0, 4097)), "unsafe_path", ordinary);

    TempDir temp;
    ScopedWorkingFolder working(temp.path());
    std::string relative;
    while (relative.size() + 100 <= 4096) relative += std::string(99, 'r') + "/";
    // Forty pieces of 100 bytes make 4000, and 96 more make 4096. The relative text is itself
    // within the bound, and only putting the working folder in front makes it too long, hence the
    // different sentence.
    relative += std::string(4096 - relative.size(), 'r');
    EXPECT_ZARNU_ERROR(directory_key(relative), "unsafe_path", "macOS setup needs a bounded absolute destination");
}

TEST(MacosPaths, AtMost256ComponentsAreWalked) {
    TempDir temp;
    const fs::path base = fs::canonical(temp.path());
    // The root is not counted as a component. If the temporary folder has 2 names, the loop adds
    // 254 to reach 256, and one more must be refused.
    const fs::path below_root = base.relative_path();
    const auto depth = static_cast<std::size_t>(std::distance(below_root.begin(), below_root.end()));
    fs::path path = base;
    for (std::size_t count = depth; count < 256; ++count) path /= "a";
    EXPECT_NO_THROW(directory_key(path));
    EXPECT_ZARNU_ERROR(directory_key(path / "a"), "unsafe_path", "macOS setup ancestry exceeds its bound");
}

}  // namespace
}  // namespace zarnu::testing
