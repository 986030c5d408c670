#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veraro {

// A command-line option parser with the conventions of Go's flag package:
// one or two leading dashes, the value after "=" or as the next argument,
// case-sensitive names, parsing stops at the first non-option or after a
// lone "--". "-h", "-help", "--h" and "--help" ask for the usage text unless
// an option of that name is defined.
class OptionParser {
 public:
  explicit OptionParser(std::string program) : program_(std::move(program)) {}

  // A text option; `target` receives `default_value` at once and the parsed
  // value later.
  void addString(std::string name, std::string* target, std::string default_value,
                 std::string usage);
  // A boolean option: "-name" sets true; "-name=false" and friends are
  // accepted, but the value is never taken from the next argument.
  void addBool(std::string name, bool* target, bool default_value, std::string usage);

  enum class Outcome { Parsed, Help, Invalid };
  struct Parsed {
    Outcome outcome = Outcome::Parsed;
    std::string problem;            // for Invalid: one line naming the problem
    std::vector<std::string> rest;  // the arguments left after the options
  };
  Parsed parse(const std::vector<std::string>& args);

  // "Usage of <program>:" followed by each option, its description and its
  // default when not empty/false.
  [[nodiscard]] std::string usage() const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string default_text;
    bool is_bool = false;
    std::string* text_target = nullptr;
    bool* bool_target = nullptr;
  };
  const Option* find(std::string_view name) const;

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace veraro
