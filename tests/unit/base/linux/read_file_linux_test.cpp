// readFileLimited reads regular files only: a FIFO or a device in the place
// of a configuration or profile must fail at once instead of blocking its
// reader or passing for an empty file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReadFileLinuxTest : public ::testing::Test {
 protected:
  ::veraro::testing::TempDir temp_{"read-file-test"};
  const fs::path dir_ = temp_.path();
};

// Reads `path` on another thread. A read still blocked after a generous
// while fails the test; a writer that comes and goes then ends it, so that a
// blocking reader fails the test instead of hanging it.
Result<std::string> readPromptly(const fs::path& path, const fs::path& fifo) {
  auto reading = std::async(std::launch::async, [&] { return readFileLimited(path, 1 << 20); });
  if (reading.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "readFileLimited blocked on " << path;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      ::close(writer);
    }
  }
  return reading.get();
}

TEST_F(ReadFileLinuxTest, RefusesEverythingButARegularFile) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  fs::create_directory(dir_ / "directory");

  for (const fs::path& path : {fifo, dir_ / "link-to-fifo", dir_ / "directory",
                               fs::path("/dev/null"), fs::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    const auto read = readPromptly(path, fifo);
    if (read) {
      ADD_FAILURE() << "read " << read->size() << " bytes";
      continue;
    }
    EXPECT_EQ(read.error().firstCode(), Code::None) << read.error().text();
  }
}

TEST_F(ReadFileLinuxTest, FollowsLinksToRegularFilesAndKeepsTheLimit) {
  const fs::path file = dir_ / "data";
  std::ofstream(file, std::ios::binary) << std::string(100, 'x');
  fs::create_symlink(file, dir_ / "link");
  fs::create_symlink("link", dir_ / "link-to-link");

  for (const fs::path& path : {file, dir_ / "link", dir_ / "link-to-link"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(readFileLimited(path, 100), std::string(100, 'x'));
    const auto over = readFileLimited(path, 99);
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().detail().find("file too large"), std::string::npos);
  }

  // A file larger than one read comes back whole.
  const std::string large(3 * 65536 + 17, 'y');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << large;
  EXPECT_EQ(readFileLimited(dir_ / "link", large.size()), large);
}

}  // namespace
}  // namespace veraro
