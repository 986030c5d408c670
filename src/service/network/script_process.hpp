#pragma once

// Runs a program to its end with its standard streams piped: the network
// platform's way to run the network script, so that the rules around a run
// are tested without a process and the process runner with a stand-in
// program.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/network/network_output.hpp"

namespace veraro {

class ScriptProcess {
 public:
  ScriptProcess() = default;
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;
  virtual ~ScriptProcess() = default;

  // Starts `program` with `arguments` (UTF-8) and no window, writes `input`
  // to its standard input and closes it, reads its standard output and
  // standard error at the same time into `output` and `error`, and waits for
  // its end. Returns the exit code. A failure to start, and a write into
  // `output` or `error` that fails (the run then stops reading that stream
  // and still waits for the end), is an error.
  virtual Result<std::uint32_t> run(const std::filesystem::path& program,
                                    std::span<const std::string> arguments, std::string_view input,
                                    LimitedNetworkOutput& output, LimitedNetworkOutput& error) = 0;
};

}  // namespace veraro
