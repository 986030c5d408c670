/*
 * Routes the control tool's arguments in a fixed order: build information first, then the access
 * commands, then the one-word service commands. Anything else prints the usage line and exits with
 * 2.
 */
#include "cli/control_dispatch.hpp"

#include "cli/access_command.hpp"
#include "product/build_info.hpp"

namespace veraro {

int runControl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const ServiceCommand& service, const AccessTrust& trust) {
  if (auto code = handleBuildInfo(args, out)) {
    return *code;
  }
  if (!args.empty() && (args[0] == "verify-access" || args[0] == "prepare-access")) {
    return runAccessCommand(args, out, err, trust);
  }
  // "status" and "disconnect" take no further argument; with an extra one they fall through to the
  // usage text.
  if (args.size() == 1 && (args[0] == "status" || args[0] == "disconnect")) {
    return service(args[0], out, err);
  }
  err << kControlUsage << "\n";
  err.flush();
  return 2;
}

}  // namespace veraro
