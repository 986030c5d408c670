// readFileLimited reads files on disk only: a pipe or a device in the place
// of a configuration or profile must fail at once instead of blocking its
// reader or passing for an empty file.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/files.hpp"
#include "base/random.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReadFileWindowsTest : public ::testing::Test {
 protected:
  ::veraro::testing::TempDir temp_{"read-file-test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ReadFileWindowsTest, RefusesPipesDevicesAndDirectories) {
  // A pipe server that never writes: a read from it waits for ever.
  const std::wstring pipeName =
      L"\\\\.\\pipe\\veraro-read-file-" + fs::path(randomHex(8).value()).wstring();
  const HANDLE server = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  fs::create_directory(dir_ / "directory");

  for (const fs::path& path : {fs::path(pipeName), fs::path(L"NUL"), dir_ / "directory"}) {
    SCOPED_TRACE(path.string());
    auto reading = std::async(std::launch::async, [&] { return readFileLimited(path, 1 << 20); });
    if (reading.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "readFileLimited blocked";
      // Breaking the pipe ends the blocked read.
      ::DisconnectNamedPipe(server);
    }
    const auto read = reading.get();
    if (read) {
      ADD_FAILURE() << "read " << read->size() << " bytes";
      continue;
    }
    EXPECT_EQ(read.error().firstCode(), Code::None) << read.error().text();
  }
  ::CloseHandle(server);
}

}  // namespace
}  // namespace veraro
