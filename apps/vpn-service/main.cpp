/*
 * Starts the VPN service host by passing the arguments after the program name, the standard
 * streams and runSystemVPNService to runServiceMain.
 */
#include <iostream>
#include <string>
#include <vector>

#include "service/host/service_command_line.hpp"
#include "service/host/system_service.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return veraro::runServiceMain(args, std::cout, std::cerr, veraro::runSystemVPNService);
}
