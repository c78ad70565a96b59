/*
 * Checks two ways of asking whether a path is there, against real files, links, a pipe and a
 * socket in a temporary folder. entry_exists looks at the entry itself, so a link counts even if
 * it leads nowhere; when the system cannot tell, it throws, or answers true if
 * UnreadableEntry::present is passed. exists_following_links judges what a link leads to. The last
 * test asks again as a user who may not enter the folder.
 */
#include "platform/files/entry_presence.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "file_layer.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(EntryExists, AnyKindOfEntryIsThereAndNoLinkIsFollowed) {
    TempDir dir;
    const fs::path links = testing::user_link_folder(dir.path());
    fs::create_directory(dir / "folder");
    testing::write_text(dir / "file", "x");
    fs::create_symlink(dir / "nowhere", links / "dangling");
    fs::create_symlink(dir / "folder", links / "to folder");
    // The link names itself, which is possible because a target is not checked when a link is
    // made. Following it fails with too many links, while looking at the link itself works.
    fs::create_symlink(links / "loop", links / "loop");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket").string();
    // Strictly less, so that strcpy also has room for the closing NUL.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding alone creates the socket's entry in the folder; nothing has to listen or connect.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // A bool could not express the third outcome, in which the system reports an error that does
    // not mean absence.
    enum class Answer { absent, present, unreadable };
    struct Case {
        const char* name;
        fs::path path;
        Answer answer;
    };
    const Case cases[] = {
        {"missing entry", dir / "missing", Answer::absent},
        {"entry below a missing folder", dir / "missing" / "x", Answer::absent},
        {"entry below a file", dir / "file" / "x", Answer::absent},
        {"file", dir / "file", Answer::present},
        {"folder", dir / "folder", Answer::present},
        {"dangling link", links / "dangling", Answer::present},
        {"link to a folder", links / "to folder", Answer::present},
        {"link to itself", links / "loop", Answer::present},
        {"named pipe", dir / "fifo", Answer::present},
        {"socket", dir / "socket", Answer::present},
        // The system cannot say whether it is there: too many links on the way.
        {"entry below a link that loops", links / "loop" / "x", Answer::unreadable},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.answer == Answer::unreadable) {
            EXPECT_THROW(entry_exists(row.path), fs::filesystem_error);
        } else {
            EXPECT_EQ(entry_exists(row.path), row.answer == Answer::present);
        }
        // With this argument the unreadable row turns from an exception into true, so false is
        // left for the rows that are certainly absent.
        EXPECT_EQ(entry_exists(row.path, UnreadableEntry::present), row.answer != Answer::absent);
    }
    ::close(listener);
}

TEST(ExistsFollowingLinks, OnlyWhatALinkLeadsToCounts) {
    TempDir dir;
    const fs::path links = testing::user_link_folder(dir.path());
    fs::create_directory(dir / "folder");
    testing::write_text(dir / "file", "x");
    fs::create_symlink(dir / "nowhere", links / "dangling");
    fs::create_symlink(dir / "file", links / "to file");
    fs::create_symlink(links / "loop", links / "loop");
    // Both broken links count as absent here, the looping one without an exception, whereas
    // entry_exists finds both.
    const struct {
        const char* name;
        fs::path path;
        bool there;
    } cases[] = {
        {"missing entry", dir / "missing", false},
        {"file", dir / "file", true},
        {"folder", dir / "folder", true},
        {"link to a file", links / "to file", true},
        {"dangling link", links / "dangling", false},
        {"link to itself", links / "loop", false},
        {"entry below a file", dir / "file" / "x", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(exists_following_links(row.path), row.there);
    }
}

TEST(EntryExists, AFolderTheUserCannotEnterHidesWhatIsInIt) {
    TempDir dir;
    testing::write_text(dir / "file", "x");
    int status = testing::run_as_ordinary_user([&] {
        // The ordinary user cannot enter the test's folder, so neither name can be looked at.
        for (const fs::path& path : {dir / "file", dir / "missing"}) {
            testing::child_check(entry_exists(path, UnreadableEntry::present), "unreadable counted as absent");
            // Stays false if the call returns normally or fails with another code, so nothing but
            // a permission error passes the check below.
            bool raised = false;
            try {
                entry_exists(path);
            } catch (const fs::filesystem_error& error) {
                raised = error.code() == std::errc::permission_denied;
            }
            testing::child_check(raised, "no permission error raised");
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zarnu
