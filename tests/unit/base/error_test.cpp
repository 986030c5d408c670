/*
 * Tests Error's cause chain. wrap returns an Error that holds the given cause, is and firstCode
 * search down the chain, and text renders the chain with each code's catalogue word.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace veraro {
namespace {

TEST(Error, IsWalksTheCauseChain) {
  Error inner = Error::fromErrno("open /etc/x", 2);
  Error middle = Error(Code::Config, "read configuration").wrap(inner);
  Error outer = Error::plain("load").wrap(middle);

  EXPECT_TRUE(outer.is(Code::Config));
  EXPECT_FALSE(outer.is(Code::Trust));
  // The outer error comes from Error::plain, so its own code is None, while firstCode finds Config
  // one level down.
  EXPECT_EQ(outer.code(), Code::None);
  EXPECT_EQ(outer.firstCode(), Code::Config);
  EXPECT_EQ(outer.text(),
            "load (invalid_configuration: read configuration (open /etc/x: No such file or "
            "directory))");
}

TEST(Error, WrapLeavesTheOriginalUnchanged) {
  const Error base(Code::Auth);
  // Repeated wraps add causes side by side, so joined holds two causes while the const base keeps
  // none.
  Error joined = base.wrap(Error(Code::Unavailable)).wrap(Error(Code::Quota));
  EXPECT_TRUE(base.causes().empty());
  ASSERT_EQ(joined.causes().size(), 2u);
  EXPECT_TRUE(joined.is(Code::Quota));
  EXPECT_TRUE(joined.is(Code::Unavailable));
}

// codeText of None is empty, so text omits the code prefix for uncoded errors such as "load"
// above.
TEST(Error, CodeTextsAreTheCatalogueWords) {
  EXPECT_EQ(codeText(Code::Config), "invalid_configuration");
  EXPECT_EQ(codeText(Code::Trust), "update_trust_failed");
  EXPECT_EQ(codeText(Code::Unavailable), "gateway_unavailable");
  EXPECT_EQ(codeText(Code::IdentityMFA), "kiv_identity_verification_code_required");
  EXPECT_EQ(codeText(Code::None), "");
}

}  // namespace
}  // namespace veraro
