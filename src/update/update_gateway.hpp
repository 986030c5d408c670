#pragma once

// What the updater asks of the gateway: the published release and the
// package bytes. The gateway session implements it (gatewayUpdateSource);
// tests use a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "update/release.hpp"

namespace veraro {

class GatewaySession;

inline constexpr std::size_t kDownloadBlock = 32768;
inline constexpr std::chrono::seconds kDownloadBound{600};

// Receives the body piece by piece (at most kDownloadBlock bytes each); a
// failure stops the download and is returned as it is.
using DownloadSink = std::function<Status(std::span<const std::uint8_t> block)>;

enum class DownloadEnd {
  Complete,   // the whole body went to the sink
  OverLimit,  // the body is longer than the limit (the sink saw part of it)
};

class UpdateGateway {
 public:
  UpdateGateway() = default;
  UpdateGateway(const UpdateGateway&) = delete;
  UpdateGateway& operator=(const UpdateGateway&) = delete;
  virtual ~UpdateGateway() = default;

  // The configuration of the gateway client.
  [[nodiscard]] virtual const Config& config() const = 0;

  // GET /v1/update: the published release; none published is
  // Code::NoRelease, an undecodable reply Code::Trust.
  virtual Result<SignedRelease> fetchRelease(const Context& ctx) = 0;

  // GET /v1/artifacts/<sha256> under a leased session, bounded to
  // kDownloadBound and ended with the session; at most `limit` body bytes
  // reach the sink. Statuses map as for the session's requests (401
  // authentication_required, 402 quota_unavailable, 403/409/429
  // request_denied, 404 no_release_published, others gateway_unavailable);
  // a broken body is gateway_unavailable.
  virtual Result<DownloadEnd> download(const Context& ctx, std::string_view sha256,
                                       std::uint64_t limit, const DownloadSink& sink) = 0;
};

// The update requests through `session`, which must outlive the result.
std::shared_ptr<UpdateGateway> gatewayUpdateSource(GatewaySession& session);

}  // namespace veraro
