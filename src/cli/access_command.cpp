/*
 * Runs the two access commands of the control tool. It checks args[0] and the argument count,
 * hands the paths to readAccessTime or prepareAccess, and turns the result into an exit code.
 * Every failure writes the error's user text on err and returns 1, and success writes one line on
 * out.
 */
#include "cli/access_command.hpp"

#include <filesystem>

#include "product/messages.hpp"

namespace veraro {
namespace {

int failWith(const Error& error, std::ostream& err) {
  err << message(error) << "\n";
  err.flush();
  return 1;
}

// Returns 1 when the success line could not be written to out, so a result that never reached the
// reader is not reported as success.
int succeedWith(std::string_view line, std::ostream& out, std::ostream& err) {
  out << line << "\n";
  out.flush();
  if (!out) {
    return failWith(Error::plain("write result"), err);
  }
  return 0;
}

}  // namespace

int runAccessCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const AccessTrust& trust) {
  if (!args.empty() && args[0] == "verify-access") {
    if (args.size() != 2) {
      return failWith(Error(Code::Config, "verify-access takes one profile path"), err);
    }
    // Only whether the checked read succeeds matters here; the access time it yields is discarded.
    if (auto access = readAccessTime(std::filesystem::path(args[1]), ValidityTime::Checked, trust);
        !access) {
      return failWith(access.error(), err);
    }
    return succeedWith("verified", out, err);
  }
  if (!args.empty() && args[0] == "prepare-access") {
    if (args.size() != 3 && args.size() != 4) {
      return failWith(
          Error(Code::Config,
                "prepare-access takes a profile, an output and an optional existing path"),
          err);
    }
    // An empty path stands for the absent optional existing file.
    const std::filesystem::path existing =
        args.size() == 4 ? std::filesystem::path(args[3]) : std::filesystem::path();
    auto decision = prepareAccess(std::filesystem::path(args[1]), std::filesystem::path(args[2]),
                                  existing, trust);
    if (!decision) {
      return failWith(decision.error(), err);
    }
    return succeedWith(*decision, out, err);
  }
  // Reached for an empty args or any other first word.
  return failWith(Error(Code::Config, "not an access command"), err);
}

}  // namespace veraro
