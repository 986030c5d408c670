#include "service/session/ip_service.hpp"

// Placeholder while the session is being written: every session refuses.

namespace veraro {

struct IPService::State {};

IPService::IPService(IPServiceParts /*parts*/) : state_(std::make_shared<State>()) {}

Result<std::shared_ptr<IPService>> IPService::create(IPServiceParts /*parts*/) {
  return fail(Error(Code::Config, "the IP session is not available in this build"));
}

Status IPService::run(const Context& /*ctx*/) {
  return fail(Error(Code::NetworkRecovery, "the IP session is not available in this build"));
}

Status IPService::disconnect(const Context& /*ctx*/) {
  return {};
}

IPServiceStatus IPService::serviceStatus() const {
  return {};
}

ServiceView IPService::view() const {
  return {};
}

std::unique_ptr<SessionGateway> sessionGatewayOf(GatewaySession& /*session*/) {
  return nullptr;
}

}  // namespace veraro
