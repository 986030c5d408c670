#pragma once

// Plans, changes and journals for the journal tests (and the seeds of the
// journal decoder's fuzz target).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "service/journal/network_journal.hpp"

namespace veraro::testing {

inline IPPlan journalPlan() {
  IPPlan plan;
  plan.interface_info = PacketDeviceInfo{1500, 7, 0x0035000000000007ULL, "wintun"};
  plan.peer = net::IPAddress::parse("203.0.113.10").value();
  plan.peer_port = 443;
  plan.addresses = {net::IPAddress::parse("10.8.0.2").value(),
                    net::IPAddress::parse("fd00::2").value()};
  plan.routes = {net::IPPrefix::parse("0.0.0.0/0").value(), net::IPPrefix::parse("::/0").value()};
  plan.dns = {net::IPAddress::parse("10.8.0.53").value()};
  plan.mtu = 1400;
  return plan;
}

// Change number `n` of a plan: an address that did not exist before.
inline NetworkMutation journalChange(std::size_t n) {
  NetworkMutation change;
  change.kind = "address";
  change.key = R"({"Kind":"address","Index":7,"Address":"10.8.0.)" + std::to_string(n) + "\"}";
  change.before = nullptr;
  change.after = json::Value::parse(R"({"PrefixLength":32})");
  return change;
}

inline NetworkJournal journalWith(std::size_t changes, std::int64_t pending, bool restored) {
  NetworkJournal journal;
  journal.plan = journalPlan();
  for (std::size_t n = 1; n <= changes; ++n) {
    journal.changes.push_back(journalChange(n));
  }
  journal.pending = pending;
  journal.restored = restored;
  return journal;
}

// The text of a journal, which need not be valid.
inline std::string journalText(const NetworkJournal& journal) {
  json::Value out = json::Value::object();
  out["version"] = journal.version;
  out["plan"] = encodePlanJSON(journal.plan);
  json::Value changes = json::Value::array();
  for (const NetworkMutation& change : journal.changes) {
    changes.push_back(encodeMutationJSON(change));
  }
  out["changes"] = journal.changes.empty() ? json::Value(nullptr) : changes;
  out["pending"] = journal.pending;
  out["restored"] = journal.restored;
  return json::dump(out);
}

// A valid journal whose text is exactly `size` bytes long (the first change's
// `before` carries the padding).
inline std::string journalTextOfSize(std::size_t size) {
  NetworkJournal journal = journalWith(1, 1, false);
  journal.changes[0].before = json::Value::parse(R"({"pad":""})");
  const std::size_t base = journalText(journal).size();
  journal.changes[0].before["pad"] = std::string(size - base, 'x');
  return journalText(journal);
}

}  // namespace veraro::testing
