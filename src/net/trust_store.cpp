#include "net/trust_store.hpp"

#include <algorithm>
#include <set>

namespace veraro::net {

std::vector<EncodedCertificate> trustAnchorsWithout(
    std::vector<EncodedCertificate> roots, std::span<const EncodedCertificate> distrusted) {
  const std::set<EncodedCertificate> refused(distrusted.begin(), distrusted.end());
  std::erase_if(roots, [&](const EncodedCertificate& root) { return refused.contains(root); });
  return roots;
}

}  // namespace veraro::net
