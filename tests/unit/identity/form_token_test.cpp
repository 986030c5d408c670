/*
 * Tests that loginFormToken returns the value of the hidden _csrf input only when exactly one form
 * on the page posts to the given action and that form holds exactly one such input. Every refusal
 * must carry Code::IdentityLogin. input() and loginForm() build each page by string concatenation,
 * so each case changes one attribute, position or length from the plain form. A second test checks
 * that character references in the value come back decoded.
 */
#include "identity/form_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veraro::identity {
namespace {

// At 22 bytes the default token sits inside the 16 to 512 byte range that the length cases probe,
// so length alone never rejects it.
const std::string kToken = "0123456789abcdef-token";  // 22 bytes

// The token is spliced into the attribute unescaped, so whatever string a case passes appears in
// the page exactly as given.
std::string input(const std::string& token = kToken) {
  return "<input type=\"hidden\" name=\"_csrf\" value=\"" + token + "\">";
}

// The default attributes are the exact action and method the test passes as the target, so a case
// only overrides them to break the match.
std::string loginForm(const std::string& inner,
                      const std::string& attributes = "action=\"/login\" method=\"post\"") {
  return "<!DOCTYPE html><html><body><form " + attributes + ">" + inner + "</form></body></html>";
}

TEST(LoginFormToken, FindsTheOneTokenOfTheOneMatchingForm) {
  struct Case {
    const char* name;
    std::string page;
    bool found;
  };
  // The negative cases show that the lookup refuses any ambiguity, such as two forms, two inputs
  // or a repeated attribute, rather than picking one. The four length cases fix the accepted range
  // at 16 to 512 bytes inclusive.
  const Case cases[] = {
      {"plain form", loginForm(input() + "<input name=\"username\">"), true},
      {"method in capitals", loginForm(input(), "action=\"/login\" method=\"POST\""), true},
      {"attribute names in capitals", loginForm(input(), "ACTION=\"/login\" Method=\"post\""),
       true},
      {"input deep inside the form", loginForm("<div><p>" + input() + "</p></div>"), true},
      {"other forms beside it",
       loginForm(input()) + "<form action=\"/other\" method=\"post\">" + input() + "</form>", true},
      {"method get", loginForm(input(), "action=\"/login\" method=\"get\""), false},
      {"no method", loginForm(input(), "action=\"/login\""), false},
      {"another action", loginForm(input(), "action=\"/login?next=1\" method=\"post\""), false},
      {"action written twice",
       loginForm(input(), "action=\"/login\" action=\"/login\" method=post"), false},
      {"two matching forms", loginForm(input()) + loginForm(input()), false},
      {"two tokens", loginForm(input() + input()), false},
      {"token outside the form", loginForm("") + input(), false},
      {"token not hidden",
       loginForm("<input type=\"text\" name=\"_csrf\" value=\"" + kToken + "\">"), false},
      {"name written twice",
       loginForm("<input type=\"hidden\" name=\"_csrf\" name=\"_csrf\" value=\"" + kToken + "\">"),
       false},
      {"value written twice",
       loginForm("<input type=\"hidden\" name=\"_csrf\" value=\"" + kToken + "\" value=\"" +
                 kToken + "\">"),
       false},
      // The parser drops a form start tag inside an open form: the inner
      // input belongs to the outer form.
      {"nested form inside the login form",
       loginForm("<form action=\"/other\" method=\"post\">" + input() + "</form>"), true},
      {"login form nested inside another",
       "<form action=\"/other\" method=\"post\"><form action=\"/login\" method=\"post\">" +
           input() + "</form></form>",
       false},
      {"15-byte token", loginForm(input(std::string(15, 't'))), false},
      {"16-byte token", loginForm(input(std::string(16, 't'))), true},
      {"512-byte token", loginForm(input(std::string(512, 't'))), true},
      {"513-byte token", loginForm(input(std::string(513, 't'))), false},
      {"empty page", "", false},
  };
  // All cases run in one test body, so SCOPED_TRACE is what names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = loginFormToken(c.page, "/login");
    // On a mismatch the message prints either the unexpected token or the error text, whichever
    // the result holds.
    EXPECT_EQ(token.has_value(), c.found) << (token ? *token : token.error().text());
    if (!token) {
      // Whatever the cause, every refusal must report this same code.
      EXPECT_EQ(token.error().code(), Code::IdentityLogin);
    }
  }
}

TEST(LoginFormToken, ReturnsTheValueAsWritten) {
  // The page holds a&amp;b-0123456789abcdef and the result must be a&b-0123456789abcdef, so the
  // reference is decoded. The value stays inside the 16 to 512 byte range both before decoding (23
  // bytes) and after it (20 bytes).
  auto token = loginFormToken(loginForm(input("a&amp;b-0123456789abcdef")), "/login");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "a&b-0123456789abcdef");
}

}  // namespace
}  // namespace veraro::identity
