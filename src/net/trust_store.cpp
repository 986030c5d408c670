#include "net/trust_store.hpp"

#include <algorithm>

namespace veraro::net {

std::vector<EncodedCertificate> trustAnchorsWithout(
    std::vector<EncodedCertificate> roots, std::span<const EncodedCertificate> distrusted) {
  // A linear search: the store of distrusted certificates holds few. (A set
  // ordered by the bytes made optimised mingw-w64 builds of GCC 12 warn about
  // a comparison out of bounds that cannot happen.)
  std::erase_if(roots, [&](const EncodedCertificate& root) {
    return std::ranges::find(distrusted, root) != distrusted.end();
  });
  return roots;
}

}  // namespace veraro::net
