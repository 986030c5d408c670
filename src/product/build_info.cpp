/*
 * Builds the build-information record from the build parameters as one line of JSON and serves it
 * for the "--build-info" command line: handleBuildInfo matches the arguments, printBuildInfo
 * writes buildInfoLine's text and reports whether the stream is still good.
 */
#include "product/build_info.hpp"

#include <map>

#include "base/build_params.hpp"
#include "base/json.hpp"

namespace veraro {

std::string buildInfoLine() {
  // std::map orders the keys by bytes, which is the order the record needs.
  const std::map<std::string, std::string> record{
      {"access_channel", build::kAccessChannel},
      {"access_key_id", build::kAccessKeyID},
      {"access_public_key", build::kAccessPublicKey},
      {"architecture", build::kArchitecture},
      {"core_version", build::kCoreVersion},
      {"installer_version", build::kInstallerVersion},
      {"os", build::kOS},
      {"source_archive_sha256", build::kSourceArchiveSHA256},
      {"source_revision", build::kSourceRevision},
      {"toolchain", build::kToolchain},
  };
  json::Value value = json::Value::object();
  for (const auto& [key, text] : record) {
    value[key] = text;
  }
  return json::dump(value) + "\n";
}

bool printBuildInfo(std::ostream& out) {
  out << buildInfoLine();
  // Flushing before the check lets a failure to deliver buffered bytes show in the stream's state,
  // so the exit code reflects it.
  out.flush();
  return static_cast<bool>(out);
}

std::optional<int> handleBuildInfo(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1 || args[0] != "--build-info") {
    return std::nullopt;
  }
  return printBuildInfo(out) ? 0 : 1;
}

}  // namespace veraro
