/*
 * Implements the option parser. addString and addBool each write the default into the caller's
 * target at once and record an Option entry. parse walks the arguments from left to right, looks
 * each name up with find and writes values through the stored target pointers, so those targets
 * must outlive every parse call. usage lists the entries sorted by name. parse stops at the first
 * non-option and hands the remaining arguments back in rest.
 */
#include "base/options.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace veraro {

namespace {

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view text) {
  // Matching is exact and case-sensitive against these twelve spellings only, so "yes", "tRUE" or
  // the empty value of "-v=" all fail, and parse reports them as invalid.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    return true;
  }
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    return false;
  }
  return std::nullopt;
}

// Wraps text in double quotes and escapes only '"' and '\' with a backslash, so a"b becomes
// "a\"b". Other characters, control characters among them, pass through unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

void OptionParser::addString(std::string name, std::string* target, std::string default_value,
                             std::string usage) {
  *target = default_value;
  options_.push_back(Option{.name = std::move(name),
                            .usage = std::move(usage),
                            .default_text = std::move(default_value),
                            .is_bool = false,
                            .text_target = target,
                            .bool_target = nullptr});
}

void OptionParser::addBool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  // A false default is stored as empty text so that usage prints no default for it, while a true
  // one prints "(default true)".
  options_.push_back(Option{.name = std::move(name),
                            .usage = std::move(usage),
                            .default_text = default_value ? "true" : "",
                            .is_bool = true,
                            .text_target = nullptr,
                            .bool_target = target});
}

// A linear search by exact name; when two options share a name, the one added first wins.
const OptionParser::Option* OptionParser::find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

OptionParser::Parsed OptionParser::parse(const std::vector<std::string>& args) {
  Parsed result;
  // Returns a copy of result marked Invalid; rest stays empty because it is filled only after the
  // loop.
  auto invalid = [&result](std::string problem) {
    result.outcome = Outcome::Invalid;
    result.problem = std::move(problem);
    return result;
  };

  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // Anything shorter than two characters or not starting with '-', such as "-", "x" or "", ends
    // the options without being consumed, so it becomes the first element of rest.
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the first non-option (a lone "-" among them) ends the options
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;  // "--" ends the options and is consumed
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return invalid("bad flag syntax: " + arg);
    }
    // The flag is consumed before its value is known, so next already points at the following
    // argument when a text option takes its value from there.
    ++next;

    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-k=a=b" gives name "k" and value "a=b"; "-k=" gives an empty
    // value rather than none.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const Option* option = find(name);
    if (option == nullptr) {
      // Help is recognised only when no option of that name is defined, and it stops parsing at
      // once; targets set by earlier flags keep their new values.
      if (name == "h" || name == "help") {
        result.outcome = Outcome::Help;
        return result;
      }
      return invalid("flag provided but not defined: -" + std::string(name));
    }

    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first element of rest.
    if (option->is_bool) {
      if (!value) {
        *option->bool_target = true;
        continue;
      }
      const auto parsed = parseBool(*value);
      if (!parsed) {
        return invalid("invalid boolean value " + quoted(*value) + " for -" + std::string(name) +
                       ": parse error");
      }
      *option->bool_target = *parsed;
      continue;
    }

    // Without "=", a text option takes the next argument whatever it looks like, so "-o -x" sets o
    // to "-x".
    if (!value) {
      if (next == args.size()) {
        return invalid("flag needs an argument: -" + std::string(name));
      }
      value = args[next++];
    }
    *option->text_target = std::string(*value);
  }

  // next counts every consumed argument, a "--" terminator included, so rest starts at the first
  // argument the loop did not use.
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::string OptionParser::usage() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& option : options_) {
    sorted.push_back(&option);
  }
  // Sorts pointers into options_ so that the stored order, which decides the duplicate find
  // returns, is left alone.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* option : sorted) {
    out += "  -" + option->name;
    // Text options show a " value" placeholder and a quoted default, for example (default
    // "a.txt"); a boolean's default text can only be "true" and is shown bare.
    if (!option->is_bool) {
      out += " value";
    }
    out += "\n    \t" + option->usage;
    if (!option->default_text.empty()) {
      out += " (default " +
             (option->is_bool ? option->default_text : quoted(option->default_text)) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace veraro
