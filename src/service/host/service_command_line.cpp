/*
 * Reads the -config, -state and -owner options, and runServiceMain maps the outcome to an exit
 * code: build information first, then 2 for unusable arguments, 1 with the message of a failed
 * run, and 0 on success.
 */
#include "service/host/service_command_line.hpp"

#include "base/options.hpp"
#include "product/build_info.hpp"
#include "product/messages.hpp"

namespace veraro {

std::optional<ServiceInstallation> parseServiceCommandLine(const std::vector<std::string>& args) {
  std::string config;
  std::string state;
  std::string owner;
  OptionParser parser("vpn-service");
  parser.addString("config", &config, "", "Administrator-provisioned service client configuration");
  parser.addString("state", &state, "", "SYSTEM-only persistent recovery directory");
  parser.addString("owner", &owner, "", "Authorized desktop user SID");
  const OptionParser::Parsed parsed = parser.parse(args);
  // Options default to empty, so an absent option fails the same check as an empty one; leftover
  // arguments also make the command line unusable.
  if (parsed.outcome != OptionParser::Outcome::Parsed || !parsed.rest.empty() || config.empty() ||
      state.empty() || owner.empty()) {
    return std::nullopt;
  }
  return ServiceInstallation{config, state, owner};
}

int runServiceMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::function<Status(const ServiceInstallation&)>& run) {
  // When handleBuildInfo returns a code, the options are never parsed.
  if (auto code = handleBuildInfo(args, out)) {
    return *code;
  }
  const auto installation = parseServiceCommandLine(args);
  if (!installation) {
    err << kServiceParametersRequired << '\n';
    return 2;
  }
  if (auto ran = run(*installation); !ran) {
    err << message(ran.error()) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace veraro
