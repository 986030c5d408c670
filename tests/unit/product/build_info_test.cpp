/*
 * Tests buildInfoLine, which gives one compact JSON object with ten string values under keys in
 * ascending byte order and a final newline, and handleBuildInfo, which writes that line only when
 * the sole argument is exactly --build-info. handleBuildInfo returns no value for any other
 * arguments, 0 after a good write and 1 when the stream is in a failed state.
 */
#include "product/build_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/build_params.hpp"

namespace veraro {
namespace {

TEST(BuildInfo, OneLineOfTenKeysInAscendingByteOrder) {
  const std::string line = buildInfoLine();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The final newline is the line's only one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto record = nlohmann::ordered_json::parse(line);
  // ordered_json keeps the key order and dump emits no spaces, so an exact match shows the line is
  // already compact.
  EXPECT_EQ(record.dump() + "\n", line) << "compact: no white space between tokens";
  ASSERT_EQ(record.size(), 10u);
  std::string previous;
  for (const auto& [key, value] : record.items()) {
    // Each key must be strictly greater than the one before, starting from the empty string, which
    // proves the order and rules out duplicate keys.
    EXPECT_LT(previous, key);
    EXPECT_TRUE(value.is_string()) << key;
    previous = key;
  }
  EXPECT_EQ(record["access_key_id"], build::kAccessKeyID);
  // Only lengths are checked for values that change from build to build.
  EXPECT_EQ(record["access_public_key"].get<std::string>().size(), 44u);
  EXPECT_EQ(record["architecture"], "amd64");
  EXPECT_EQ(record["core_version"], "0.4.7");
  EXPECT_EQ(record["installer_version"], "0.4.7.0");
  EXPECT_EQ(record["source_revision"].get<std::string>().size(), 40u);
  EXPECT_EQ(record["source_archive_sha256"].get<std::string>().size(), 64u);
}

TEST(BuildInfo, RecognisesOnlyTheSoleExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool recognised;
  };
  const Case cases[] = {
      {{"--build-info"}, true},
      {{"-build-info"}, false},
      {{"--Build-Info"}, false},
      {{"--build-info", "status"}, false},
      {{"status", "--build-info"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto code = handleBuildInfo(c.args, out);
    EXPECT_EQ(code.has_value(), c.recognised);
    // Output appears exactly when the arguments are recognised.
    EXPECT_EQ(out.str().empty(), !c.recognised);
    if (code) {
      EXPECT_EQ(*code, 0);
    }
  }
}

TEST(BuildInfo, AFailedWriteExitsWithOne) {
  std::ostringstream out;
  // With badbit set, the write fails and the exit code is 1.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(handleBuildInfo({"--build-info"}, out), 1);
}

}  // namespace
}  // namespace veraro
