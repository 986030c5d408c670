/*
 * Checks manifest handling: decoding the product and file map with keys in any letter case,
 * checking unpacked files against SHA-256 digests, and choosing the entry script from the exact
 * product name. Every malformed manifest fails with the same text, while digest failures name the
 * file and bad paths get a message of their own.
 */
#include "setup/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace veraro {
namespace {

using testing::TempDir;

// SHA-256 of "abc".
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ManifestView, ReadsProductAndFilesWithKeysOfAnyCase) {
  // Keys match in any case, and keys it does not use, such as "version" and "x", are ignored.
  auto view = decodeManifestView(
      R"({"PRODUCT":"VERARO-VM-TEST","version":"0.4.7.0","Files":{"a.ps1":"00"},"x":[1]})");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->product, "VERARO-VM-TEST");
  EXPECT_EQ(view->files, (std::map<std::string, std::string>{{"a.ps1", "00"}}));

  // With two keys that differ only in case, the later one wins.
  auto later = decodeManifestView(R"({"product":"A","Product":"B","files":{"f":"1"}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->product, "B");
}

TEST(ManifestView, RefusesWhatIsNoManifest) {
  // Empty text, a non-object, truncated JSON, a missing, empty, null or array file map, non-string
  // values and trailing text are all refused alike.
  for (const char* text : {"", "[]", "{", R"({"product":"P"})", R"({"product":"P","files":{}})",
                           R"({"product":"P","files":null})", R"({"product":1,"files":{"f":"1"}})",
                           R"({"product":"P","files":{"f":1}})", R"({"product":"P","files":[]})",
                           R"({"files":{"f":"1"}} x)"}) {
    SCOPED_TRACE(text);
    auto view = decodeManifestView(text);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().text(), "invalid manifest");
  }
}

TEST(ManifestFiles, DigestsCompareWithoutLetterCase) {
  TempDir dir;
  testing::writeFile(dir.path() / "a.txt", "abc");
  // Uppercasing the hex digest shows digests compare without regard to case.
  std::string upper = kAbc;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The product is not needed to verify files.
  EXPECT_TRUE(verifyPayloadFiles({.product = "", .files = {{"a.txt", kAbc}}}, dir.path()));
  EXPECT_TRUE(verifyPayloadFiles({.product = "", .files = {{"a.txt", upper}}}, dir.path()));
}

TEST(ManifestFiles, FailuresNameTheFile) {
  TempDir dir;
  testing::writeFile(dir.path() / "a.txt", "abc");
  testing::writeFile(dir.path() / "b.txt", "abd");
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    const char* text;
  };
  // Digests of 62 and 66 hex characters, like an empty one, are refused rather than matched by
  // prefix. Paths with a parent step, a backslash, a drive prefix, "." or an empty name are
  // refused before any file is read. Because the map orders a.txt first and it matches, the "other
  // content" and "not unpacked" cases show checking goes on past a good file.
  const std::vector<Case> cases = {
      {"short digest", {{"a.txt", std::string(kAbc).substr(0, 62)}}, "damaged payload: a.txt"},
      {"longer digest", {{"a.txt", std::string(kAbc) + "00"}}, "damaged payload: a.txt"},
      {"other content", {{"a.txt", kAbc}, {"b.txt", kAbc}}, "damaged payload: b.txt"},
      {"not unpacked", {{"a.txt", kAbc}, {"missing.txt", kAbc}}, "damaged payload: missing.txt"},
      {"empty digest", {{"a.txt", ""}}, "damaged payload: a.txt"},
      {"path", {{"../a.txt", kAbc}}, "invalid manifest path"},
      {"backslash", {{"x\\a.txt", kAbc}}, "invalid manifest path"},
      {"drive", {{"c:a.txt", kAbc}}, "invalid manifest path"},
      {"dot", {{".", kAbc}}, "invalid manifest path"},
      {"empty name", {{"", kAbc}}, "invalid manifest path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto verified = verifyPayloadFiles({.product = "", .files = c.files}, dir.path());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), c.text);
  }
}

TEST(ManifestProduct, ChoosesTheEntryScriptByExactProduct) {
  auto windows = entryPointFor("VERARO-WINDOWS");
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->product, PackageProduct::Windows);
  EXPECT_EQ(windows->script, "setup-vpn-windows.ps1");
  auto test = entryPointFor("VERARO-VM-TEST");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->product, PackageProduct::VMTest);
  EXPECT_EQ(test->script, "setup-vpn-menu.ps1");
  // Only exact matches are accepted: other letter case, a trailing space, an empty name and a bare
  // prefix are all refused.
  for (const char* other : {"veraro-windows", "VERARO-Windows", "VERARO-WINDOWS ", "", "VERARO"}) {
    SCOPED_TRACE(other);
    auto refused = entryPointFor(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unknown package product");
  }
}

}  // namespace
}  // namespace veraro
