#pragma once

// A scratch directory holding one configuration file, and a known-good
// configuration to vary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace veraro::test {

class ConfigDir {
 public:
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path file() const { return dir_ / "conf.json"; }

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
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename() != "conf.json") {
        out.push_back(entry.path().filename().string());
      }
    }
    return out;
  }

 private:
  ::veraro::testing::TempDir dir_{"veraro-config"};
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
