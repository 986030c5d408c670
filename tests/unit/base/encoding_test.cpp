/*
 * Tests the Base64 and hex codecs against fixed tables of inputs and expected results. Standard
 * Base64 decoding must demand full padding and zero unused bits, and it refuses line breaks unless
 * LineBreaks::Skip is passed. The URL-safe decoder refuses padding and the standard digits
 * instead. Encoding is checked by round trips through both decoders over many lengths. Hex is
 * checked by exact strings and by isLowerHex's tie between text and length argument.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace veraro {
namespace {

// One table row: the text to decode and the result expected, compared as text through asText. An
// empty optional means the decoder must return no value.
struct DecodeCase {
  std::string_view text;
  std::optional<std::string_view> decoded;  // nullopt: refused
};

TEST(Base64, StandardDecodingIsStrict) {
  const DecodeCase cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"AP8A/w==", std::string_view("\x00\xff\x00\xff", 4)},
      {"QQ", std::nullopt},    // padding missing
      {"QQ=", std::nullopt},   // padding short
      {"QR==", std::nullopt},  // unused bits set
      {"QUJ=", std::nullopt},  // unused bits set
      {"Q===", std::nullopt},  // three padding characters
      {"====", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // '=' in the middle
      {"QU=D", std::nullopt},
      {"QUJD\n", std::nullopt},  // line breaks refused by default
      {"QU JD", std::nullopt},
      {"-_8=", std::nullopt},  // URL-safe digits
  };
  // ASSERT on presence ends the test at the first row where acceptance differs, so the two values
  // are only dereferenced when both hold one. Streaming c.text names the failing row.
  for (const auto& c : cases) {
    const auto decoded = base64Decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(asText(*decoded), *c.decoded) << c.text;
    }
  }
}

// Skip drops CR and LF anywhere, even between padding characters as in the second call. A space is
// still refused, and so is a missing pad.
TEST(Base64, LineBreaksAreSkippedOnlyWhenAsked) {
  EXPECT_EQ(asText(*base64Decode("QUJD\r\nQUI=\n", LineBreaks::Skip)), "ABCAB");
  EXPECT_EQ(asText(*base64Decode("Q\nQ\r=\n=", LineBreaks::Skip)), "A");
  EXPECT_FALSE(base64Decode("QUJD\r\nQUI=", LineBreaks::Refuse));
  // Skipping breaks does not relax anything else.
  EXPECT_FALSE(base64Decode("QUJD\nQU", LineBreaks::Skip));
  EXPECT_FALSE(base64Decode("QUJD\n QUI=", LineBreaks::Skip));
}

TEST(Base64, UrlSafeDecodingIsStrict) {
  const DecodeCase cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QUI", "AB"},
      {"QUJD", "ABC"},
      {"-_8", std::string_view("\xfb\xff", 2)},
      {"QQ==", std::nullopt},  // padding refused
      {"QR", std::nullopt},    // unused bits set
      {"QUJ", std::nullopt},
      {"QUJDQ", std::nullopt},  // length % 4 == 1
      {"+/8", std::nullopt},    // standard digits
  };
  for (const auto& c : cases) {
    const auto decoded = base64UrlDecode(c.text);
    ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(asText(*decoded), *c.decoded) << c.text;
    }
  }
}

// Lengths 0 to 5 cover every remainder modulo 3. 49152 is a multiple of 3, so 49151 and 49153 end
// on a two-byte and a one-byte tail on either side of it.
TEST(Base64, EncodingRoundTripsEveryTailLength) {
  Bytes data;
  for (int i = 0; i < 70000; ++i) {  // crosses the encoder's chunk size
    // The byte is the low eight bits of i * 37 + 11, so the data never stays constant; for
    // example, i = 7 gives 270, stored as 14.
    data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 49151u, 49152u, 49153u, 70000u}) {
    const std::span<const std::uint8_t> part(data.data(), length);
    const std::string standard = base64Encode(part);
    const std::string url = base64UrlEncode(part);
    // Standard output is always padded to a multiple of four characters, while URL-safe output
    // must hold neither padding nor the standard digits.
    EXPECT_EQ(standard.size() % 4, 0u);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64Decode(standard), Bytes(part.begin(), part.end())) << length;
    EXPECT_EQ(base64UrlDecode(url), Bytes(part.begin(), part.end())) << length;
  }
  // These two bytes encode to the two digits in which the alphabets differ, with one pad in the
  // standard form and none in the URL-safe one.
  EXPECT_EQ(base64Encode(asBytes("\xfb\xff")), "+/8=");
  EXPECT_EQ(base64UrlEncode(asBytes("\xfb\xff")), "-_8");
}

// hexDecode refuses odd lengths, non-hex digits and leading whitespace, and it turns an empty
// string into no bytes.
TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hexEncode(asBytes(std::string_view("\x00\x1f\xab\xff", 4))), "001fabff");
  EXPECT_EQ(hexDecode("001fABff"), (Bytes{0x00, 0x1f, 0xab, 0xff}));
  EXPECT_EQ(hexDecode(""), Bytes{});
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("0g"));
  EXPECT_FALSE(hexDecode(" 0"));

  // The second argument is tied to the text's length: "00ff" passes with 2 but not 3, "00f" fails
  // with 1, upper case fails, and the empty text passes with 0.
  EXPECT_TRUE(isLowerHex("00ff", 2));
  EXPECT_FALSE(isLowerHex("00FF", 2));
  EXPECT_FALSE(isLowerHex("00ff", 3));
  EXPECT_FALSE(isLowerHex("00f", 1));
  EXPECT_FALSE(isLowerHex("00fg", 2));
  EXPECT_TRUE(isLowerHex("", 0));
}

}  // namespace
}  // namespace veraro
