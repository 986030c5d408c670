// A moved descriptor has one owner: the source is left empty and never
// closes it, the target closes what it held before, and the last owner
// closes it once.

#include "base/linux/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace veraro {
namespace {

// A pipe whose write end is handed to a UniqueFd; the read end, kept here,
// tells whether that write end is still open (no hang-up until it closes).
struct Pipe {
  Pipe() {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) == 0) {
      read_end.reset(ends[0]);
      write_end = ends[1];
    }
  }
  [[nodiscard]] bool writeEndOpen() const {
    pollfd ready{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    return ::poll(&ready, 1, 0) == 0;
  }
  UniqueFd read_end;
  int write_end = -1;
};

TEST(UniqueFdTest, MovesLeaveOneOwnerThatClosesOnce) {
  Pipe first;
  Pipe second;
  ASSERT_GE(first.write_end, 0);
  ASSERT_GE(second.write_end, 0);
  {
    UniqueFd target(second.write_end);
    {
      UniqueFd source(first.write_end);
      target = std::move(source);
      EXPECT_EQ(source.get(), -1);  // NOLINT: moved from on purpose
      EXPECT_FALSE(second.writeEndOpen()) << "the target's old descriptor stays open";
    }
    EXPECT_TRUE(first.writeEndOpen()) << "the moved-from object closed the descriptor";
    EXPECT_EQ(target.get(), first.write_end);

    const UniqueFd moved(std::move(target));
    EXPECT_EQ(target.get(), -1);  // NOLINT: moved from on purpose
    EXPECT_EQ(moved.get(), first.write_end);
    EXPECT_TRUE(first.writeEndOpen());
  }
  EXPECT_FALSE(first.writeEndOpen());
}

}  // namespace
}  // namespace veraro
