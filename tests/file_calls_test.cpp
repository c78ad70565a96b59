#include "host/file_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "test_support.hpp"

namespace zarnu {
namespace {

using host::file_calls;
using host::FileCall;
using host::FileFault;
using testing::TempDir;

// Makes n flush calls on fd and returns the errno of each (0 for success).
std::vector<int> flush_outcomes(int fd, int n) {
    std::vector<int> outcomes;
    for (int i = 0; i < n; ++i) {
        errno = 0;
        outcomes.push_back(file_calls().flush(fd) == 0 ? 0 : errno);
    }
    return outcomes;
}

class FileCallsTest : public ::testing::Test {
protected:
    void SetUp() override { fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    void TearDown() override { ::close(fd_); }
    TempDir dir_;
    int fd_ = -1;
};

TEST_F(FileCallsTest, AFaultSkipsThenFailsThenLetsCallsThrough) {
    FileFault fault(FileCall::flush, EIO, 1, 2);
    EXPECT_EQ(flush_outcomes(fd_, 5), (std::vector<int>{0, EIO, EIO, 0, 0}));
    EXPECT_EQ(fault.calls(), 5u);
    EXPECT_EQ(fault.failures(), 2u);
}

TEST_F(FileCallsTest, FaultsNestAndEndWithTheirScope) {
    {
        FileFault outer(FileCall::flush, ENOSPC);
        {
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
    EXPECT_EQ(file_calls().pwrite(file, "x", 1, 0), 1);
    ::close(file);
}

}  // namespace
}  // namespace zarnu
