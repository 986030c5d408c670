/*
 * Accepts a config only when its publisher pin is 64 characters and its MSI product code is 38
 * characters of hex digits and hyphens in braces.
 */
#include "update/package_installer.hpp"

namespace veraro {

bool installerConfigured(const Config& config) {
  const std::string& code = config.msi_product_code;
  if (config.publisher_sha256.size() != 64 || code.size() != 38 || code.front() != '{' ||
      code.back() != '}') {
    return false;
  }
  // Both braces are skipped: for 38 characters, i runs from 1 to 36.
  for (std::size_t i = 1; i + 1 < code.size(); ++i) {
    const char c = code[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace veraro
