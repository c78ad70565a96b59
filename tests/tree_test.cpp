#include "platform/tree.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "file_layer.hpp"
#include "host/file_calls.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using host::FileCall;
using host::FileFault;
using testing::TempDir;

class PlainTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Links that stand for a user's own must not sit in a root-only folder.
        fs::permissions(dir_.path(), fs::perms(0777));
        fs::create_directories(root() / "sub");
        testing::write_text(root() / "ten", std::string(10, 'x'));
        testing::write_text(root() / "sub" / "twenty", std::string(20, 'y'));
    }
    fs::path root() const { return dir_ / "tree"; }

    TempDir dir_;
};

TEST_F(PlainTree, MeasuresTheBytesOfItsFiles) {
    EXPECT_EQ(tree_bytes(root(), 100), 30u);
    EXPECT_EQ(tree_bytes(root() / "sub", 1), 20u);
    EXPECT_EQ(tree_bytes(dir_ / "missing", 0), 0u);
    fs::create_directory(dir_ / "empty");
    EXPECT_EQ(tree_bytes(dir_ / "empty", 0), 0u);
}

TEST_F(PlainTree, BoundsTheNumberOfEntries) {
    EXPECT_EQ(tree_bytes(root(), 3), 30u);
    EXPECT_ZARNU_ERROR(tree_bytes(root(), 2), "size_limit", "Directory entry count exceeds bounds");
}

TEST_F(PlainTree, RefusesLinksSpecialFilesAndUnportableNames) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* message;
    };
    const Case cases[] = {
        {"link inside", [](const fs::path& r) { fs::create_symlink("ten", r / "sub" / "link"); },
         "Managed path contains a symbolic link"},
        {"folder link", [](const fs::path& r) { fs::create_directory_symlink(r / "sub", r / "alias"); },
         "Managed path contains a symbolic link"},
        {"fifo", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "sub" / "pipe").c_str(), 0600), 0); },
         "Tree contains a link or special file"},
        {"socket",
         [](const fs::path& r) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::string path = (r / "sock").string();
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, path.c_str(), path.size());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         "Tree contains a link or special file"},
        {"reserved name", [](const fs::path& r) { testing::write_text(r / "sub" / "con.txt", ""); },
         "Path uses a reserved platform name"},
        {"trailing dot", [](const fs::path& r) { testing::write_text(r / "name.", ""); },
         "Path is not portable across supported platforms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::permissions(dir.path(), fs::perms(0777));
        fs::path r = dir / "tree";
        fs::create_directories(r / "sub");
        testing::write_text(r / "ten", "0123456789");
        c.make(r);
        EXPECT_ZARNU_ERROR(tree_bytes(r, 100), "unsafe_path", c.message);
        EXPECT_ZARNU_ERROR(remove_plain_tree(r), "unsafe_path", c.message);
        EXPECT_TRUE(fs::exists(r / "ten"));
    }
}

TEST_F(PlainTree, RefusesARootThatIsNotAPlainFolder) {
    fs::create_directory_symlink(root(), dir_ / "alias");
    EXPECT_ZARNU_ERROR(tree_bytes(dir_ / "alias", 100), "unsafe_path", "Expected a plain directory");
    EXPECT_ZARNU_ERROR(tree_bytes(root() / "ten", 100), "unsafe_path", "Expected a plain directory");
    EXPECT_ZARNU_ERROR(remove_plain_tree(dir_ / "alias"), "unsafe_path", "Tree cleanup requires an ordinary directory");
    EXPECT_ZARNU_ERROR(remove_plain_tree(root() / "ten"), "unsafe_path", "Tree cleanup requires an ordinary directory");
    EXPECT_TRUE(fs::exists(root() / "ten"));
}

TEST_F(PlainTree, RemovesTheTreeAndFlushesItsParent) {
    FileFault counting(FileCall::flush, EIO, FileFault::always);
    remove_plain_tree(root());
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(counting.calls(), 1u);
    remove_plain_tree(root());
    EXPECT_EQ(counting.calls(), 1u);
}

TEST(RemovePathQuietly, AnswersWhetherTheRemovalWentWell) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    testing::write_text(dir / "a" / "b" / "file", "x");
    EXPECT_TRUE(remove_path_quietly(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(remove_path_quietly(dir / "missing"));

    fs::create_directory(dir / "locked");
    testing::write_text(dir / "locked" / "x", "x");
    int status = testing::run_as_ordinary_user([&] {
        // The ordinary user cannot enter the test's folder at all.
        testing::child_check(!remove_path_quietly(dir / "locked" / "x"), "reported success");
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(dir / "locked" / "x"));
}

}  // namespace
}  // namespace zarnu
