#pragma once

// A ScriptProcess that runs nothing: it records each call and answers with
// the output, error output and exit code the test set, written through the
// given buffers as a real run would (so their limit applies).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/network/script_process.hpp"

namespace veraro::testing {

class FakeScriptProcess final : public ScriptProcess {
 public:
  struct Call {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::string input;
  };

  Result<std::uint32_t> run(const std::filesystem::path& program,
                            std::span<const std::string> arguments, std::string_view input,
                            LimitedNetworkOutput& output, LimitedNetworkOutput& error) override {
    calls.push_back({program, {arguments.begin(), arguments.end()}, std::string(input)});
    if (start_failure) {
      return fail(*start_failure);
    }
    if (auto written = output.write(stdout_text); !written) {
      return fail(written.error());
    }
    if (auto written = error.write(stderr_text); !written) {
      return fail(written.error());
    }
    return exit_code;
  }

  std::vector<Call> calls;
  std::string stdout_text;
  std::string stderr_text;
  std::uint32_t exit_code = 0;
  std::optional<Error> start_failure;
};

}  // namespace veraro::testing
