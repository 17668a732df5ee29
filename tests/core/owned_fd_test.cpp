// The owned file descriptor: closed once by its last owner, handed on by moving, given up by release.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include "core/owned_fd.hpp"

namespace qm {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

static_assert(!std::is_copy_constructible_v<OwnedFd> && !std::is_copy_assignable_v<OwnedFd>);
static_assert(std::is_nothrow_move_constructible_v<OwnedFd> && std::is_nothrow_move_assignable_v<OwnedFd>);

TEST(OwnedFd, ClosesWhenTheOwnerGoes) {
    int raw = -1;
    {
        OwnedFd fd(open_null());
        raw = fd.get();
        EXPECT_TRUE(fd);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
    OwnedFd none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), -1);
}

TEST(OwnedFd, MovingHandsTheDescriptorOnAndClosesWhatTheTargetHeld) {
    OwnedFd first(open_null());
    OwnedFd second(open_null());
    const int a = first.get();
    const int b = second.get();
    second = std::move(first);
    EXPECT_FALSE(is_open(b));  // what the target held is closed
    EXPECT_EQ(second.get(), a);
    EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move): the moved-from holder is empty
    OwnedFd third(std::move(second));
    EXPECT_EQ(third.get(), a);
    EXPECT_TRUE(is_open(a));
}

TEST(OwnedFd, ReleaseGivesUpAndResetReplaces) {
    OwnedFd fd(open_null());
    const int released = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(released));  // not closed by the holder
    fd.reset(released);
    EXPECT_EQ(fd.get(), released);
    const int other = open_null();
    fd.reset(other);
    EXPECT_FALSE(is_open(released));
    EXPECT_EQ(fd.get(), other);
    fd.reset();
    EXPECT_FALSE(is_open(other));
    EXPECT_EQ(fd.get(), -1);
}

}  // namespace
}  // namespace qm
