/*
 * Tests that network object keys decode from JSON text and encode back to the same text, that
 * malformed keys are refused with a specific error detail, and that DNS server lists are read
 * strictly. Each key kind (interface, dns, address, route) carries the common Kind, Index, Name
 * and Family fields, and address and route keys add their own fields.
 */
#include "service/network/network_objects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veraro {
namespace {

TEST(NetworkObjectKey, RoundTripsInItsFixedOrder) {
  const std::vector<std::string> keys = {
      R"({"Kind":"interface","Index":7,"Name":"veraro0","Family":"IPv4"})",
      R"({"Kind":"dns","Index":7,"Name":"veraro0","Family":"IPv6"})",
      R"({"Kind":"address","Index":7,"Name":"veraro0","Family":"IPv6","Address":"fd00:8::2"})",
      R"({"Kind":"route","Index":2,"Name":"eth0","Family":"IPv4","Prefix":"203.0.113.7/32","NextHop":"192.0.2.1"})",
  };
  for (const std::string& text : keys) {
    auto key = decodeObjectKey(text);
    ASSERT_TRUE(key) << text;
    // Re-encoding must reproduce the input byte for byte, so the encoder's field order and spacing
    // are part of the contract, and changing either fails this check.
    EXPECT_EQ(encodeObjectKey(*key), text);
  }
}

TEST(NetworkObjectKey, RefusesKeysThatDoNotFit) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Covers trailing text, a duplicated field, an unknown kind, empty, missing, path-like or long
  // names, a negative index, an unknown family, an extra field, an address of the other family, an
  // incomplete route and input padded with 500 spaces.
  const std::vector<Case> cases = {
      {"", "Invalid object key"},
      {"[1]", "Invalid object key"},
      {R"({"Kind":"interface","Index":7,"Name":"veraro0","Family":"IPv4"} x)",
       "Invalid object key"},
      {R"({"Kind":"interface","Index":7,"Name":"veraro0","Family":"IPv4","Family":"IPv6"})",
       "Invalid object key"},
      {R"({"Kind":"filter","Index":7,"Name":"veraro0","Family":"IPv4"})", "Unknown object kind"},
      {R"({"Kind":"dns","Index":7,"Name":"","Family":"IPv4"})", "Invalid adapter identity"},
      {R"({"Kind":"dns","Index":7,"Family":"IPv4"})", "Invalid adapter identity"},
      {R"({"Kind":"dns","Index":7,"Name":"../etc","Family":"IPv4"})", "Invalid adapter identity"},
      {R"({"Kind":"dns","Index":7,"Name":"a-name-too-long-x","Family":"IPv4"})",
       "Invalid adapter identity"},
      {R"({"Kind":"dns","Index":-1,"Name":"veraro0","Family":"IPv4"})", "Invalid object key"},
      {R"({"Kind":"dns","Index":7,"Name":"veraro0","Family":"IPX"})", "Invalid object key"},
      {R"({"Kind":"dns","Index":7,"Name":"veraro0","Family":"IPv4","Extra":1})",
       "Invalid object key"},
      {R"({"Kind":"address","Index":7,"Name":"veraro0","Family":"IPv4","Address":"fd00::1"})",
       "Invalid object key"},
      {R"({"Kind":"route","Index":7,"Name":"veraro0","Family":"IPv4","Prefix":"10.1.2.3/24","NextHop":"0.0.0.0"})",
       "Invalid object key"},
      {R"({"Kind":"route","Index":7,"Name":"veraro0","Family":"IPv4","Prefix":"10.1.2.0/24"})",
       "Invalid object key"},
      {std::string(R"({"Kind":"dns","Index":7,"Name":"veraro0","Family":"IPv4"})") +
           std::string(500, ' '),
       "Invalid object key"},
  };
  for (const Case& c : cases) {
    auto key = decodeObjectKey(c.text);
    ASSERT_FALSE(key) << c.text;
    // The detail strings are compared exactly, so rewording an error message in the decoder breaks
    // these cases.
    EXPECT_EQ(key.error().detail(), c.message) << c.text;
  }
}

TEST(NetworkObjectState, ServersListsReadStrictly) {
  // A whitespace-only Servers string is accepted as an empty list rather than refused.
  auto none = dnsServers(json::Value::parse(R"({"Servers":" "})"), IPFamily::V4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = dnsServers(json::Value::parse(R"({"Servers":"10.0.0.53,10.0.0.54"})"), IPFamily::V4);
  ASSERT_TRUE(two);
  EXPECT_EQ(dnsState(*two).dump(), R"({"Servers":"10.0.0.53,10.0.0.54"})");
  // A trailing comma, an IPv6 server under IPv4, a non-string value and an extra member are each
  // refused.
  for (const char* bad : {R"({"Servers":"10.0.0.53,"})", R"({"Servers":"fd00::53"})",
                          R"({"Servers":1})", R"({"Servers":"10.0.0.53","More":""})"}) {
    EXPECT_FALSE(dnsServers(json::Value::parse(bad), IPFamily::V4)) << bad;
  }
}

}  // namespace
}  // namespace veraro
