/*
 * Builds two files of equal bytes, a hard link and a symbolic link in a temporary folder, then
 * asks same_entry about pairs of them in both orders, since the answer must not depend on which
 * path comes first.
 */
#include "platform/paths/path_checks.hpp"

#include "file_layer.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SameEntry, ComparesTheNamedNodesWithoutFollowingALink) {
    TempDir dir;
    const fs::path links = testing::user_link_folder(dir.path());
    // Both files hold "x", so a comparison by content would wrongly call them the same.
    testing::write_text(dir / "file", "x");
    testing::write_text(dir / "other", "x");
    fs::create_hard_link(dir / "file", dir / "second name");
    fs::create_symlink(dir / "file", links / "link");

    struct Case {
        const char* name;
        fs::path left;
        fs::path right;
        bool same;
    };
    // A missing name is not even the same as itself: without a node there is nothing to match, so
    // false does not prove that two nodes exist.
    const Case cases[] = {
        {"one name twice", dir / "file", dir / "file", true},
        {"two names of one file", dir / "file", dir / "second name", true},
        {"two files of equal bytes", dir / "file", dir / "other", false},
        {"a link and the file it names", links / "link", dir / "file", false},
        {"a link twice", links / "link", links / "link", true},
        {"a missing name twice", dir / "missing", dir / "missing", false},
        {"a missing name and a file", dir / "missing", dir / "file", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(posix_files::same_entry(row.left, row.right), row.same);
        EXPECT_EQ(posix_files::same_entry(row.right, row.left), row.same);
    }
}

}  // namespace
}  // namespace zarnu
