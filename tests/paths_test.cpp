/*
 * Checks the path rules from plain text up to real folders. Text checks come first and need no
 * disk: relative paths under two rule sets, length limits and byte-exact conversion. The later
 * tests change HOME or the working folder, or build links in temporary folders, to see which links
 * are refused, followed or left as written. Error texts shared by several tests are constants, and
 * environment changes are undone by a guard object.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "platform/paths/paths.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An empty result means the path was accepted, so a table can hold acceptance and refusal in one
// column. An exception of another type is not caught here and fails the test.
std::string relative_path_error(const std::string& text, bool portable) {
    try {
        validate_relative_path(text, portable);
        return "";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, "unsafe_path");
        return error.what();
    }
}

const std::string whole = "Path must be a safe relative path";
const std::string component = "Path contains an unsafe component";
const std::string not_portable = "Path is not portable across supported platforms";
const std::string reserved = "Path uses a reserved platform name";
const std::string trailing = "Trailing path separator is not allowed";

TEST(ValidateRelativePath, BothRuleSets) {
    struct Case {
        std::string text;
        std::string portable_error;
        std::string plain_error;
    };
    // The NUL row gives its length, because a plain literal would end at the NUL and test just
    // "a". Reserved names match without regard to case on the part before the first dot:
    // "CON.tar.zst" is refused, while "nul-device" and ".con" pass.
    const std::vector<Case> cases{
        {"a/b.txt", "", ""},
        {"", whole, whole},
        {"/a", whole, whole},
        {"a\\b", whole, whole},
        {std::string("a\0b", 3), whole, whole},
        {"a/b/", trailing, trailing},
        {"a//b", component, component},
        {"./a", component, component},
        {"a/..", component, component},
        {"a:b", component, component},
        {"name.", not_portable, ""},
        {"name ", not_portable, ""},
        {"what?", not_portable, ""},
        {"a<b", not_portable, ""},
        {"tab\tname", not_portable, ""},
        {"COM1", reserved, ""},
        {"dir/con.txt", reserved, ""},
        {"Aux.json", reserved, ""},
        {"lpt3.tar.zst", reserved, ""},
        {"CON.tar.zst", reserved, ""},
        {"nul", reserved, ""},
        {"COM10", "", ""},
        {"COM0", "", ""},
        {"console", "", ""},
        {"nul-device", "", ""},
        {".con", "", ""},
        {"caf\xc3\xa9/\xe6\x97\xa5", "", ""},
        {"del\x7f", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relative_path_error(c.text, true), c.portable_error) << c.text;
        EXPECT_EQ(relative_path_error(c.text, false), c.plain_error) << c.text;
    }
}

TEST(ValidateRelativePath, LengthBounds) {
    std::string name255(255, 'n');
    EXPECT_EQ(relative_path_error(name255, true), "");
    EXPECT_EQ(relative_path_error(name255 + "n", true), component);
    // Each round adds 199 letters and a slash. After 20 rounds the text has 4000 bytes, and 96
    // more letters make 4096. One extra "q" gives a last component of 97 bytes, far below 255, so
    // just the total length can be refused.
    std::string long_path;
    while (long_path.size() + 200 < 4096) long_path += std::string(199, 'p') + "/";
    long_path += std::string(4096 - long_path.size(), 'q');
    ASSERT_EQ(long_path.size(), 4096u);
    EXPECT_EQ(relative_path_error(long_path, true), "");
    EXPECT_EQ(relative_path_error(long_path + "q", true), whole);
}

TEST(PathText, NulBytesRefusedAndBytesKept) {
    EXPECT_ZARNU_ERROR(path_from_utf8(std::string("a\0b", 3)), "unsafe_path", "Native path contains a NUL byte");
    EXPECT_ZARNU_CODE(native_length(std::string("\0", 1)), "unsafe_path");
    // The bytes ff fe are not valid UTF-8, yet they must survive the round trip unchanged.
    const std::string text = "/x/\xff\xfe/caf\xc3\xa9";
    EXPECT_EQ(path_utf8(path_from_utf8(text)), text);
    // Length is in bytes, not characters: three letters plus the two bytes of the accented one.
    EXPECT_EQ(native_length("caf\xc3\xa9"), 5u);
    EXPECT_NO_THROW(require_path_room("/", "/a", 1u << 20));
}

// Puts one environment variable back when the scope ends, also after a failed assertion. The value
// is copied, since setenv may invalidate what getenv returned, and an unset variable stays
// distinct from an empty one. The name is kept as a pointer and must outlive the guard.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
    }
    ~EnvironmentGuard() {
        if (saved_) setenv(name_, saved_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(UserDataRoot, NeedsAnAbsoluteHome) {
    EnvironmentGuard guard("HOME");
    // The closing slash must not show up as a doubled separator in the result.
    setenv("HOME", "/Users/a/", 1);
    EXPECT_EQ(user_data_root(), fs::path("/Users/a/Library/Application Support/Zarnu"));
    for (const char* bad : {"", "relative/home"}) {
        setenv("HOME", bad, 1);
        EXPECT_ZARNU_ERROR(user_data_root(), "user_path", "HOME must identify an absolute user directory");
    }
    unsetenv("HOME");
    EXPECT_ZARNU_CODE(user_data_root(), "user_path");
}

class SafeJoin : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root;
    void SetUp() override {
        root = dir / "root";
        fs::create_directories(root / "real/b");
        // The link stays inside the root, so a refusal is about the link itself, not about where
        // it leads.
        fs::create_directory_symlink(root / "real", root / "a");
    }
};

TEST_F(SafeJoin, RefusesALinkOnTheWay) {
    EXPECT_ZARNU_ERROR(safe_join(root, "a/b", true), "unsafe_path", "Managed path contains a symbolic link");
    EXPECT_ZARNU_ERROR(safe_join(root, "a", true), "unsafe_path", "Managed path contains a symbolic link");
    EXPECT_EQ(safe_join(root, "real/b", true), root / "real/b");
    // Components that do not exist yet are accepted.
    EXPECT_EQ(safe_join(root, "new/deeper", true), root / "new/deeper");
    // The text rules come before the look at the disk: ".." is refused as a component, although
    // the path would end at the link "a".
    EXPECT_ZARNU_ERROR(safe_join(root, "x/../a", true), "unsafe_path", component);
}

TEST_F(SafeJoin, TheRootItselfIsNotInspected) {
    fs::create_directory_symlink(root, dir / "root-link");
    EXPECT_EQ(safe_join(dir / "root-link", "real/b", true), dir / "root-link" / "real/b");
}

class ResolveSystemLinks : public ::testing::Test {
protected:
    TempDir dir;
    fs::path system_folder, user_folder;
    void SetUp() override {
        // The test's own folder is root-owned without group or other write,
        // so as root the links made in it are the system's own.
        system_folder = dir / "system";
        fs::create_directory(system_folder);
        chmod(system_folder.c_str(), 0755);
        user_folder = dir / "user";
        fs::create_directory(user_folder);
        // Root owns this folder too, but others may write to it, so links in it do not count as
        // the system's.
        chmod(user_folder.c_str(), 0777);
        fs::create_directories(dir / "private/tmp");
    }
};

TEST_F(ResolveSystemLinks, FollowsOnlySystemLinks) {
    ASSERT_EQ(geteuid(), 0u) << "system links are the superuser's";
    // A relative target counts from the folder holding the link: system/../private/tmp. The
    // missing "x" is carried over as written.
    fs::create_directory_symlink("../private/tmp", system_folder / "tmp");
    EXPECT_EQ(resolve_system_links(system_folder / "tmp/x"), dir / "private/tmp/x");
    fs::create_directory(dir / "private/tmp/present");
    EXPECT_EQ(resolve_system_links(system_folder / "tmp/present/y"), dir / "private/tmp/present/y");

    fs::create_directory_symlink(dir / "private/tmp", user_folder / "tmp");
    EXPECT_EQ(resolve_system_links(user_folder / "tmp/x"), user_folder / "tmp/x");
}

TEST_F(ResolveSystemLinks, RelativeAndDottedSpellings) {
    fs::create_directory_symlink(dir / "private/tmp", system_folder / "abs");
    // The working folder belongs to the whole process, so it is put back after the relative path
    // has been resolved.
    auto previous = fs::current_path();
    fs::current_path(system_folder);
    // The dot goes, "z/.." cancels out although z does not exist, and "w" stays under the link's
    // target.
    EXPECT_EQ(resolve_system_links("abs/./z/../w"), dir / "private/tmp/w");
    fs::current_path(previous);
}

TEST_F(ResolveSystemLinks, LoopsStopAfterSixteen) {
    fs::create_symlink("loop", system_folder / "loop");
    EXPECT_ZARNU_ERROR(resolve_system_links(system_folder / "loop/x"), "unsafe_path", "Too many system links in a path");
}

}  // namespace
}  // namespace zarnu
