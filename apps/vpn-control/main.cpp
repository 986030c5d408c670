#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/access_command.hpp"
#include "client/messages.hpp"

namespace {

// Placeholder until the control channel to the service exists: the service
// counts as unreachable.
int serviceUnreachable(std::string_view /*operation*/, std::ostream& /*out*/, std::ostream& err) {
  err << veraro::Message(veraro::Error(veraro::Code::Unavailable, "control channel not available"))
      << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return veraro::runControl(args, std::cout, std::cerr, serviceUnreachable);
}
