// testbed-signin: one identity sign-in from a shell, as the desktop makes it.
//
//   testbed-signin -config PATH -account EMAIL [-code CODE] [-ca PEM] < password
//
// The password is one line of standard input. Prints one JSON line: the
// signed-in account and e-mail address (never the token) with exit code 0,
// or {"error":"<code>"} with exit code 1. Test only, never shipped.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/options.hpp"
#include "identity/identity.hpp"

namespace veraro {
namespace {

constexpr std::size_t kMaxPasswordLine = 4096;

int printError(const Error& error) {
  const Code code = error.code() != Code::None ? error.code() : error.firstCode();
  std::cout << nlohmann::json{{"error", std::string(codeText(code))}}.dump() << std::endl;
  std::cerr << "testbed-signin: " << error.text() << std::endl;
  return 1;
}

int run(const std::vector<std::string>& args) {
  OptionParser parser("testbed-signin");
  std::string config, account, code_text, ca;
  parser.addString("config", &config, "", "the configuration file (required)");
  parser.addString("account", &account, "", "the e-mail address (required)");
  parser.addString("code", &code_text, "", "the verification code, when the issuer asks for one");
  parser.addString("ca", &ca, "", "a PEM file of CA certificates trusted for the issuer's TLS");
  const auto parsed = parser.parse(args);
  if (parsed.outcome == OptionParser::Outcome::Help) {
    std::cout << parser.usage();
    return 0;
  }
  if (parsed.outcome == OptionParser::Outcome::Invalid || !parsed.rest.empty() || config.empty() ||
      account.empty()) {
    std::cerr << (parsed.problem.empty() ? std::string() : parsed.problem + "\n") << parser.usage();
    return 2;
  }
  SecretString code(std::move(code_text));
  std::string line;
  line.reserve(kMaxPasswordLine);
  std::getline(std::cin, line);
  if (line.ends_with('\r')) {
    line.pop_back();
  }
  SecretString password(std::move(line));

  identity::SignInSettings settings;
  if (!ca.empty()) {
    auto pem = readFileLimited(ca, 1 << 20);
    if (!pem) {
      return printError(Error(Code::IdentityLogin, "read " + ca).wrap(pem.error()));
    }
    auto client = identity::issuerClientTrusting(*pem);
    if (!client) {
      return printError(client.error());
    }
    settings.client = std::move(*client);
  }
  auto credential = identity::passwordCredentialForConfig(Context::background(), config, account,
                                                          password, code, settings);
  if (!credential) {
    return printError(credential.error());
  }
  std::cout << nlohmann::json{{"account", credential->account}, {"email", credential->email}}.dump()
            << std::endl;
  return 0;
}

}  // namespace
}  // namespace veraro

int main(int argc, char** argv) {
  return veraro::run(std::vector<std::string>(argv + 1, argv + argc));
}
