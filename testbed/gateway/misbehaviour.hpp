#pragma once

// Deliberate faults of the testbed gateway and enrollment server, for tests
// that the client refuses them. Settable in-process and from the command
// line ("-misbehave expiry-961,slow=/v1/usage:3000").

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veraro::testbed {

struct Misbehaviour {
  bool login_expiry_961s = false;           // expiry-961: sign-in expiry 961 s ahead
  bool short_token = false;                 // token-31: a token of 31 bytes
  bool config_unauthorized = false;         // config-401: 401 on /v1/config
  std::string redirect_path;                // redirect=PATH: 302 for this path (either server)
  std::string slow_path;                    // slow=PATH:MILLISECONDS: the reply to PATH
  std::chrono::milliseconds slow_delay{0};  //   waits this long
  unsigned enroll_status = 0;               // enroll-409, enroll-429: this status from /v1/enroll
  bool upgrade_wrong_case = false;          // upgrade-case: "Upgrade: ZEL-IP/1"
  bool bytes_after_upgrade = false;         // early-bytes: a packet right behind the 101 headers
  bool keepalive_only = false;              // keepalive-only: IP streams carry keepalives only
  bool ip_forbidden = false;                // ip-403: IP stream requests answer 403

  friend bool operator==(const Misbehaviour&, const Misbehaviour&) = default;
};

// A comma-separated list of the words above; "" is good behaviour. Unknown
// words and malformed values are refused.
Result<Misbehaviour> parseMisbehaviour(std::string_view text);

}  // namespace veraro::testbed
