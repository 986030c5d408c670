/*
 * Tests the strict JSON layer through record types that declare their members as a kJsonFields
 * tuple of json::field entries. decodeJSON parses text under an inclusive byte limit and maps it
 * onto such a record. It refuses malformed, duplicated, unknown or out-of-range input with a
 * Config error and leaves the destination untouched. encodeJSON writes members in declared order
 * and drops OmitEmpty members that hold their zero value. Further tests pin the reader to
 * nlohmann's parser, bound depth and object size, keep the document out of error texts, and check
 * the variants that zero secret buffers.
 */
#include "base/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace veraro {
namespace {

// count carries OmitEmpty, so a zero count is left out when encoding, as item "z" shows in the
// expected output below.
struct Inner {
  std::string name;
  std::int32_t count = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::field("name", &Inner::name), json::field("count", &Inner::count, json::OmitEmpty));
};

// Outer covers strings, a bool, unsigned and signed 64-bit integers, a nested record, a vector, a
// map, an optional and a Time. Four of these are dropped from output when empty.
struct Outer {
  std::string endpoint;
  bool enabled = false;
  std::uint64_t sequence = 0;
  std::int64_t delta = 0;
  Inner inner;
  std::vector<std::string> tags;
  std::map<std::string, Inner> items;
  std::optional<Inner> usage;
  Time at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::field("endpoint", &Outer::endpoint), json::field("enabled", &Outer::enabled),
      json::field("sequence", &Outer::sequence, json::OmitEmpty),
      json::field("delta", &Outer::delta, json::OmitEmpty), json::field("inner", &Outer::inner),
      json::field("tags", &Outer::tags, json::OmitEmpty),
      json::field("items", &Outer::items, json::OmitEmpty), json::field("usage", &Outer::usage),
      json::field("at", &Outer::at));
};

// Listing wraps an array of records for the long-array test.
struct Listing {
  std::vector<Inner> entries;
  static constexpr auto kJsonFields = std::make_tuple(json::field("entries", &Listing::entries));
};

// The 4096-byte default suits every fixed document here; larger texts pass their own limit.
Status decode(std::string_view text, Outer& out, std::size_t limit = 4096) {
  return json::decodeJSON(text, limit, out);
}

// nested(3) yields "[[[1]]]", with the 1 inside depth arrays.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "1" +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(StrictJSON, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The number cases sit one past each type's range: 2^64 for uint64, 2^31 for int32 and 2^63 for
  // int64. The time is refused because February has no 30th day.
  const Case cases[] = {
      {"empty", ""},
      {"syntax", R"({"endpoint":)"},
      {"trailing value", R"({"endpoint":"a"} {})"},
      {"trailing text", R"({"endpoint":"a"}x)"},
      {"duplicate", R"({"endpoint":"a","endpoint":"a"})"},
      {"duplicate after unescaping", R"({"endpoint":"a","endpo\u0069nt":"b"})"},
      {"duplicate nested", R"({"items":{"k":{"name":"a","name":"b"}}})"},
      {"unknown member", R"({"endpoint":"a","unknown":1})"},
      {"unknown member in nested record", R"({"inner":{"nome":"a"}})"},
      {"wrong type string", R"({"endpoint":1})"},
      {"wrong type bool", R"({"enabled":"true"})"},
      {"negative unsigned", R"({"sequence":-1})"},
      {"fraction for integer", R"({"sequence":1.0})"},
      {"exponent for integer", R"({"sequence":1e2})"},
      {"unsigned beyond 64 bits", R"({"sequence":18446744073709551616})"},
      {"int32 overflow", R"({"inner":{"count":2147483648}})"},
      {"signed beyond range", R"({"delta":9223372036854775808})"},
      {"bad time", R"({"at":"2026-02-30T00:00:00Z"})"},
      {"array for record", R"([])"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"comment", R"({/*x*/})"},
  };
  // Each case starts from a known endpoint. Because a failed decode must leave that field as it
  // was, partial results such as "a" from the trailing-value case must never reach out.
  for (const auto& c : cases) {
    Outer out;
    out.endpoint = "kept";
    auto status = decode(c.text, out);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().is(Code::Config)) << c.name;
    EXPECT_EQ(out.endpoint, "kept") << c.name << ": destination changed on failure";
  }
}

// A repeat that differs only in case is not refused the way an exact repeat is, but it lands on
// the same field, so the later value wins.
TEST(StrictJSON, MatchesNamesIgnoringCaseAndTheLaterMemberWins) {
  Outer out;
  ASSERT_TRUE(decode(R"({"endpoint":"first","Endpoint":"second"})", out));
  EXPECT_EQ(out.endpoint, "second");
  ASSERT_TRUE(decode(R"({"ENDPOINT":"upper"})", out));
  EXPECT_EQ(out.endpoint, "upper");
}

// null leaves delta at its prior 7, UINT64_MAX and INT32_MIN decode exactly, whitespace after the
// document is allowed, and the time keeps its fraction and +02:00 offset when formatted back.
TEST(StrictJSON, DecodesEveryMemberKindAndNullLeavesFields) {
  Outer out;
  out.delta = 7;
  const std::string text = R"({
    "endpoint": "https://g", "enabled": true, "sequence": 18446744073709551615,
    "delta": null, "inner": {"name": "n", "count": -2147483648},
    "tags": ["a", "b"], "items": {"b": {"name": "B"}, "a": {"name": "A"}},
    "usage": {"name": "u"}, "at": "2026-10-03T08:19:57.5+02:00"
  }  )";
  ASSERT_TRUE(decode(text, out));
  EXPECT_EQ(out.endpoint, "https://g");
  EXPECT_TRUE(out.enabled);
  EXPECT_EQ(out.sequence, UINT64_MAX);
  EXPECT_EQ(out.delta, 7);
  EXPECT_EQ(out.inner.count, INT32_MIN);
  EXPECT_EQ(out.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(out.items["a"].name, "A");
  ASSERT_TRUE(out.usage.has_value());
  EXPECT_EQ(formatRFC3339(out.at), "2026-10-03T08:19:57.5+02:00");
}

// The text is padded with spaces to exactly 64 bytes. That size is accepted and 65 is refused,
// both from a string and from a stream.
TEST(StrictJSON, SizeLimitIsInclusive) {
  std::string text = R"({"endpoint":"x"})";
  const std::size_t limit = 64;
  text.resize(limit, ' ');
  Outer out;
  EXPECT_TRUE(decode(text, out, limit));
  EXPECT_FALSE(decode(text + " ", out, limit));

  std::istringstream exact(text);
  EXPECT_TRUE(json::decodeJSON(exact, limit, out));
  std::istringstream over(text + " ");
  EXPECT_FALSE(json::decodeJSON(over, limit, out));
}

// parseStrict allows depth 64 under its own bound, while scanUnique takes the bound as its second
// argument, so 16 passes and 17 fails. Trailing whitespace is fine, but a second value after the
// first is refused.
TEST(StrictJSON, DepthIsCountedFromTheTopValue) {
  // The innermost value of N nested arrays sits at depth N.
  EXPECT_TRUE(json::parseStrict(nested(64), 1 << 16).has_value());
  EXPECT_FALSE(json::parseStrict(nested(65), 1 << 16).has_value());
  EXPECT_TRUE(json::scanUnique(nested(16), 16));
  EXPECT_FALSE(json::scanUnique(nested(17), 16));
  // The same name in different objects is fine; twice in one is not.
  EXPECT_TRUE(json::scanUnique(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", 16));
  EXPECT_FALSE(json::scanUnique(R"({"a":1,"b":{},"a":1})", 16));
  EXPECT_TRUE(json::scanUnique("{\"a\":1}\n\t ", 16));
  EXPECT_FALSE(json::scanUnique("{\"a\":1}\n{}", 16));
}

TEST(StrictJSON, EncodesInDeclaredOrderWithOmissions) {
  Outer value;
  value.endpoint = "https://g";
  value.inner.name = "n";
  value.items["z"] = Inner{"Z", 0};
  value.items["a"] = Inner{"A", 3};
  // Zero sequence and delta, empty tags and Z's zero count are omitted. usage has no OmitEmpty, so
  // the empty optional is written as null and the default Time as year one. The map writes keys in
  // sorted order, so "a" comes before "z".
  EXPECT_EQ(json::encodeJSON(value),
            R"({"endpoint":"https://g","enabled":false,"inner":{"name":"n"},)"
            R"("items":{"a":{"name":"A","count":3},"z":{"name":"Z"}},"usage":null,)"
            R"("at":"0001-01-01T00:00:00Z"})");

  Inner small{"x", 1};
  // The indented layout uses two spaces per level and a space after each colon.
  EXPECT_EQ(json::encodeJSON(small, json::Layout::Indented),
            "{\n  \"name\": \"x\",\n  \"count\": 1\n}");
}

// The endpoint mixes multi-byte UTF-8, quotes, a backslash and a newline, so escaping must
// round-trip. Comparing re-encodings checks every member at once, including the nanosecond time.
TEST(StrictJSON, RoundTripsThroughEncodeAndDecode) {
  Outer value;
  value.endpoint = "\xE4\xB8\xAD \"quoted\" \\ \n";
  value.sequence = 42;
  value.tags = {"x"};
  value.usage = Inner{"u", 5};
  value.at = *parseRFC3339("2026-12-15T10:30:04.123456789Z");
  Outer back;
  ASSERT_TRUE(decode(json::encodeJSON(value), back));
  EXPECT_EQ(json::encodeJSON(back), json::encodeJSON(value));
}

// The parsed tree finds members by a linear scan, so an object of many members
// once cost time quadratic in its size, all spent before the first unknown
// member was refused (a 1 MiB object took half a minute). Objects are bounded
// while the text is parsed.
TEST(StrictJSON, ObjectsHoldAtMostTheMemberBound) {
  // withItems builds {"items":{"0":{},"1":{},...}} with count members in the inner object.
  const auto withItems = [](std::size_t count) {
    std::string text = R"({"items":{)";
    for (std::size_t i = 0; i < count; ++i) {
      text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":{}";
    }
    return text + "}}";
  };
  Outer out;
  // Exactly kMaxObjectMembers members decode, and one more is refused with a detail that names
  // members.
  ASSERT_TRUE(decode(withItems(json::kMaxObjectMembers), out, 1 << 16));
  EXPECT_EQ(out.items.size(), json::kMaxObjectMembers);
  const auto over = decode(withItems(json::kMaxObjectMembers + 1), out, 1 << 16);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(Code::Config));
  EXPECT_THAT(over.error().detail(), ::testing::HasSubstr("members"));

  // flat grows to just under 1 MiB of short members, many more than the bound and all within the
  // size limit, so the refusal must come from the member count.
  const std::size_t limit = 1 << 20;
  std::string flat = "{";
  for (std::size_t i = 0; flat.size() < limit - 16; ++i) {
    flat += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  }
  flat += "}";
  const auto refused = decode(flat, out, limit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Code::Config));
  EXPECT_THAT(refused.error().detail(), ::testing::HasSubstr("members"));
}

// The tree builder once rescanned the enclosing array after every object it
// closed, so a long array of objects cost time quadratic in its length: a
// 1 MiB array of empty objects took minutes.
TEST(StrictJSON, LongArraysOfObjectsDecodeInOnePass) {
  // Each "{}," adds three bytes until the text is within 8 bytes of the limit, and back() then
  // turns the last comma into the closing bracket.
  const std::size_t limit = 1 << 20;
  std::string text = R"({"entries":[)";
  std::size_t count = 0;
  for (; text.size() < limit - 8; ++count) {
    text += "{},";
  }
  text.back() = ']';
  text += "}";
  Listing listing;
  ASSERT_TRUE(json::decodeJSON(text, limit, listing));
  EXPECT_EQ(listing.entries.size(), count);

  // The same objects where strings belong are refused as quickly.
  Outer out;
  // substr(11) drops the leading {"entries": and keeps the array and closing brace, so the same
  // array is offered to tags, a vector of strings.
  const auto refused = decode(R"({"tags":)" + text.substr(11), out, limit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Code::Config));
}

// The reader behind decodeJSON reads text as nlohmann's parser does, except
// where strict decoding refuses more.
TEST(StrictJSON, ReadsTextAsTheLibraryDoes) {
  const std::string_view same[] = {
      R"("\u00e9\ud83d\ude00 \"\\\/\b\f\n\r\t\u0000 \uFFFF \uDBFF\uDFFF")",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF\x7F\"",
      R"([-0, 0, 1, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808,
          -9223372036854775809, 1.5, -1.5e-3, 1E+2, 0.1e1, 2.2250738585072014e-308])",
      R"({"a":[],"b":{},"c":[{}, [[]]],"d":null,"e":true,"f":false,"":""})",
      " \t\r\n{ \"a\" : [ 1 , \"x\" ] } \n",
  };
  for (const std::string_view text : same) {
    SCOPED_TRACE(text);
    const auto ours = json::parseStrict(text, 4096);
    ASSERT_TRUE(ours) << ours.error().text();
    const auto theirs = json::Value::parse(text);
    EXPECT_EQ(*ours, theirs);
    EXPECT_EQ(ours->dump(), theirs.dump());
  }

  // Escapes; UTF-8 overlong, a surrogate, beyond U+10FFFF, cut short, a lone
  // continuation byte; strings; numbers and literals; structure.
  const std::string_view refused[] = {R"("\ud800")",
                                      R"("\udc00")",
                                      R"("\ud800\u0041")",
                                      R"("\u12G4")",
                                      R"("\x")",
                                      "\"\xC0\x80\"",
                                      "\"\xED\xA0\x80\"",
                                      "\"\xF4\x90\x80\x80\"",
                                      "\"\xE2\x82\"",
                                      "\"\x80\"",
                                      "\"\x1F\"",
                                      "\"abc",
                                      "01",
                                      "1.",
                                      ".5",
                                      "-",
                                      "+1",
                                      "1e",
                                      "1e+",
                                      "1e400",
                                      "-1e400",
                                      "tru",
                                      "nul",
                                      "True",
                                      "[1,]",
                                      R"({"a":1,})",
                                      "{,}",
                                      "[1 2]",
                                      R"({"a" 1})",
                                      "{1:2}",
                                      "[",
                                      "{",
                                      ""};
  // Every refused text must fail with a Config error, not some other code.
  for (const std::string_view text : refused) {
    SCOPED_TRACE(text);
    const auto ours = json::parseStrict(text, 4096);
    ASSERT_FALSE(ours);
    EXPECT_TRUE(ours.error().is(Code::Config));
  }
  // The library takes a zero byte for the end of the text; here it is a byte
  // after the value.
  EXPECT_FALSE(json::parseStrict(std::string_view("{}\0", 3), 4096));
  EXPECT_FALSE(json::parseStrict(std::string_view("[1]\0x", 5), 4096));
}

// Decode errors reach logs and replies: they never quote the document, which
// may carry a password or a token where the fault is.
TEST(StrictJSON, ErrorsDoNotQuoteTheDocument) {
  // Only the first six characters of the secret are searched, so an error quoting even a cut piece
  // of the document still fails the test. The cases reach a cut string, bad escapes, a control
  // byte, overlong UTF-8, a lone surrogate, a missing comma, trailing text, a bare word and wrong
  // types.
  const std::string secret = "s3cr3t-t0ken-value";
  const std::string cases[] = {
      R"({"endpoint":")" + secret,
      R"({"endpoint":")" + secret + R"(\q"})",
      R"({"endpoint":")" + secret + "\x01\"}",
      R"({"endpoint":")" + secret + "\xC0\x80\"}",
      R"({"endpoint":")" + secret + R"(\ud800"})",
      R"({"endpoint":")" + secret + R"(" "enabled":true})",
      R"({"endpoint":")" + secret + R"("}x)",
      R"({"endpoint":)" + secret + "}",
      R"({"sequence":")" + secret + R"("})",
      R"({"at":")" + secret + R"("})",
      R"({"tags":[")" + secret + R"(",1]})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Outer out;
    const auto status = decode(text, out);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().text(), ::testing::Not(::testing::HasSubstr(secret.substr(0, 6))));
  }
}

// Documents that carry secrets are written into a buffer of their size, and
// the tree they were written from is zeroed; decoded values can be zeroed
// through every kind of member.
TEST(StrictJSON, SecretDocumentsAreWrittenOnceAndWiped) {
  // tree builds a fresh value on each call because dumpSecret zeroes the one it writes from; a
  // fresh copy gives the expected text and string sizes.
  const auto tree = [] {
    json::Value value = json::Value::object();
    value["password"] = "p\xC3\xA4ssword \"quoted\"\n" + std::string(100, 'x');
    value["invalid"] = "\xFF";
    value["list"] = json::Value::array({1, "two", json::Value::object({{"three", "3"}})});
    return value;
  };
  for (const auto layout : {json::Layout::Compact, json::Layout::Indented}) {
    json::Value value = tree();
    const SecretString text = json::dumpSecret(value, layout);
    EXPECT_EQ(text.view(), json::dump(tree(), layout));
    // Capacity equal to size shows that the text sits in a buffer of exactly its length.
    EXPECT_EQ(text.view().capacity(), text.size());
    // After dumping, each string keeps its length but holds only zero bytes, down to strings
    // nested in arrays and objects.
    EXPECT_EQ(value["password"], std::string(tree()["password"].get<std::string>().size(), '\0'));
    EXPECT_EQ(value["list"][2]["three"], std::string(1, '\0'));
  }

  Outer record;
  ASSERT_TRUE(decode(R"({"endpoint":"e","inner":{"name":"n"},"tags":["t"],)"
                     R"("items":{"k":{"name":"i"}},"usage":{"name":"u"}})",
                     record));
  EXPECT_EQ(json::encodeSecretJSON(record).view(), json::encodeJSON(record));
  // wipeDecoded reaches the nested record, vector, map and optional. The strings come out empty,
  // while the vector's element and the map's key stay in place.
  json::wipeDecoded(record);
  EXPECT_EQ(json::encodeJSON(record),
            R"({"endpoint":"","enabled":false,"inner":{"name":""},"tags":[""],)"
            R"("items":{"k":{"name":""}},"usage":{"name":""},"at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace veraro
