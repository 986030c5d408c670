/*
 * Runs setup with the arguments, the payload archive linked into the executable, the standard
 * streams and the system's setup implementation.
 */
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "payload.hpp"
#include "setup/setup_run.hpp"
#include "setup/setup_system.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = veraro::programArguments(argc, argv);
  const std::unique_ptr<veraro::SetupSystem> system = veraro::makeSystemSetup();
  return veraro::runSetup(args, veraro::setupPayload(), std::cout, std::cerr, *system);
}
