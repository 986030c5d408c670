#pragma once

// A scratch directory holding one configuration file, and a known-good
// configuration to vary.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace veraro::test {

class ConfigDir {
 public:
  ConfigDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("veraro-config-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ConfigDir(const ConfigDir&) = delete;
  ConfigDir& operator=(const ConfigDir&) = delete;
  ~ConfigDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path file() const { return path_ / "conf.json"; }

  void write(std::string_view bytes) const {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  [[nodiscard]] std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in the directory other than conf.json (left-over temporaries).
  [[nodiscard]] std::vector<std::string> strayNames() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      if (entry.path().filename() != "conf.json") {
        out.push_back(entry.path().filename().string());
      }
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

// A configuration that passes every check before the signed-profile check.
inline json::Value validConfigJson() {
  return json::Value{
      {"endpoint", "https://gw.example"},
      {"ca_file", "ca.pem"},
      {"cert_file", ""},
      {"key_file", ""},
      {"product", "vpn"},
      {"release_public_key", ""},
      {"installed_version", "0.4.7"},
      {"installed_sequence", 3},
      {"publisher_sha256", ""},
      {"msi_product_code", ""},
      {"proxy_ipv6", false},
      {"enrollment_endpoint", "https://enroll.example"},
  };
}

}  // namespace veraro::test
