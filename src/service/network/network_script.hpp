#pragma once

// The network script carried by the service (package/network-operations.ps1,
// embedded byte for byte at build time) and the request the service sends
// it: {"Operation","Plan","Mutation"}, where Plan and Mutation take the
// journal's forms and are left empty when the operation does not use them.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/bridge/ip_plan.hpp"
#include "service/journal/network_platform.hpp"

namespace veraro {

inline constexpr std::string_view kNetworkScriptName = "network-operations.ps1";
// The script's error output that goes into an error text, at most.
inline constexpr std::size_t kNetworkScriptErrorBytes = 2048;

// The script's bytes (UTF-8 with a byte-order mark, CRLF line ends).
std::string_view networkOperationsScript();

// The compact request text. Fails only when a string is not valid UTF-8.
Result<std::string> encodeNetworkScriptRequest(std::string_view operation,
                                               const std::optional<IPPlan>& plan,
                                               const std::optional<NetworkMutation>& mutation);

// "network <operation>: <the first 2,048 bytes of the error output>".
std::string networkScriptErrorText(std::string_view operation, std::string_view error_output);

}  // namespace veraro
