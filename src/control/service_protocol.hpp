#pragma once

// The service control protocol: one request frame and one reply frame per
// connection between a client (control tool, desktop client) and the VPN
// service, over the local endpoint of platform/control_transport.hpp.
//
// How the pieces fit:
//   * Clients call callVPNService(ctx, request, transport). The transport is
//     makeSystemControlTransport() in the executables, a fake in tests.
//   * The service calls serveVPNService(ctx, ownerSID, handler, transport);
//     it returns only when ctx ends or the endpoint fails. The handler is the
//     controller's request entry: handler(ctx, request) -> ServiceReply. It
//     runs inside the client's exchange window (8 s, shared with the frame
//     I/O) under `ctx` derived from that window, so it must answer promptly.
//     It sees only requests that passed validate() and whose caller is
//     admitted (the owner: every operation; Administrators: "status" and
//     "disconnect"). The server itself sets `version` in the reply and strips
//     `account` and `view` for callers other than the owner, so the handler
//     always fills the reply as for the owner.
//   * Records default to `version` 1, so a request needs only its operation
//     (and for "connect" the account and password) set.
//
// Frames: a 4-byte big-endian length (1..8,192) followed by compact JSON that
// is decoded strictly. Buffers that held a frame are zeroed after use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "control/control_transport.hpp"
#include "gateway/records.hpp"

namespace veraro {

inline constexpr std::int64_t kServiceProtocolVersion = 1;
inline constexpr std::size_t kServiceFrameLimit = 8192;
// The installed Windows service that must own the endpoint.
inline constexpr std::string_view kServiceName = "VERARO";
inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";

inline constexpr std::chrono::seconds kServiceCallTimeout{10};
inline constexpr std::chrono::seconds kServiceExchangeWindow{8};
inline constexpr std::chrono::milliseconds kServiceBusyRetry{20};

inline constexpr std::string_view kOperationStatus = "status";
inline constexpr std::string_view kOperationConnect = "connect";
inline constexpr std::string_view kOperationDisconnect = "disconnect";

// The state a reply reports. serviceStateWord and parseServiceState are the
// one place that spells the states on the wire.
enum class ServiceState {
  Idle,           // no session
  Connecting,     // a session is being started
  Connected,      // the session carries traffic
  Recovering,     // the session re-establishes its flows
  Blocked,        // the network protection stays until a disconnect
  Disconnecting,  // a disconnect is carried out in the background
  Busy,           // a connect refused because a session exists
  Error,          // the service refused the request
};

// The wire word of `state`.
std::string_view serviceStateWord(ServiceState state);
// The state `word` names; nullopt for a word that names none.
std::optional<ServiceState> parseServiceState(std::string_view word);

// Connection details, sent to the owner only.
struct ServiceView {
  Time connected_at;
  Time updated_at;
  std::string region;
  std::optional<std::vector<Budget>> usage;  // written as null when absent
  bool usage_truncated = false;

  friend bool operator==(const ServiceView&, const ServiceView&) = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("connected_at", &ServiceView::connected_at),
      json::field("updated_at", &ServiceView::updated_at),
      json::field("region", &ServiceView::region), json::field("usage", &ServiceView::usage),
      json::field("usage_truncated", &ServiceView::usage_truncated, json::OmitEmpty));
};

struct ServiceRequest {
  std::int64_t version = kServiceProtocolVersion;
  std::string operation;
  std::string account;   // "connect" only
  std::string password;  // "connect" only; a secret: zero it when done

  friend bool operator==(const ServiceRequest&, const ServiceRequest&) = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("version", &ServiceRequest::version),
                      json::field("operation", &ServiceRequest::operation),
                      json::field("account", &ServiceRequest::account, json::OmitEmpty),
                      json::field("password", &ServiceRequest::password, json::OmitEmpty));

  // The request rules, applied by both ends: a version other than 1 is
  // Code::Config; "status" and "disconnect" with an account or password, or
  // an unknown operation, Code::Denied; a "connect" whose account or
  // password breaks the rules, Code::Auth.
  [[nodiscard]] Status validate() const;
};

struct ServiceReply {
  std::int64_t version = kServiceProtocolVersion;
  // A serviceStateWord, kept as the text that came: a reply with a word
  // this end does not know still decodes.
  std::string state;
  std::string error;  // user text of the failure the reply reports
  std::uint64_t attempts = 0;
  std::string account;              // owner only
  std::optional<ServiceView> view;  // owner only
  bool is_protected = false;        // "protected"

  friend bool operator==(const ServiceReply&, const ServiceReply&) = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("version", &ServiceReply::version), json::field("state", &ServiceReply::state),
      json::field("error", &ServiceReply::error, json::OmitEmpty),
      json::field("attempts", &ServiceReply::attempts),
      json::field("account", &ServiceReply::account, json::OmitEmpty),
      json::field("view", &ServiceReply::view, json::OmitEmpty),
      json::field("protected", &ServiceReply::is_protected));
};

// Frame I/O over a stream, each read and write bound to `ctx`. Reading: a
// length of 0 or above 8,192 is Code::Denied, a body that fails strict
// decoding Code::Config; read failures and end of input are returned as
// they occur. `destination` changes only on success. Writing: an encoding
// that is empty or longer than 8,192 bytes is Code::Denied.
Status readServiceFrame(const Context& ctx, ControlStream& stream, ServiceRequest& destination);
Status readServiceFrame(const Context& ctx, ControlStream& stream, ServiceReply& destination);
Status writeServiceFrame(const Context& ctx, ControlStream& stream, const ServiceRequest& value);
Status writeServiceFrame(const Context& ctx, ControlStream& stream, const ServiceReply& value);

// The client end: validates the request (its error returned unchanged), then
// within 10 seconds (or less, by `ctx`) opens the endpoint, retrying every
// 20 ms while it is busy, checks that the server is the installed service
// (Code::Denied otherwise, before anything is written), writes the request
// and reads the reply. Open, write and read failures are Code::Unavailable;
// a reply with another version Code::Config.
Result<ServiceReply> callVPNService(const Context& ctx, const ServiceRequest& request,
                                    ControlTransport& transport);

// The service's request entry; see the top of this file.
using ServiceHandler = std::function<ServiceReply(const Context&, const ServiceRequest&)>;

struct ServeOptions {
  // The bound of one whole exchange, handler included. Tests shorten it.
  std::chrono::milliseconds exchangeWindow = kServiceExchangeWindow;
};

// The service end: serves one client at a time until `ctx` ends (returns its
// error) or the endpoint fails (returns that error). An owner SID that is not
// a canonical SID, or is the system account, is Code::Config.
Status serveVPNService(const Context& ctx, std::string_view ownerSID, const ServiceHandler& handler,
                       ControlTransport& transport, const ServeOptions& options = {});

// True when `sid` is SID text in canonical form ("S-1-" authority and up to
// 15 sub-authorities, decimal without leading zeros).
bool isCanonicalSID(std::string_view sid);

}  // namespace veraro
