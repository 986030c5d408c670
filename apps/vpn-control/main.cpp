/*
 * Runs the command-line control tool. The arguments after the program name go to runControl, which
 * reaches the service through two layered callbacks: a service command built on a service call,
 * which sends each request over the system control transport.
 */
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/control_dispatch.hpp"
#include "cli/service_command.hpp"
#include "control/control_transport.hpp"
#include "control/service_protocol.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  // Both lambdas below capture this transport by reference, so it must stay alive as long as
  // runControl may call them.
  const std::unique_ptr<veraro::ControlTransport> transport = veraro::makeSystemControlTransport();
  const veraro::ServiceCall call = [&](const veraro::Context& ctx,
                                       const veraro::ServiceRequest& request) {
    return veraro::callVPNService(ctx, request, *transport);
  };
  const veraro::ServiceCommand service = [&](std::string_view operation, std::ostream& out,
                                             std::ostream& err) {
    return veraro::runServiceCommand(operation, out, err, call);
  };
  return veraro::runControl(args, std::cout, std::cerr, service);
}
