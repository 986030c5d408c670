/*
 * Maps a gateway HTTP status and a request kind to a catalogue Code through one constant table,
 * searched row by row.
 */
#include "gateway/status_codes.hpp"

#include <array>
#include <cstddef>

namespace veraro {
namespace {

struct StatusRow {
  unsigned status;
  // In the order of GatewayRequest.
  std::array<Code, 5> codes;
};

using enum Code;

// clang-format off
constexpr std::array kStatusTable{
    //     status  Enrollment    Session       SessionRenew  IPStream      ConnectStream
    StatusRow{401, {Auth,         Auth,         Auth,         Auth,         Auth}},
    StatusRow{402, {Quota,        Quota,        Quota,        Quota,        Quota}},
    StatusRow{403, {Denied,       Denied,       Denied,       Denied,       Denied}},
    StatusRow{404, {NoRelease,    NoRelease,    Auth,         NoRelease,    NoRelease}},
    StatusRow{409, {DeviceLimit,  Denied,       Denied,       Unavailable,  Denied}},
    StatusRow{429, {Denied,       Denied,       Denied,       Unavailable,  Denied}},
};
// clang-format on

}  // namespace

Code gatewayStatusCode(unsigned status, GatewayRequest request) {
  for (const StatusRow& row : kStatusTable) {
    if (row.status == status) {
      // The request's enum value indexes the row, so the five columns must stay in
      // GatewayRequest's declaration order: 404 with SessionRenew picks index 2, which is Auth.
      return row.codes[static_cast<std::size_t>(request)];
    }
  }
  // Any status without a row, such as 500, maps to Unavailable for every kind.
  return Unavailable;
}

}  // namespace veraro
