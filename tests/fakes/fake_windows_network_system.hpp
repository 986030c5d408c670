#pragma once

// A WindowsNetworkSystem with set answers: the account, the system
// directory, the trust check's verdict, what lies at a path (read from the
// real file system, links not followed, so tests can put a directory or a
// link there), and a table of adapter LUIDs and their indexes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "service/network/windows_network_system.hpp"

namespace veraro::testing {

class FakeWindowsNetworkSystem final : public WindowsNetworkSystem {
 public:
  Result<std::string> processSID() override {
    if (!sid) {
      return fail(Code::Denied, "fake: no process token");
    }
    return *sid;
  }

  Result<std::filesystem::path> systemDirectory() override {
    if (!system_directory) {
      return fail(Error(Code::Config, "GetSystemDirectoryW").wrap(Error::fromWindows("fake", 122)));
    }
    return *system_directory;
  }

  Status validateStateDirectory(const std::filesystem::path& dir) override {
    validated.push_back(dir);
    if (trust_failure) {
      return fail(*trust_failure);
    }
    return {};
  }

  Result<PathEntry> pathEntry(const std::filesystem::path& path) override {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      return PathEntry::Missing;
    }
    if (ec) {
      return fail(Error::plain("fake: look at " + path.string() + ": " + ec.message()));
    }
    return status.type() == std::filesystem::file_type::regular ? PathEntry::RegularFile
                                                                : PathEntry::Other;
  }

  Result<std::uint32_t> interfaceIndex(std::uint64_t luid) override {
    const auto it = indexes.find(luid);
    if (it == indexes.end()) {
      return fail(Error::fromWindows("ConvertInterfaceLuidToIndex", 1168));
    }
    return it->second;
  }

  std::optional<std::string> sid = "S-1-5-18";
  std::optional<std::filesystem::path> system_directory = "C:/Windows/system32";
  std::optional<Error> trust_failure;
  std::vector<std::filesystem::path> validated;
  std::map<std::uint64_t, std::uint32_t> indexes;
};

}  // namespace veraro::testing
