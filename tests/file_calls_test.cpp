/*
 * Tests the layer that file operations pass through, file_calls(), and the scoped objects that
 * step into it. FileFault makes chosen calls fail, FileCrash kills the process in place of a call,
 * and FileCallRecorder lists the calls made. Each works from its construction to the end of its
 * scope, and where two faults or two recorders nest, the inner one takes the calls. The last test
 * compares two forms of crash_at_every_call, one that really kills and one that replays saved
 * states.
 */
#include "host/file_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <thread>

#include "file_layer.hpp"
#include "test_support.hpp"

namespace zarnu::host {

// Has to live in the namespace of RecordedCall, because GoogleTest finds PrintTo through
// argument-dependent lookup and would otherwise fall back to its generic output.
void PrintTo(const RecordedCall& call, std::ostream* out) {
    *out << file_call_name(call.call);
    for (const std::string& file : call.files) *out << " " << file;
    if (call.error != 0) *out << " errno " << call.error;
}

}  // namespace zarnu::host

namespace zarnu {
namespace {

using host::file_calls;
using host::FileCall;
using host::FileCallRecorder;
using host::FileCrash;
using host::FileFault;
using host::RecordedCall;
using testing::TempDir;

// Makes n flush calls on fd and returns the errno of each (0 for success).
std::vector<int> flush_outcomes(int fd, int n) {
    std::vector<int> outcomes;
    for (int i = 0; i < n; ++i) {
        // Cleared first, so that a failure that sets no errno does not show the value of an
        // earlier call.
        errno = 0;
        outcomes.push_back(file_calls().flush(fd) == 0 ? 0 : errno);
    }
    return outcomes;
}

class FileCallsTest : public ::testing::Test {
protected:
    // Opens the folder itself, which gives the tests a descriptor that can be flushed and can
    // serve as the base for relative names.
    void SetUp() override { fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    void TearDown() override { ::close(fd_); }
    TempDir dir_;
    int fd_ = -1;
};

TEST_F(FileCallsTest, AFaultSkipsThenFailsThenLetsCallsThrough) {
    // Skips 1 call, then fails 2: the first flush passes, the second and third fail, the last two
    // pass. calls() counts all five, not just the failed ones.
    FileFault fault(FileCall::flush, EIO, 1, 2);
    EXPECT_EQ(flush_outcomes(fd_, 5), (std::vector<int>{0, EIO, EIO, 0, 0}));
    EXPECT_EQ(fault.calls(), 5u);
    EXPECT_EQ(fault.failures(), 2u);
}

TEST_F(FileCallsTest, FaultsNestAndEndWithTheirScope) {
    {
        FileFault outer(FileCall::flush, ENOSPC);
        {
            // Hides the outer fault completely. Its second flush succeeds instead of failing with
            // ENOSPC, and neither of the two calls here is counted by the outer fault, whose count
            // is 1 afterwards.
            FileFault inner(FileCall::flush, EDQUOT, 0, 1);
            EXPECT_EQ(flush_outcomes(fd_, 2), (std::vector<int>{EDQUOT, 0}));
        }
        EXPECT_EQ(flush_outcomes(fd_, 1), (std::vector<int>{ENOSPC}));
        EXPECT_EQ(outer.calls(), 1u);
    }
    EXPECT_EQ(flush_outcomes(fd_, 1), (std::vector<int>{0}));
}

TEST_F(FileCallsTest, AFaultTouchesOnlyItsOwnCall) {
    FileFault fault(FileCall::write, ENOSPC);
    EXPECT_EQ(file_calls().flush(fd_), 0);
    int file = file_calls().create(AT_FDCWD, (dir_ / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    errno = 0;
    EXPECT_EQ(file_calls().write(file, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    // pwrite is a call of its own kind, so the fault on write leaves it alone even for the same
    // file.
    EXPECT_EQ(file_calls().pwrite(file, "x", 1, 0), 1);
    ::close(file);
}

// Makes the folders in order, each holding a file written before the next
// folder is made.
void make_folders_with_files(const std::filesystem::path& root, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::string folder = (root / name).string();
        if (file_calls().make_directory(AT_FDCWD, folder.c_str(), 0700) != 0) throw std::runtime_error("mkdir");
        int file = file_calls().create(AT_FDCWD, (folder + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                       0600);
        // A short write counts as a failure too, since the crash test later compares the file's
        // bytes with the folder's name.
        if (file < 0 || file_calls().write(file, name.data(), name.size()) != static_cast<ssize_t>(name.size()))
            throw std::runtime_error("write");
        ::close(file);
    }
}

TEST_F(FileCallsTest, ACrashEndsTheProcessInPlaceOfTheChosenCall) {
    const std::vector<std::string> names{"a", "b", "c", "d"};
    struct Case {
        std::uint64_t skip;
        std::vector<std::string> left;
    };
    // The skip is the number of folders made before the kill: with 3, the folders a, b and c are
    // complete and the fourth is never made.
    const std::vector<Case> cases{{0, {}}, {1, {"a"}}, {3, {"a", "b", "c"}}};
    for (const Case& c : cases) {
        TempDir root;
        // The kill takes the whole process, so the operation runs in a child. Its death comes back
        // as 128 plus the signal number.
        int status = testing::run_in_child([&] {
            FileCrash crash(FileCall::make_directory, c.skip);
            make_folders_with_files(root.path(), names);
        });
        EXPECT_EQ(status, 128 + SIGKILL) << "skip " << c.skip;
        EXPECT_EQ(testing::folder_names(root.path()), c.left) << "skip " << c.skip;
        for (const std::string& name : c.left) EXPECT_EQ(testing::read_text(root / name / "file"), name);
    }
    // Past the crash's call, or once its scope ended, calls go through.
    TempDir root;
    // The first crash would strike at the next folder, but its scope has ended by then. The second
    // skips 4 calls, and four names make exactly 4 folders, so its turn never comes.
    EXPECT_EQ(testing::run_in_child([&] {
                  { FileCrash ended(FileCall::make_directory, 0); }
                  FileCrash later(FileCall::make_directory, 4);
                  make_folders_with_files(root.path(), names);
              }),
              0);
    EXPECT_EQ(testing::folder_names(root.path()), names);
}

TEST_F(FileCallsTest, ARecorderListsCallsInOrderWithTheFilesTheyTouch) {
    const std::string folder = dir_.path().string();
    FileCallRecorder recorder;
    // A name given relative to a descriptor is recorded as a full path, and later calls on the
    // open file are listed under that same path.
    int file = file_calls().create(fd_, "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    EXPECT_EQ(file_calls().write(file, "data", 4), 4);
    EXPECT_EQ(file_calls().flush(file), 0);
    ::close(file);
    EXPECT_EQ(file_calls().rename_exclusive(fd_, "new", AT_FDCWD, (folder + "/done").c_str()), 0);
    {
        // A failed call is recorded with its errno, even when a fault answered in its place and no
        // folder was made.
        FileFault full(FileCall::make_directory, ENOSPC);
        EXPECT_NE(file_calls().make_directory(fd_, "sub", 0700), 0);
    }
    EXPECT_NE(file_calls().unlink((folder + "/missing").c_str()), 0);
    EXPECT_NE(file_calls().remove_file(fd_, "missing"), 0);
    EXPECT_EQ(file_calls().flush(fd_), 0);
    EXPECT_EQ(file_calls().flush_volume(fd_), 0);

    const std::vector<RecordedCall> expected{
        {FileCall::create, {folder + "/new"}, 0},
        {FileCall::write, {folder + "/new"}, 0},
        {FileCall::flush, {folder + "/new"}, 0},
        {FileCall::rename_exclusive, {folder + "/new", folder + "/done"}, 0},
        {FileCall::make_directory, {folder + "/sub"}, ENOSPC},
        {FileCall::unlink, {folder + "/missing"}, ENOENT},
        {FileCall::remove_file, {folder + "/missing"}, ENOENT},
        {FileCall::flush, {folder}, 0},
        {FileCall::flush_volume, {folder}, 0},
    };
    EXPECT_EQ(recorder.calls(), expected);
}

TEST_F(FileCallsTest, RecordersNestAndSeeEveryThread) {
    FileCallRecorder outer;
    EXPECT_EQ(file_calls().flush(fd_), 0);
    {
        // Takes the calls made during its scope, those of other threads included. The outer
        // recorder gets none of them and ends up with just the first flush and the set_mode.
        FileCallRecorder inner;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { file_calls().flush(fd_); });
        // The list may be read only after the join, since a thread still running could add its
        // call later.
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(inner.calls(), std::vector<RecordedCall>(4, {FileCall::flush, {dir_.path().string()}, 0}));
    }
    EXPECT_EQ(file_calls().set_mode(fd_, 0700), 0);
    const std::vector<RecordedCall> expected{{FileCall::flush, {dir_.path().string()}, 0},
                                             {FileCall::set_mode, {dir_.path().string()}, 0}};
    EXPECT_EQ(outer.calls(), expected);
}

// Each node below a root with what a later run could tell apart: kind,
// permission bits, owner, link count, bytes or link target, access list.
std::map<std::string, std::string> described(const std::filesystem::path& root) {
    std::map<std::string, std::string> nodes;
    // symlink_status looks at the node without following it. A missing root gives an empty map,
    // where the iterator would throw.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return nodes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const struct stat status = testing::node_status(entry.path());
        std::string text = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + " " +
                           std::to_string(status.st_nlink) + " ";
        // Content is read from regular files alone: opening the named pipe for reading would wait
        // for a writer. A link is described by its target text and has no access list added.
        if (S_ISREG(status.st_mode)) text += testing::read_text(entry.path());
        if (S_ISLNK(status.st_mode)) text += std::filesystem::read_symlink(entry.path()).string();
        if (!S_ISLNK(status.st_mode)) text += " " + testing::access_list_text(entry.path());
        nodes[entry.path().lexically_relative(root).string()] = text;
    }
    return nodes;
}

// The cheap crash loop hands its check the very state that a kill in place
// of each call leaves, whatever kinds, modes, links and access lists the
// operation and what it found there make.
TEST_F(FileCallsTest, ASavedStateIsWhatAKillInPlaceOfTheCallLeaves) {
    const std::filesystem::path root = dir_ / "root";
    const std::filesystem::path beside = dir_ / "beside";
    // Runs before each pass of the operation, so it first removes whatever the previous pass or
    // kill left behind.
    const auto prepare = [&] {
        std::filesystem::remove_all(root);
        std::filesystem::remove_all(beside);
        std::filesystem::create_directories(root / "kept");
        std::filesystem::create_directories(beside);
        testing::write_text(root / "kept" / "found", "found");
        testing::set_access_list(root / "kept" / "found", "u::rw-,u:65534:r--,g::---,m::r--,o::---");
        std::filesystem::create_symlink("kept/found", root / "link");
        ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0640), 0);
    };
    // Makes 14 calls: three for each of the folders a, b and d, then link, set_mode_at, rename,
    // flush and unlink in their places between. The extra link raises the file's link count to 2
    // until the final unlink. Each failure throws, so an operation cut short is not taken for a
    // complete one.
    const auto operation = [&] {
        make_folders_with_files(root, {"a", "b"});
        const std::string a = (root / "a" / "file").string();
        if (file_calls().link(a.c_str(), (root / "b" / "second").c_str()) != 0) throw std::runtime_error("link");
        if (file_calls().set_mode_at(AT_FDCWD, (root / "kept").c_str(), 0555) != 0) throw std::runtime_error("chmod");
        if (file_calls().rename((root / "b").c_str(), (root / "c").c_str()) != 0) throw std::runtime_error("rename");
        make_folders_with_files(beside, {"d"});
        if (file_calls().flush(fd_) != 0) throw std::runtime_error("flush");
        if (file_calls().unlink(a.c_str()) != 0) throw std::runtime_error("unlink");
    };
    // What each kill leaves, from the loop that runs the operation up to it.
    using State = std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>;
    std::vector<std::pair<RecordedCall, State>> killed;
    const auto killed_calls = testing::crash_at_every_call(prepare, operation, [&](const RecordedCall& call) {
        killed.emplace_back(call, State{described(root), described(beside)});
    });
    // Each state the cheap loop hands on is the one the kill at its call left;
    // a flush leaves the state of the call before it, and shares its check.
    std::size_t checked = 0;
    std::size_t next = 0;
    const auto saved_calls = testing::crash_at_every_call({root, beside}, prepare, operation, [&](const RecordedCall& call) {
        ++checked;
        // Moves forward only, in the order of the calls, and passes over a kill that has no check
        // of its own. As next is never set back, a kill is matched at most once.
        while (next < killed.size() && !(killed[next].first.call == call.call && killed[next].first.files == call.files))
            ++next;
        // Leaves this check before the line below would read past the end of the list.
        ASSERT_LT(next, killed.size()) << "no kill at " << host::file_call_name(call.call);
        EXPECT_EQ((State{described(root), described(beside)}), killed[next].second)
            << "at " << host::file_call_name(call.call) << " #" << next;
        ++next;
    });
    EXPECT_EQ(saved_calls, killed_calls);
    // The operation flushes once, and that is the one kill without a separate check.
    EXPECT_EQ(checked, killed.size() - 1);
}

}  // namespace
}  // namespace zarnu
