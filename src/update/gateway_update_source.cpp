/*
 * Serves update releases and artifacts through a gateway session. The signed release comes from
 * one fixed path, and each artifact comes from a path named by its SHA-256. The adapter keeps only
 * a reference to the session, so the session must outlive every pointer gatewayUpdateSource
 * returns.
 */
#include "gateway/gateway_session.hpp"
#include "update/update_gateway.hpp"

namespace veraro {
namespace {

constexpr std::string_view kUpdatePath = "/v1/update";
constexpr std::string_view kArtifactsPath = "/v1/artifacts/";

class GatewayUpdateSource final : public UpdateGateway {
 public:
  explicit GatewayUpdateSource(GatewaySession& session) : session_(session) {}

  [[nodiscard]] const Config& config() const override { return session_.config(); }

  Result<SignedRelease> fetchRelease(const Context& ctx) override {
    auto body = session_.getData(ctx, kUpdatePath);
    if (!body) {
      return fail(body.error());
    }
    return decodeSignedRelease(*body);
  }

  Result<DownloadEnd> download(const Context& ctx, std::string_view sha256, std::uint64_t limit,
                               const DownloadSink& sink) override {
    const std::string path = std::string(kArtifactsPath) + std::string(sha256);
    // The session gets kDownloadBound as well as the caller's limit. A body past the limit is not
    // an error here; it ends as OverLimit, which the caller must check.
    auto reply = session_.download(ctx, path, kDownloadBound, limit, sink);
    if (!reply) {
      return fail(reply.error());
    }
    return reply->body_over_limit ? DownloadEnd::OverLimit : DownloadEnd::Complete;
  }

 private:
  GatewaySession& session_;
};

}  // namespace

std::shared_ptr<UpdateGateway> gatewayUpdateSource(GatewaySession& session) {
  return std::make_shared<GatewayUpdateSource>(session);
}

}  // namespace veraro
