/*
 * Checks trustAnchorsWithout, which drops every root whose encoding equals a distrusted one byte
 * for byte and keeps the others in their order. Duplicated roots lose all their copies, distrusted
 * entries that are not roots are ignored, and near-identical encodings do not match. The
 * certificates are plain text bytes, because only exact equality of encodings is tested.
 */
#include "net/trust_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veraro::net {
namespace {

EncodedCertificate der(std::string text) {
  return {text.begin(), text.end()};
}

TEST(TrustAnchors, DistrustedRootsAreLeftOut) {
  const EncodedCertificate a = der("root A");
  const EncodedCertificate b = der("root B");
  const EncodedCertificate c = der("root C");
  struct Case {
    std::string name;
    std::vector<EncodedCertificate> roots;
    std::vector<EncodedCertificate> distrusted;
    std::vector<EncodedCertificate> anchors;
  };
  const std::vector<Case> cases = {
      {"nothing distrusted", {a, b, c}, {}, {a, b, c}},
      {"one root distrusted", {a, b, c}, {b}, {a, c}},
      {"a root listed twice goes with both copies", {a, b, a}, {a}, {b}},
      {"distrusted certificates that are no roots", {a, b}, {c, der("intermediate")}, {a, b}},
      // Only the very same encoding matches: not a prefix, not a longer one.
      {"similar encodings", {a, b}, {der("root"), der("root A "), der("root a")}, {a, b}},
      {"every root distrusted", {a, b}, {b, a}, {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(trustAnchorsWithout(each.roots, each.distrusted), each.anchors);
  }
}

}  // namespace
}  // namespace veraro::net
