#pragma once

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends. Names are random, so several
// checkouts can run their tests at the same time.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/random.hpp"

namespace veraro::testing {

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& prefix = "veraro-test") {
    auto suffix = randomHex(8);
    if (!suffix) {
      throw std::runtime_error("no random name for a temporary directory");
    }
    path_ = std::filesystem::temp_directory_path() / prefix;
    path_ += "-" + *suffix;
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const {
    return path_ / name;
  }

  void write(const std::filesystem::path& name, std::string_view bytes) const {
    writeFile(path_ / name, bytes);
  }
  [[nodiscard]] std::string read(const std::filesystem::path& name) const {
    return readFile(path_ / name);
  }
  // The names directly inside, in no particular order.
  [[nodiscard]] std::vector<std::filesystem::path> names() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      out.push_back(entry.path().filename());
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace veraro::testing
