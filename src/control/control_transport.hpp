#pragma once

// The local endpoint that carries the service control protocol: a named pipe
// on Windows, an abstract unix socket on Linux. The protocol code in
// client/service_protocol.hpp runs over these interfaces only, so tests can
// replace them with fakes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace veraro {

// The endpoint name: \\.\pipe\<name> on Windows, the abstract socket name on
// Linux.
inline constexpr std::string_view kControlEndpointName = "VERARO.Control.v1";

// A connected byte stream. Every read and write is bound to the context it is
// given: it returns that context's error, within 50 ms, when the context ends
// (at once, without I/O, when it already has).
class ControlStream {
 public:
  virtual ~ControlStream() = default;

  // Reads at most buffer.size() bytes. Returns the count; 0 means end of
  // input (the peer closed), or that `buffer` was empty.
  virtual Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) = 0;
  // Writes some of `data` and returns how many bytes were accepted.
  virtual Result<std::size_t> write(const Context& ctx, std::span<const std::uint8_t> data) = 0;
};

// Who is at the client end of a served connection.
struct CallerIdentity {
  std::string sid;  // the caller's user SID, canonical text
  // Member of Administrators (S-1-5-32-544). A transport may leave it false
  // for the owner named at listen(), whose rights do not depend on it.
  bool administrator = false;
};

// The service's end of one client connection. Destroying it disconnects the
// client.
class ControlServerConnection : public ControlStream {
 public:
  // Identifies the connected client; failures are Code::Denied.
  virtual Result<CallerIdentity> callerIdentity() = 0;
};

// A client's end of a connection to the service endpoint. Destroying it
// closes the connection.
class ControlClientConnection : public ControlStream {
 public:
  // True only when the process serving the endpoint is the installed,
  // running service under the system account. Any failure is false.
  virtual bool serverIsInstalledService() = 0;
};

// The service's endpoint; destroying it releases the name.
class ControlListener {
 public:
  virtual ~ControlListener() = default;
  // Waits for the next client. Returns the context's error when it ends.
  virtual Result<std::unique_ptr<ControlServerConnection>> accept(const Context& ctx) = 0;
};

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;

  // Creates the service endpoint, reachable by the system account, the
  // Administrators and `ownerSID` (already checked to be a canonical user
  // SID). Fails with Code::Denied when this process does not run as the
  // system account, and with the system error when the name is already
  // taken or creation fails otherwise.
  virtual Result<std::unique_ptr<ControlListener>> listen(std::string_view ownerSID) = 0;

  // One attempt to open the service endpoint. Returns nullptr when the
  // endpoint exists but is busy with another client (the caller waits and
  // tries again); any other failure is an error.
  virtual Result<std::unique_ptr<ControlClientConnection>> connect(const Context& ctx) = 0;
};

// The operating system's transport for the executables to pass in.
std::unique_ptr<ControlTransport> makeSystemControlTransport();

}  // namespace veraro
