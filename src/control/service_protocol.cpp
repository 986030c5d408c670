// Request rules, frame I/O and the client end of the control protocol.

#include "control/service_protocol.hpp"

#include <array>
#include <string>
#include <vector>

#include "base/secret.hpp"

namespace veraro {
namespace {

// Both limits count bytes, not characters, because validate compares them with size(). For
// example, 64 two-byte characters already fill the 128-byte account limit.
constexpr std::size_t kAccountLimit = 128;
constexpr std::size_t kPasswordLimit = 4100;

// Decodes one UTF-8 sequence at `pos` and advances past it. Returns false for
// anything Go's utf8.ValidString refuses: bad lead or continuation bytes,
// overlong forms, surrogates and code points above U+10FFFF.
bool nextCodePoint(std::string_view text, std::size_t& pos, char32_t& out) {
  // Reads without a bounds check. Callers must pass pos < text.size(); validUTF8 and
  // hasSurroundingSpace both test this before each call.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    out = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    out = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    out = lead & 0x07u;
    min = 0x10000;
  } else {
    return false;
  }
  // The subtraction cannot underflow because pos < size. A sequence cut short at the end of the
  // text fails here.
  if (text.size() - pos < length) {
    return false;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0u) != 0x80u) {
      return false;
    }
    // Each continuation byte adds 6 bits. For C3 A9, out starts at 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9. That is at least min 0x80, so it is accepted as 'é' and pos advances by 2.
    out = (out << 6) | (next & 0x3Fu);
  }
  // E0 80 80 decodes to 0, which is below 0x800, so the overlong form is refused. ED A0 80 decodes
  // to 0xD800, which is a surrogate and refused.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) {
    return false;
  }
  pos += length;
  return true;
}

// Empty text counts as valid.
bool validUTF8(std::string_view text) {
  char32_t ignored = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!nextCodePoint(text, pos, ignored)) {
      return false;
    }
  }
  return true;
}

// Unicode White_Space, the set that trimming removes.
bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // This range covers U+2000..U+200A, the spaces the case list above leaves out.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// True when `text` (valid UTF-8) begins or ends with white space.
bool hasSurroundingSpace(std::string_view text) {
  std::size_t pos = 0;
  char32_t c = 0;
  bool first = true;
  // The loop decodes every code point so that c ends as the last one. It relies on valid UTF-8; on
  // a decode failure c would hold the last code point that decoded. A single-character text is
  // settled by the first test.
  while (pos < text.size() && nextCodePoint(text, pos, c)) {
    if (first && isSpace(c)) {
      return true;
    }
    first = false;
  }
  // Empty text has no surrounding space.
  return !text.empty() && isSpace(c);
}

// validUTF8 runs before hasSurroundingSpace, which requires valid input. The three-byte
// string_view includes the NUL; a plain literal would stop at it and find nothing. Tabs and other
// white space inside the account are allowed; only the ends are checked.
bool validAccount(std::string_view account) {
  return !account.empty() && account.size() <= kAccountLimit && validUTF8(account) &&
         !hasSurroundingSpace(account) &&
         account.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

Error endOfInput() {
  return Error::plain("control stream: end of input");
}

// Reads exactly `buffer.size()` bytes.
Status readFull(const Context& ctx, ControlStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto count = stream.read(ctx, buffer.subspan(done));
    if (!count) {
      return fail(count.error());
    }
    // A read of zero bytes is end of input. The over-count guard keeps done from passing the
    // buffer size and keeps subspan in range.
    if (*count == 0) {
      return fail(endOfInput());
    }
    if (*count > buffer.size() - done) {
      return fail(Error::plain("control stream: read reported more than was asked"));
    }
    done += *count;
  }
  return {};
}

template <class T>
Status readFrame(const Context& ctx, ControlStream& stream, T& destination) {
  std::array<std::uint8_t, 4> header{};
  if (auto status = readFull(ctx, stream, header); !status) {
    return status;
  }
  // The length is big-endian: header bytes 00 00 01 00 give 256.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length == 0 || length > kServiceFrameLimit) {
    return fail(Code::Denied, "control frame length " + std::to_string(length) + " out of range");
  }
  // The body is allocated only after the range check, so it is at most 8,192 bytes.
  std::vector<std::uint8_t> body(length);
  Status status = readFull(ctx, stream, body);
  if (status) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    status = json::decodeJSON(text, kServiceFrameLimit, destination);
  }
  // The body is zeroed on success and on failure, since a request body may hold a password.
  secureZero(body);
  return status;
}

template <class T>
Status writeFrame(const Context& ctx, ControlStream& stream, const T& value) {
  // A request may carry a password: the text is written once, at its size,
  // and zeroed with the tree it came from.
  const SecretString text = json::encodeSecretJSON(value);
  // The size is checked before the cast to uint32, so the length cannot be truncated.
  if (text.empty() || text.size() > kServiceFrameLimit) {
    return fail(Code::Denied,
                "control frame of " + std::to_string(text.size()) + " bytes out of range");
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  // Header and body share one buffer, so a single write loop sends them and a single zeroing
  // clears them.
  std::vector<std::uint8_t> frame(4 + text.size());
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  std::copy(text.view().begin(), text.view().end(), frame.begin() + 4);

  Status status;
  std::span<const std::uint8_t> rest(frame);
  while (!rest.empty()) {
    auto count = stream.write(ctx, rest);
    if (!count) {
      status = fail(count.error());
      break;
    }
    // A write that makes no progress fails instead of looping forever. A count larger than asked
    // would break subspan.
    if (*count == 0 || *count > rest.size()) {
      status = fail(Error::plain("control stream: short write"));
      break;
    }
    rest = rest.subspan(*count);
  }
  secureZero(frame);
  return status;
}

// A failure the client reports as gateway_unavailable. A cause with a
// catalogue code of its own is kept as text only, so that the user text of
// the result is the one of gateway_unavailable.
Error unavailable(std::string what, const Error& cause) {
  if (cause.firstCode() == Code::None) {
    return Error(Code::Unavailable, std::move(what)).wrap(cause);
  }
  // The coded cause survives only as text, so the message reads, for example, "open the control
  // endpoint: " followed by the cause's text.
  return Error(Code::Unavailable, std::move(what) + ": " + cause.text());
}

}  // namespace

std::string_view serviceStateWord(ServiceState state) {
  switch (state) {
    case ServiceState::Idle:
      return "idle";
    case ServiceState::Connecting:
      return "connecting";
    case ServiceState::Connected:
      return "connected";
    case ServiceState::Recovering:
      return "recovering";
    case ServiceState::Blocked:
      return "blocked";
    case ServiceState::Disconnecting:
      return "disconnecting";
    case ServiceState::Busy:
      return "busy";
    case ServiceState::Error:
      return "error";
  }
  // Reached only for a value outside the enumerators. parseServiceState never matches the empty
  // word returned here, because no state is spelled empty.
  return {};
}

std::optional<ServiceState> parseServiceState(std::string_view word) {
  // This is a linear, case-sensitive exact match over all eight states. It reuses serviceStateWord
  // so the spellings are kept in one place.
  for (const ServiceState state :
       {ServiceState::Idle, ServiceState::Connecting, ServiceState::Connected,
        ServiceState::Recovering, ServiceState::Blocked, ServiceState::Disconnecting,
        ServiceState::Busy, ServiceState::Error}) {
    if (serviceStateWord(state) == word) {
      return state;
    }
  }
  return std::nullopt;
}

Status ServiceRequest::validate() const {
  // The version is tested first, so a wrong version is Code::Config even when the operation is
  // unknown.
  if (version != kServiceProtocolVersion) {
    return fail(Code::Config, "control request version " + std::to_string(version));
  }
  if (operation == kOperationStatus || operation == kOperationDisconnect) {
    if (!account.empty() || !password.empty()) {
      return fail(Code::Denied, "control request \"" + operation + "\" carries credentials");
    }
    return {};
  }
  if (operation == kOperationConnect) {
    if (!validAccount(account)) {
      return fail(Code::Auth, "control request account breaks the rules");
    }
    // Unlike the account, the password gets no white-space or control-character rules; only
    // emptiness, byte length and UTF-8 validity are checked.
    if (password.empty() || password.size() > kPasswordLimit || !validUTF8(password)) {
      return fail(Code::Auth, "control request password breaks the rules");
    }
    return {};
  }
  return fail(Code::Denied, "unknown control operation");
}

Status readServiceFrame(const Context& ctx, ControlStream& stream, ServiceRequest& destination) {
  return readFrame(ctx, stream, destination);
}
Status readServiceFrame(const Context& ctx, ControlStream& stream, ServiceReply& destination) {
  return readFrame(ctx, stream, destination);
}
Status writeServiceFrame(const Context& ctx, ControlStream& stream, const ServiceRequest& value) {
  return writeFrame(ctx, stream, value);
}
Status writeServiceFrame(const Context& ctx, ControlStream& stream, const ServiceReply& value) {
  return writeFrame(ctx, stream, value);
}

// "S-1-5-18" passes with parts "5" and "18". "S-1-05" fails on the leading zero,
// "S-1-5-4294967296" fails above 32 bits, and "S-1-" or a trailing '-' fails on an empty part.
bool isCanonicalSID(std::string_view sid) {
  // "S-1-" then the authority and each sub-authority: decimal, no leading
  // zero, within 32 bits.
  if (!sid.starts_with("S-1-")) {
    return false;
  }
  std::string_view rest = sid.substr(4);
  std::size_t parts = 0;
  for (;;) {
    const std::size_t end = rest.find('-');
    const std::string_view part = rest.substr(0, end);
    // The limit of 10 digits keeps value within uint64 before the 32-bit test. parts counts the
    // authority too, so 16 allows 15 sub-authorities.
    if (part.empty() || part.size() > 10 || (part.size() > 1 && part[0] == '0')) {
      return false;
    }
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu || ++parts > 16) {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    rest = rest.substr(end + 1);
  }
}

Result<ServiceReply> callVPNService(const Context& ctx, const ServiceRequest& request,
                                    ControlTransport& transport) {
  if (auto status = request.validate(); !status) {
    return fail(status.error());
  }
  // All later waits and I/O use call, so the whole exchange, busy retries included, ends within
  // the 10-second bound.
  const Context call = Context::withTimeout(ctx, kServiceCallTimeout);

  std::unique_ptr<ControlClientConnection> connection;
  for (;;) {
    // This is checked at the top of each try, so a ctx that had already ended before the first try
    // is also reported as "stayed busy".
    if (auto cause = call.err()) {
      return fail(unavailable("the control endpoint stayed busy", *cause));
    }
    auto opened = transport.connect(call);
    if (!opened) {
      return fail(unavailable("open the control endpoint", opened.error()));
    }
    // A successful connect with a null connection means the endpoint is busy. The loop waits
    // kServiceBusyRetry and tries again.
    if (*opened) {
      connection = std::move(*opened);
      break;
    }
    call.waitFor(kServiceBusyRetry);
  }

  // This is checked before anything is written, so the request, and any password in it, never
  // reaches a server that is not the installed service.
  if (!connection->serverIsInstalledService()) {
    return fail(Code::Denied, "the control endpoint is not served by the installed service");
  }
  if (auto status = writeServiceFrame(call, *connection, request); !status) {
    return fail(unavailable("send the control request", status.error()));
  }
  ServiceReply reply;
  // The default version is 1, so without this a reply with no version field would pass the check
  // that follows.
  reply.version = 0;  // a reply without a version is refused below
  if (auto status = readServiceFrame(call, *connection, reply); !status) {
    return fail(unavailable("read the control reply", status.error()));
  }
  if (reply.version != kServiceProtocolVersion) {
    return fail(Code::Config, "control reply version " + std::to_string(reply.version));
  }
  return reply;
}

}  // namespace veraro
