/*
 * Tests the journal codec: the exact compact text encodeNetworkJournal writes, a round trip
 * through decodeNetworkJournal, reading names in any letter case, a table of texts the decoder
 * must accept or refuse at its limits, the writer's own refusals, and decodeNetworkMutations for
 * the platform's list of changes. Valid journals come from the builders in journal_builders.hpp.
 * The helpers edited, replaced and nestedBefore derive each test text from such a journal, so a
 * case differs from a valid journal in a single way. Every refusal checked here carries
 * Code::NetworkRecovery.
 */
#include "service/journal/network_journal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/firewall/protection_filters.hpp"
#include "unit/service/journal/journal_builders.hpp"

namespace veraro {
namespace {

using testing::journalChange;
using testing::journalText;
using testing::journalTextOfSize;
using testing::journalWith;

// With no changes and pending 0 the journal is a restored one, and the expected text shows that an
// empty list is written as null rather than [] and that keys follow the declared order rather than
// alphabetical order.
TEST(NetworkJournal, WritesCompactInDeclaredOrderWithNullForEmptyLists) {
  NetworkJournal journal = journalWith(0, 0, true);
  // Emptied so that the DNS list, like the list of changes, must come out as null.
  journal.plan.dns.clear();
  const auto text = encodeNetworkJournal(journal);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            R"({"version":1,"plan":{"Interface":{"MTU":1500,"InterfaceIndex":7,)"
            R"("InterfaceLUID":14918173765664775,"Backend":"wintun"},"Peer":"203.0.113.10",)"
            R"("PeerPort":443,"Addresses":["10.8.0.2","fd00::2"],"Routes":["0.0.0.0/0","::/0"],)"
            R"("DNS":null,"MTU":1400},"changes":null,"pending":0,"restored":true})");
  // One change on its own: its key is itself JSON text held as a string, so its inner quotes come
  // out escaped, and the null before stays a JSON null.
  const auto change = json::dump(encodeMutationJSON(journalChange(3)));
  EXPECT_EQ(change, R"({"kind":"address","key":"{\"Kind\":\"address\",\"Index\":7,\"Address\":)"
                    R"(\"10.8.0.3\"}","before":null,"after":{"PrefixLength":32}})");
}

TEST(NetworkJournal, ReadsBackWhatItWrites) {
  NetworkJournal journal = journalWith(5, 3, false);
  // A second change of another kind whose before holds a fraction, a negative number, an escaped
  // non-ASCII name with quotes, a false and a null, all of which must survive the round trip
  // unchanged.
  journal.changes[1].kind = "interface";
  journal.changes[1].before = json::Value::parse(
      R"({"NlMtu":1500,"Metric":[1,2.5,-3],"Name":"\u00e4dapter \"x\"","On":false,"No":null})");
  // An empty backend and an empty route list are states the decoder still accepts, unlike the
  // backend "tap" in the decode table.
  journal.plan.interface_info.backend = "";
  journal.plan.routes.clear();
  const auto text = encodeNetworkJournal(journal);
  ASSERT_TRUE(text) << text.error().text();
  const auto read = decodeNetworkJournal(*text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, journal);
  // Encoding the decoded journal again must give the same bytes, so decoding keeps everything the
  // encoder writes.
  EXPECT_EQ(encodeNetworkJournal(*read).value(), *text);
}

// Only names are matched without regard to case; a value such as a change's kind must still match
// exactly, as the "kind in capitals" case shows.
TEST(NetworkJournal, IgnoresLetterCaseOfNamesOnReading) {
  const std::string text =
      R"({"VERSION":1,"Plan":{"interface":{"mtu":1500,"interfaceindex":7,"INTERFACELUID":9,)"
      R"("backend":"self"},"peer":"2001:db8::1","peerPort":443,"addresses":null,"routes":null,)"
      R"("dns":["10.8.0.53"],"mtu":1280},"Changes":[{"Kind":"dns","KEY":"k","Before":null,)"
      R"("AFTER":["10.8.0.53"]}],"PENDING":1,"Restored":false})";
  const auto read = decodeNetworkJournal(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->plan.interface_info, (PacketDeviceInfo{1500, 7, 9, "self"}));
  EXPECT_EQ(read->plan.peer.text(), "2001:db8::1");
  EXPECT_EQ(read->plan.mtu, 1280);
  ASSERT_EQ(read->changes.size(), 1U);
  EXPECT_EQ(read->changes[0].after, json::Value::parse(R"(["10.8.0.53"])"));
}

// Nested arrays as the first change's `before`: the document's depth is the
// count plus the three levels above (top, changes, change).
std::string nestedBefore(std::size_t arrays) {
  NetworkJournal journal = journalWith(1, 0, true);
  // journalText writes this string as the three bytes "@" with its quotes, which the replace below
  // finds and swaps for `arrays` opening brackets followed by as many closing ones.
  journal.changes[0].before = "@";
  std::string text = journalText(journal);
  text.replace(text.find("\"@\""), 3, std::string(arrays, '[') + std::string(arrays, ']'));
  return text;
}

// The text of a valid journal with `edit` applied to its JSON form.
std::string edited(const std::function<void(json::Value&)>& edit) {
  // Editing the parsed document instead of the text keeps everything else valid and leaves the
  // dump to quote and escape the new value.
  json::Value doc = json::Value::parse(journalText(journalWith(5, 3, false)));
  edit(doc);
  return json::dump(doc);
}

// Replaces only the first occurrence of `from`, which must be present: if find returns npos,
// replace throws std::out_of_range. Repeated keys are made here on the raw text rather than
// through edited.
std::string replaced(std::string_view from, std::string_view to) {
  std::string text = journalText(journalWith(5, 3, false));
  text.replace(text.find(from), from.size(), to);
  return text;
}

struct DecodeCase {
  std::string name;
  std::string text;
  bool accepted;
};

// Most cases come in pairs on either side of one limit: text size at kNetworkJournalLimit, 600
// changes, kMaxMutationKeyBytes of key, pending from 0 up to the number of changes, and nesting
// depth. The "601 changes" case uses pending 0, so only the count is over its limit. A restored
// journal is refused with pending 1 and accepted with pending 0. Unknown names are refused
// everywhere except inside before and after, but a repeated name is refused even there.
TEST(NetworkJournal, DecodingAcceptsOnlyValidJournalsWithinTheLimits) {
  const std::string longKey(kMaxMutationKeyBytes, 'k');
  const std::vector<DecodeCase> cases = {
      {"exactly 1 MiB", journalTextOfSize(kNetworkJournalLimit), true},
      {"one byte more", journalTextOfSize(kNetworkJournalLimit + 1), false},
      {"600 changes", journalText(journalWith(600, 600, false)), true},
      {"601 changes", journalText(journalWith(601, 0, false)), false},
      {"pending equal to the changes", journalText(journalWith(5, 5, false)), true},
      {"pending above the changes", journalText(journalWith(5, 6, false)), false},
      {"pending below zero", journalText(journalWith(5, -1, false)), false},
      {"restored with pending 1", journalText(journalWith(5, 1, true)), false},
      {"key of 512 bytes", edited([&](json::Value& d) { d["changes"][0]["key"] = longKey; }), true},
      {"key of 513 bytes", edited([&](json::Value& d) { d["changes"][0]["key"] = longKey + "k"; }),
       false},
      {"empty key", edited([](json::Value& d) { d["changes"][0]["key"] = ""; }), false},
      {"null key", edited([](json::Value& d) { d["changes"][0]["key"] = nullptr; }), false},
      {"kind outside the four", edited([](json::Value& d) { d["changes"][2]["kind"] = "filter"; }),
       false},
      {"kind in capitals", edited([](json::Value& d) { d["changes"][2]["kind"] = "Route"; }),
       false},
      {"version 2", edited([](json::Value& d) { d["version"] = 2; }), false},
      {"no version", edited([](json::Value& d) { d.erase("version"); }), false},
      {"no plan", edited([](json::Value& d) { d.erase("plan"); }), false},
      {"unknown backend", edited([](json::Value& d) { d["plan"]["Interface"]["Backend"] = "tap"; }),
       false},
      {"interface index 0",
       edited([](json::Value& d) { d["plan"]["Interface"]["InterfaceIndex"] = 0; }), false},
      {"interface LUID 0",
       edited([](json::Value& d) { d["plan"]["Interface"]["InterfaceLUID"] = 0; }), false},
      {"index above 32 bits",
       edited([](json::Value& d) { d["plan"]["Interface"]["InterfaceIndex"] = 4294967296ULL; }),
       false},
      {"peer not an address", edited([](json::Value& d) { d["plan"]["Peer"] = "gateway"; }), false},
      {"peer with a zone", edited([](json::Value& d) { d["plan"]["Peer"] = "fe80::1%1"; }), false},
      {"no peer", edited([](json::Value& d) { d["plan"].erase("Peer"); }), false},
      {"port above 65535", edited([](json::Value& d) { d["plan"]["PeerPort"] = 65536; }), false},
      {"address not an address",
       edited([](json::Value& d) { d["plan"]["Addresses"][0] = "10.8.0.256"; }), false},
      {"route without length", edited([](json::Value& d) { d["plan"]["Routes"][0] = "0.0.0.0"; }),
       false},
      {"null in a list", edited([](json::Value& d) { d["plan"]["DNS"][0] = nullptr; }), false},
      {"list as a text", edited([](json::Value& d) { d["plan"]["DNS"] = "10.8.0.53"; }), false},
      {"pending as a fraction", edited([](json::Value& d) { d["pending"] = 1.5; }), false},
      {"restored as a text", edited([](json::Value& d) { d["restored"] = "false"; }), false},
      {"unknown key at the top", edited([](json::Value& d) { d["note"] = 1; }), false},
      {"unknown key in the plan", edited([](json::Value& d) { d["plan"]["Gateway"] = 1; }), false},
      {"unknown key in the interface",
       edited([](json::Value& d) { d["plan"]["Interface"]["Name"] = "x"; }), false},
      {"unknown key in a change", edited([](json::Value& d) { d["changes"][4]["done"] = true; }),
       false},
      {"unknown keys inside before and after are the platform's", edited([](json::Value& d) {
         d["changes"][4]["before"] = json::Value{{"any", 1}};
       }),
       true},
      {"repeated key", replaced(R"("pending":3)", R"("pending":3,"pending":3)"), false},
      {"repeated key in other letters", replaced(R"("pending":3)", R"("pending":3,"Pending":3)"),
       false},
      {"repeated key inside before", replaced(R"("before":null)", R"("before":{"a":1,"a":2})"),
       false},
      {"trailing text", journalText(journalWith(5, 3, false)) + "x", false},
      {"a second value", journalText(journalWith(5, 3, false)) + "{}", false},
      {"trailing white space", journalText(journalWith(5, 3, false)) + "\r\n", true},
      {"truncated", journalText(journalWith(5, 3, false)).substr(0, 200), false},
      {"an array", "[]", false},
      {"empty", "", false},
      {"nesting 64", nestedBefore(62), true},
      {"nesting 65", nestedBefore(63), false},
  };
  // ASSERT_FALSE ends the whole test at the first refused case that was accepted, so cases after
  // it are not run.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = decodeNetworkJournal(c.text);
    if (c.accepted) {
      // The message after << is only built when the expectation fails, so error() is read only
      // when there is an error.
      EXPECT_TRUE(read) << read.error().text();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code(), Code::NetworkRecovery) << read.error().text();
    }
  }
}

TEST(NetworkJournal, RefusesToWriteAnInvalidOrOversizedJournal) {
  // Pending 3 with only 2 changes breaks the rule the decoder enforces, and the writer applies the
  // same check.
  const auto invalid = encodeNetworkJournal(journalWith(2, 3, false));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), Code::NetworkRecovery);

  NetworkJournal big = journalWith(1, 1, false);
  // This before alone is as long as the whole limit, so the encoded text must be longer than
  // kNetworkJournalLimit.
  big.changes[0].before = std::string(kNetworkJournalLimit, 'x');
  const auto oversized = encodeNetworkJournal(big);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().code(), Code::NetworkRecovery);
}

// A plan whose gateway end the protection cannot filter would leave a
// journal that can never be released: the writer refuses every such plan
// the protection refuses. A file already on disk is still read.
TEST(NetworkJournal, RefusesToWriteAPeerTheProtectionRefuses) {
  // Each case breaks the plan in one way that checkProtectionPlan refuses while every other field
  // stays valid.
  const struct {
    const char* name;
    const char* peer;
    std::uint16_t port;
  } cases[] = {
      {"port 0", "203.0.113.10", 0},
      {"IPv4 unspecified", "0.0.0.0", 443},
      {"IPv6 unspecified", "::", 443},
      {"IPv4-mapped", "::ffff:203.0.113.10", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkJournal journal = journalWith(1, 1, false);
    journal.plan.peer = net::IPAddress::parse(c.peer).value();
    journal.plan.peer_port = c.port;
    EXPECT_FALSE(checkProtectionPlan(journal.plan));
    const auto written = encodeNetworkJournal(journal);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), Code::NetworkRecovery);

    // The text of an accepted journal with only its peer and port rewritten gives a file the
    // writer itself would never produce.
    const NetworkJournal good = journalWith(1, 1, false);
    ASSERT_TRUE(checkProtectionPlan(good.plan));
    std::string text = encodeNetworkJournal(good).value();
    const std::string peer = R"("Peer":"203.0.113.10","PeerPort":443)";
    text.replace(text.find(peer), peer.size(),
                 std::string(R"("Peer":")") + c.peer + R"(","PeerPort":)" + std::to_string(c.port));
    const auto read = decodeNetworkJournal(text);
    // The reader accepts that file, so a journal already on disk can still be read and recovered.
    ASSERT_TRUE(read) << read.error().text();
    // The decoded plan equals the one the writer refused, so the rewritten peer and port were read
    // as written.
    EXPECT_EQ(read->plan, journal.plan);
  }
}

TEST(NetworkJournal, ReadsThePlatformsListOfChanges) {
  // The second argument is the byte limit; the text null reads as an empty list, not as a refusal.
  const auto none = decodeNetworkMutations("null", kNetworkJournalLimit);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  const std::string two = "[" + json::dump(encodeMutationJSON(journalChange(1))) + "," +
                          json::dump(encodeMutationJSON(journalChange(2))) + "]";
  const auto read = decodeNetworkMutations(two, kNetworkJournalLimit);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (std::vector<NetworkMutation>{journalChange(1), journalChange(2)}));

  // Refused in turn: text after the array, an unknown name in a change, the same name in two
  // letter cases, and an object in place of an array.
  for (const std::string& bad : {two + "x", std::string(R"([{"kind":"dns","extra":1}])"),
                                 std::string(R"([{"key":"a","KEY":"b"}])"), std::string("{}")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeNetworkMutations(bad, kNetworkJournalLimit));
  }
  // A limit one byte below the text's length is enough to refuse it, so the limit counts every
  // byte of the text.
  EXPECT_FALSE(decodeNetworkMutations(two, two.size() - 1));
}

}  // namespace
}  // namespace veraro
