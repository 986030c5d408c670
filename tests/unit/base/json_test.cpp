#include "base/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace veraro {
namespace {

struct Inner {
  std::string name;
  std::int32_t count = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::field("name", &Inner::name), json::field("count", &Inner::count, json::OmitEmpty));
};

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

struct Listing {
  std::vector<Inner> entries;
  static constexpr auto kJsonFields = std::make_tuple(json::field("entries", &Listing::entries));
};

Status decode(std::string_view text, Outer& out, std::size_t limit = 4096) {
  return json::decodeJSON(text, limit, out);
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "1" +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(StrictJSON, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    std::string text;
  };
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
  for (const auto& c : cases) {
    Outer out;
    out.endpoint = "kept";
    auto status = decode(c.text, out);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().is(Code::Config)) << c.name;
    EXPECT_EQ(out.endpoint, "kept") << c.name << ": destination changed on failure";
  }
}

TEST(StrictJSON, MatchesNamesIgnoringCaseAndTheLaterMemberWins) {
  Outer out;
  ASSERT_TRUE(decode(R"({"endpoint":"first","Endpoint":"second"})", out));
  EXPECT_EQ(out.endpoint, "second");
  ASSERT_TRUE(decode(R"({"ENDPOINT":"upper"})", out));
  EXPECT_EQ(out.endpoint, "upper");
}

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
  EXPECT_EQ(json::encodeJSON(value),
            R"({"endpoint":"https://g","enabled":false,"inner":{"name":"n"},)"
            R"("items":{"a":{"name":"A","count":3},"z":{"name":"Z"}},"usage":null,)"
            R"("at":"0001-01-01T00:00:00Z"})");

  Inner small{"x", 1};
  EXPECT_EQ(json::encodeJSON(small, json::Layout::Indented),
            "{\n  \"name\": \"x\",\n  \"count\": 1\n}");
}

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
  const auto withItems = [](std::size_t count) {
    std::string text = R"({"items":{)";
    for (std::size_t i = 0; i < count; ++i) {
      text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":{}";
    }
    return text + "}}";
  };
  Outer out;
  ASSERT_TRUE(decode(withItems(json::kMaxObjectMembers), out, 1 << 16));
  EXPECT_EQ(out.items.size(), json::kMaxObjectMembers);
  const auto over = decode(withItems(json::kMaxObjectMembers + 1), out, 1 << 16);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(Code::Config));
  EXPECT_THAT(over.error().detail(), ::testing::HasSubstr("members"));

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
  const auto refused = decode(R"({"tags":)" + text.substr(11), out, limit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Code::Config));
}

}  // namespace
}  // namespace veraro
