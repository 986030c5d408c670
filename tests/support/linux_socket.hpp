#pragma once

// Linux only. IPv4 socket addresses written as text, for tests that send
// real traffic in a namespace.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace veraro::testing {

inline sockaddr_in ipv4Endpoint(const char* address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

}  // namespace veraro::testing
