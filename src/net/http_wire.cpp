#include "net/http_wire.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cstring>
#include <string>

#include "base/secret.hpp"
#include "net/address.hpp"

namespace veraro::net {
namespace {

namespace http = boost::beast::http;

bool isAlphaNumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoul(std::string(text)) <= 65535;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace

bool isToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return isAlphaNumeric(c) || kSymbols.find(c) != std::string_view::npos;
  });
}

bool isFieldValue(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

bool isRequestTarget(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
}

bool isAuthority(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const auto literal = IPAddress::parse(text.substr(1, close - 1));
    if (!literal || literal->isV4()) {
      return false;
    }
    const auto rest = text.substr(close + 1);
    return rest.empty() || (rest.starts_with(':') && isPort(rest.substr(1)));
  }
  std::string_view host = text;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    if (!isPort(text.substr(colon + 1))) {
      return false;
    }
  }
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return isAlphaNumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

WireBytes::~WireBytes() {
  secureZero(bytes.data(), bytes.size());
}

Result<WireBytes> serializeRequest(const HttpRequest& request) {
  const std::string& host = request.host.empty() ? request.authority : request.host;
  if (!isToken(request.method)) {
    return fail(Code::Config, "HTTP: invalid method");
  }
  if (!isRequestTarget(request.target)) {
    return fail(Code::Config, "HTTP: invalid request target");
  }
  if (host.empty() || !isFieldValue(host)) {
    return fail(Code::Config, "HTTP: invalid Host");
  }
  std::size_t size = request.method.size() + request.target.size() + host.size() + 128;
  for (const auto& header : request.headers) {
    if (!isToken(header.name) || !isFieldValue(header.value)) {
      return fail(Code::Config, "HTTP: invalid header '" + header.name + "'");
    }
    for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding"}) {
      if (sameName(header.name, own)) {
        return fail(Code::Config, "HTTP: the header '" + header.name + "' is the transport's");
      }
    }
    size += header.name.size() + header.value.size() + 4;
  }

  http::request<http::empty_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  message.set(http::field::host, host);
  for (const auto& header : request.headers) {
    message.insert(header.name, header.value);
  }
  const bool sized = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                     request.method == "PATCH";
  if (sized) {
    message.set(http::field::content_length, std::to_string(request.body.size()));
  }

  WireBytes wire;
  // One allocation: no stray copies of a token are left behind by growth.
  wire.bytes.reserve(size + request.body.size());
  http::serializer<true, http::empty_body> serializer(message);
  boost::beast::error_code ec;
  do {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
        wire.bytes.insert(wire.bytes.end(), bytes, bytes + buffer.size());
        taken += buffer.size();
      }
      serializer.consume(taken);
    });
  } while (!ec && !serializer.is_done());
  // The message's own copy of the header values may hold a token.
  for (const auto& field : message) {
    secureZero(const_cast<char*>(field.value().data()), field.value().size());
  }
  if (ec) {
    return fail(Code::Config, "HTTP: serialise the request: " + ec.message());
  }
  const auto& body = request.body.view();
  wire.bytes.insert(wire.bytes.end(), body.begin(), body.end());
  return wire;
}

ByteQueue::~ByteQueue() {
  secureZero(bytes_.data(), bytes_.size());
}

void ByteQueue::consume(std::size_t count) {
  start_ += std::min(count, size());
  if (start_ == end_) {
    start_ = 0;
    end_ = 0;
  }
}

std::span<std::uint8_t> ByteQueue::prepare(std::size_t count) {
  if (bytes_.size() - end_ < count) {
    if (start_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + start_, size());
      end_ -= start_;
      start_ = 0;
    }
    if (bytes_.size() - end_ < count) {
      // Grow by hand so that the old block is zeroed before it is freed.
      std::vector<std::uint8_t> larger(std::max(bytes_.size() * 2, end_ + count));
      if (end_ > 0) {
        std::memcpy(larger.data(), bytes_.data(), end_);
      }
      secureZero(bytes_.data(), bytes_.size());
      bytes_.swap(larger);
    }
  }
  return {bytes_.data() + end_, count};
}

}  // namespace veraro::net
