/*
 * Builds the compact JSON request for the network script, and the error text quoted from its error
 * output.
 */
#include "service/network/network_script.hpp"

#include <exception>

#include "base/json.hpp"
#include "service/journal/network_journal.hpp"

namespace veraro {

Result<std::string> encodeNetworkScriptRequest(std::string_view operation,
                                               const std::optional<IPPlan>& plan,
                                               const std::optional<NetworkMutation>& mutation) {
  json::Value request = json::Value::object();
  request["Operation"] = std::string(operation);
  // A missing plan or mutation is still sent as the encoding of a default-constructed value, so
  // the request always carries all three members.
  request["Plan"] = encodePlanJSON(plan.value_or(IPPlan{}));
  request["Mutation"] = encodeMutationJSON(mutation.value_or(NetworkMutation{}));
  // Dumping can throw; the exception's text becomes a Code::Config failure instead of escaping.
  try {
    return json::dump(request, json::Layout::Compact);
  } catch (const std::exception& e) {
    return fail(Code::Config, std::string("encode network script request: ") + e.what());
  }
}

std::string networkScriptErrorText(std::string_view operation, std::string_view error_output) {
  return "network " + std::string(operation) + ": " +
         std::string(error_output.substr(0, kNetworkScriptErrorBytes));
}

}  // namespace veraro
