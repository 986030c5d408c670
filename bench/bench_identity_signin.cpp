// Sign-in against the testbed identity issuer on loopback beside its peer:
// the same number of HTTPS requests on one kept-alive connection to the same
// server (what the walk would cost with nothing but its round trips). Prints
// the median of each over the rounds, the requests a sign-in sends, and
// ends with the line "ratio=<sign-in / requests>".
//
//   bench_identity_signin [--rounds N] [--quick]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "identity/flow.hpp"
#include "identity/issuer.hpp"
#include "net/http.hpp"

namespace {

using namespace veraro;
using Millis = std::chrono::duration<double, std::milli>;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

int run(int rounds) {
  testbed::CertificateAuthorityOptions ca_options;
  ca_options.common_name = "Bench Identity CA";
  auto ca = testbed::createCertificateAuthority(ca_options);
  testbed::IssuerOptions options;
  options.ca = *ca;
  options.accounts.accounts["alice@example.test"] = {
      "bench-identity-password", "alice", "", false, false, true};
  auto issuer = testbed::IdentityIssuer::start(std::move(options));
  auto client = identity::issuerClientTrusting(ca->pem);
  if (!ca || !issuer || !client) {
    std::fprintf(stderr, "bench_identity_signin: cannot start the issuer\n");
    return 1;
  }
  const std::string url = (*issuer)->issuerUrl();

  std::vector<double> signins;
  unsigned requests = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto signed_in = identity::loginPasswordOn(
        Context::background(), systemClock(), url, "vpn", "alice@example.test", &*client,
        SecretString(std::string("bench-identity-password")), SecretString(), &requests);
    signins.push_back(Millis(std::chrono::steady_clock::now() - start).count());
    if (!signed_in) {
      std::fprintf(stderr, "bench_identity_signin: %s\n", signed_in.error().text().c_str());
      return 1;
    }
  }

  // The peer: as many requests (and the loopback delivery) on one fresh
  // kept-alive connection.
  std::vector<double> peers;
  for (int i = 0; i < rounds; ++i) {
    net::HttpTransportSettings settings;
    settings.tls = client->tls;
    net::HttpTransport transport(settings);
    const auto start = std::chrono::steady_clock::now();
    for (unsigned k = 0; k < requests + 1; ++k) {
      net::HttpRequest request;
      request.method = "GET";
      request.authority = url.substr(std::string_view("https://").size());
      request.target = "/.well-known/openid-configuration";
      if (!transport.roundTrip(Context::background(), request, 1 << 17)) {
        std::fprintf(stderr, "bench_identity_signin: the peer's request failed\n");
        return 1;
      }
    }
    peers.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  }
  const double signin = median(signins);
  const double peer = median(peers);
  std::printf(
      "sign-in: median %.2f ms over %d rounds, %u requests to the issuer + 1 to the "
      "loopback server\n",
      signin, rounds, requests);
  std::printf("peer (%u HTTPS requests on one connection): median %.2f ms\n", requests + 1, peer);
  std::printf("ratio=%.2f\n", signin / peer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      rounds = 2;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_identity_signin [--rounds N] [--quick]\n");
      return 2;
    }
  }
  return run(rounds);
}
