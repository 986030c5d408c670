// The URL splitter, the endpoint rule and the IP literal parsers.

#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "config/url.hpp"
#include "fuzz_support.hpp"
#include "net/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const std::string_view text = fuzz::asText({data, size});

  if (auto parts = splitUrl(text)) {
    (void)parts->hostPort();
    (void)isLoopbackLiteral(parts->host);
  }
  if (auto url = endpoint(text)) {
    // The rule's result passes the rule and comes out unchanged.
    auto again = endpoint(*url);
    fuzz::require(again && *again == *url, "the endpoint rule is idempotent");
    fuzz::require(endpointHost(text).has_value(), "an endpoint has a host");
  }

  // The two readers of IP literals (URL hosts, socket addresses) agree.
  const auto v4 = net::parseIPv4(text);
  const auto v6 = net::parseIPv6(text);
  const auto address = net::IPAddress::parse(text);
  fuzz::require(!(v4 && v6), "no text is both an IPv4 and an IPv6 literal");
  if (v4) {
    fuzz::require(
        address && address->isV4() && std::equal(v4->begin(), v4->end(), address->bytes.begin()),
        "an IPv4 literal of URLs is the same socket address");
  }
  if (v6) {
    fuzz::require(address && !address->isV4() && *v6 == address->bytes,
                  "an IPv6 literal of URLs is the same socket address");
  }
  if (address) {
    fuzz::require(v4 || v6, "a socket address literal is an IP literal of URLs");
    const auto again = net::IPAddress::parse(address->text());
    fuzz::require(again && *again == *address, "an address's text reads back as the address");
  }
  return 0;
}
