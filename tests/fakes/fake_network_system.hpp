/*
 * The public tables hold the fake's whole state. Tests fill them directly or through addLink and
 * addRouteEntry, the overrides read and edit them, and render() turns them back into sorted text.
 * Each override first takes any error queued in fail_next under its own operation name and returns
 * it without touching the tables. Each change then logs one line in changes and runs after_change
 * before reporting success. The reads return vectors by value, filtered by family, so later edits
 * to the tables do not reach results already handed out.
 */
#pragma once

// A machine's network in memory for the network platform's rules: links,
// addresses, routes of the main table and per-link DNS servers, rendered as
// text so tests compare whole states. The path to a host is the longest
// matching route (the lowest metric among equals). Every change is logged;
// `fail_next` makes the next call of one operation fail, and `after_change`
// lets a test meddle right after a change (another owner, a driver that
// clamps a value); `path_override` stands for a routing rule.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/network/network_objects.hpp"
#include "service/network/network_system.hpp"

namespace veraro::testing {

class FakeNetwork final : public NetworkSystem, public LinkResolver {
 public:
  std::vector<NetworkLink> link_table;
  std::vector<NetworkAddress> address_table;
  std::vector<NetworkRoute> route_table;
  // Keyed by link name and family.
  std::map<std::pair<std::string, IPFamily>, std::vector<net::IPAddress>> dns;
  // The changes made, in order ("mtu veraro0 1400", "add route ...").
  std::vector<std::string> changes;
  // Operation name ("links", "setMTU", "addRoute", "setServers", ...) → the
  // error its next call returns.
  std::map<std::string, Error> fail_next;
  // Called with the fake itself after the change is logged and before the operation returns
  // success, so a hook can still edit the tables and already sees its own change in changes.
  std::function<void(FakeNetwork&)> after_change;
  // The path to every host, when set (as a routing rule would pick it).
  std::optional<HostPath> path_override;

  // The returned reference points into link_table, so use it before the next addLink, which may
  // reallocate the vector. Indexes are not checked for duplicates; lookups by index take the first
  // match.
  NetworkLink& addLink(std::uint32_t index, std::string name, std::string kind, std::int64_t mtu) {
    link_table.push_back(NetworkLink{index, std::move(name), std::move(kind), mtu});
    return link_table.back();
  }
  // Returns the first link with that name, or nullptr; the pointer follows the same reallocation
  // rule as addLink's reference.
  NetworkLink* link(std::string_view name) {
    const auto it = std::ranges::find(link_table, name, &NetworkLink::name);
    return it == link_table.end() ? nullptr : &*it;
  }
  // destination must parse as a prefix, since the parse result is dereferenced directly; gateway
  // stays empty when none is given.
  void addRouteEntry(std::string_view destination, std::optional<std::string_view> gateway,
                     std::uint32_t link, std::uint32_t metric, RouteOrigin origin) {
    NetworkRoute route{.link = link,
                       .destination = *net::IPPrefix::parse(destination),
                       .gateway = std::nullopt,
                       .metric = metric,
                       .origin = origin};
    if (gateway) {
      route.gateway = net::IPAddress::parse(*gateway);
    }
    route_table.push_back(route);
  }

  // One line per object, sorted within each kind.
  [[nodiscard]] std::string render() const {
    std::vector<std::string> lines;
    for (const NetworkLink& entry : link_table) {
      lines.push_back("link " + entry.name + " " + std::to_string(entry.index) + " " +
                      (entry.kind.empty() ? "-" : entry.kind) + " mtu " +
                      std::to_string(entry.mtu));
    }
    // Links are sorted among themselves and placed before all other lines, so they come first even
    // though "address" sorts before "link".
    std::ranges::sort(lines);
    std::vector<std::string> objects;
    for (const NetworkAddress& entry : address_table) {
      objects.push_back("address " + nameOf(entry.link) + " " + entry.address.text() + "/" +
                        std::to_string(entry.prefix_length) +
                        (entry.deprecated ? " deprecated" : "") +
                        (entry.permanent ? "" : " dynamic"));
    }
    // A route with no gateway prints without the " via" part.
    for (const NetworkRoute& entry : route_table) {
      objects.push_back("route " + entry.destination.text() +
                        (entry.gateway ? " via " + entry.gateway->text() : "") + " dev " +
                        nameOf(entry.link) + " metric " + std::to_string(entry.metric) + " " +
                        std::string(routeProtocolText(entry.origin)));
    }
    for (const auto& [where, servers] : dns) {
      std::string line = "dns " + where.first + " " + std::string(familyText(where.second));
      for (const net::IPAddress& server : servers) {
        // Appended piece by piece: " " + text() makes optimised mingw-w64
        // builds of GCC 12 warn about an overlapping copy (-Wrestrict).
        line += ' ';
        line += server.text();
      }
      // A link whose server list is empty renders nothing, the same as one never set.
      if (!servers.empty()) {
        objects.push_back(line);
      }
    }
    // Sorting whole lines makes the text independent of insertion order: addresses, then dns, then
    // routes.
    std::ranges::sort(objects);
    lines.insert(lines.end(), objects.begin(), objects.end());
    std::string out;
    for (const std::string& line : lines) {
      out += line + "\n";
    }
    return out;
  }

  Result<std::vector<NetworkLink>> links() override {
    // takeFailure erases the queued error, so only one call fails and the next one reaches the
    // tables.
    if (auto failure = takeFailure("links")) {
      return *failure;
    }
    return link_table;
  }
  Result<std::vector<NetworkAddress>> addresses(IPFamily family) override {
    if (auto failure = takeFailure("addresses")) {
      return *failure;
    }
    std::vector<NetworkAddress> out;
    std::ranges::copy_if(address_table, std::back_inserter(out), [&](const NetworkAddress& entry) {
      return entry.address.family == family;
    });
    return out;
  }
  Result<std::vector<NetworkRoute>> routes(IPFamily family) override {
    if (auto failure = takeFailure("routes")) {
      return *failure;
    }
    std::vector<NetworkRoute> out;
    std::ranges::copy_if(route_table, std::back_inserter(out), [&](const NetworkRoute& entry) {
      return entry.destination.address.family == family;
    });
    return out;
  }
  Result<std::optional<HostPath>> pathTo(const net::IPAddress& host) override {
    if (auto failure = takeFailure("pathTo")) {
      return *failure;
    }
    // The override answers for every host, even one that no route contains.
    if (path_override) {
      return std::optional<HostPath>(path_override);
    }
    const NetworkRoute* best = nullptr;
    for (const NetworkRoute& entry : route_table) {
      if (!entry.destination.contains(host)) {
        continue;
      }
      if (best == nullptr || entry.destination.bits > best->destination.bits ||
          (entry.destination.bits == best->destination.bits && entry.metric < best->metric)) {
        best = &entry;
      }
    }
    // No matching route is a success with an empty path, not an error.
    if (best == nullptr) {
      return std::optional<HostPath>();
    }
    return std::optional<HostPath>(HostPath{best->link, best->gateway});
  }

  Status setMTU(std::uint32_t index, std::int64_t mtu) override {
    if (auto failure = takeFailure("setMTU")) {
      return *failure;
    }
    const auto it = std::ranges::find(link_table, index, &NetworkLink::index);
    // An unknown index fails without changing the table or logging anything.
    if (it == link_table.end()) {
      return fail(Error::fromErrno("set MTU", 19));
    }
    it->mtu = mtu;
    return changed("mtu " + it->name + " " + std::to_string(mtu));
  }
  Status addAddress(const NetworkAddress& address) override {
    if (auto failure = takeFailure("addAddress")) {
      return *failure;
    }
    // No check for duplicates: adding the same address twice stores and renders it twice.
    address_table.push_back(address);
    return changed("add address " + address.address.text() + "/" +
                   std::to_string(address.prefix_length) + " dev " + nameOf(address.link));
  }
  Status removeAddress(const NetworkAddress& address) override {
    if (auto failure = takeFailure("removeAddress")) {
      return *failure;
    }
    // std::erase removes every equal entry, so one call undoes any number of duplicate adds.
    std::erase(address_table, address);
    return changed("remove address " + address.address.text() + " dev " + nameOf(address.link));
  }
  Status addRoute(const NetworkRoute& route) override {
    if (auto failure = takeFailure("addRoute")) {
      return *failure;
    }
    route_table.push_back(route);
    return changed("add route " + route.destination.text() + " dev " + nameOf(route.link) +
                   " metric " + std::to_string(route.metric));
  }
  Status removeRoute(const NetworkRoute& route) override {
    if (auto failure = takeFailure("removeRoute")) {
      return *failure;
    }
    // Like removeAddress, this drops every equal route at once.
    std::erase(route_table, route);
    return changed("remove route " + route.destination.text() + " dev " + nameOf(route.link));
  }

  Result<std::vector<net::IPAddress>> servers(const NetworkLink& link, IPFamily family) override {
    if (auto failure = takeFailure("servers")) {
      return *failure;
    }
    const auto it = dns.find({link.name, family});
    // An unset link and family gives an empty list rather than an error.
    return it == dns.end() ? std::vector<net::IPAddress>{} : it->second;
  }
  Status setServers(const NetworkLink& link, IPFamily family,
                    const std::vector<net::IPAddress>& servers) override {
    if (auto failure = takeFailure("setServers")) {
      return *failure;
    }
    // Replaces the whole list; an empty list is stored but hidden by render().
    dns[{link.name, family}] = servers;
    return changed("dns " + link.name + " " + std::string(familyText(family)) + " " +
                   dnsState(servers)["Servers"].get<std::string>());
  }

 private:
  // Wrapping the error in std::unexpected lets every caller return *failure, whether it returns a
  // Result or a Status.
  std::optional<std::unexpected<Error>> takeFailure(const std::string& operation) {
    const auto it = fail_next.find(operation);
    if (it == fail_next.end()) {
      return std::nullopt;
    }
    Error error = it->second;
    fail_next.erase(it);
    return std::unexpected(std::move(error));
  }
  // Always succeeds; the only way to fail a change is through fail_next, checked before the tables
  // move.
  Status changed(std::string what) {
    changes.push_back(std::move(what));
    if (after_change) {
      after_change(*this);
    }
    return {};
  }
  [[nodiscard]] std::string nameOf(std::uint32_t index) const {
    const auto it = std::ranges::find(link_table, index, &NetworkLink::index);
    // An unknown index prints as "#" and the number, so link 9 with no entry shows as "#9" and
    // objects left on a removed link still render.
    return it == link_table.end() ? "#" + std::to_string(index) : it->name;
  }
};

}  // namespace veraro::testing
