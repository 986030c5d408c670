#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "service/journal/network_platform.hpp"

namespace veraro::testing {

// The operations a test can fail or watch.
enum class NetworkCall { Apply, Plan, Protect, Release, Undo };

// A machine's network held in memory, behind the network platform seam: named
// objects with a JSON state each, and the protection filters. render() writes
// the whole of it as text, so that tests compare one string:
//
//   filters: blocked peer=203.0.113.10:443
//   {"Kind":"interface","Index":7} {"MTU":1500}
//
// plan() asks for the adapter's MTU, one address per plan address, one
// route per plan route and the adapter's DNS servers (when the plan has any),
// each with its live state as `before`. apply() and undo() behave as the
// Windows network script does: the live state must be one of the change's
// two states (else "state changed"); an object already at the target state
// is left as it is.
class FakeNetworkPlatform final : public NetworkPlatform {
 public:
  // The objects that exist before any change; a null state is no object.
  void setObject(const std::string& key, json::Value state) {
    if (state.is_null()) {
      objects_.erase(key);
    } else {
      objects_[key] = std::move(state);
    }
  }

  // The next `times` calls of `call` fail with `error` (and change nothing).
  void failNext(NetworkCall call, Error error, int times = 1) {
    failures_.insert_or_assign(call, Failure{std::move(error), times});
  }
  // Runs after every call that changed the machine (apply, protect,
  // release, undo), before it returns: tests throw from it to stop the
  // caller right there, as a crash would.
  void afterChange(std::function<void()> hook) { after_change_ = std::move(hook); }

  // "filters: none" or "filters: <form> peer=<peer>:<port>", then one line
  // per object: its key and its state.
  [[nodiscard]] std::string render() const {
    std::string out = "filters: ";
    if (!filters_) {
      out += "none\n";
    } else {
      out += filters_->form == ProtectionForm::Blocked ? "blocked" : "tunnel";
      out += " peer=" + filters_->peer + "\n";
    }
    for (const auto& [key, state] : objects_) {
      out += key + " " + json::dump(state) + "\n";
    }
    return out;
  }

  // Every call in order: "apply <key>", "plan", "protect blocked", ...
  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }

  Status apply(const Context& /*ctx*/, const NetworkMutation& mutation) override {
    calls_.push_back("apply " + mutation.key);
    if (auto failed = injected(NetworkCall::Apply); !failed) {
      return failed;
    }
    if (auto moved = move(mutation, mutation.before, mutation.after); !moved) {
      return moved;
    }
    changed();
    return {};
  }

  Result<std::vector<NetworkMutation>> plan(const Context& /*ctx*/, const IPPlan& plan) override {
    calls_.push_back("plan");
    if (auto failed = injected(NetworkCall::Plan); !failed) {
      return fail(failed.error());
    }
    const std::string index = std::to_string(plan.interface_info.interface_index);
    std::vector<NetworkMutation> changes;
    auto change = [&](const std::string& kind, const std::string& own, json::Value after) {
      const std::string key =
          R"({"Kind":")" + kind + R"(","Index":)" + index + (own.empty() ? "" : "," + own) + "}";
      changes.push_back(NetworkMutation{kind, key, state(key), std::move(after)});
    };
    change("interface", "", json::Value{{"MTU", plan.mtu}});
    for (const auto& address : plan.addresses) {
      change("address", R"("Address":")" + address.text() + "\"",
             json::Value{{"PrefixLength", address.isV4() ? 32 : 128}});
    }
    for (const auto& route : plan.routes) {
      change("route", R"("Prefix":")" + route.text() + "\"", json::Value{{"Metric", 0}});
    }
    if (!plan.dns.empty()) {
      json::Value servers = json::Value::array();
      for (const auto& server : plan.dns) {
        servers.push_back(server.text());
      }
      change("dns", "", json::Value{{"Servers", servers}});
    }
    return changes;
  }

  Status protect(const Context& /*ctx*/, const IPPlan& plan, ProtectionForm form) override {
    calls_.push_back(form == ProtectionForm::Blocked ? "protect blocked" : "protect tunnel");
    if (auto failed = injected(NetworkCall::Protect); !failed) {
      return failed;
    }
    filters_ = Filters{form, plan.peer.text() + ":" + std::to_string(plan.peer_port)};
    changed();
    return {};
  }

  Status release(const Context& /*ctx*/, const IPPlan& /*plan*/) override {
    calls_.push_back("release");
    if (auto failed = injected(NetworkCall::Release); !failed) {
      return failed;
    }
    filters_.reset();
    changed();
    return {};
  }

  Status undo(const Context& /*ctx*/, const NetworkMutation& mutation) override {
    calls_.push_back("undo " + mutation.key);
    if (auto failed = injected(NetworkCall::Undo); !failed) {
      return failed;
    }
    if (auto moved = move(mutation, mutation.after, mutation.before); !moved) {
      return moved;
    }
    changed();
    return {};
  }

 private:
  struct Filters {
    ProtectionForm form;
    std::string peer;
  };
  struct Failure {
    Error error;
    int times;
  };

  [[nodiscard]] json::Value state(const std::string& key) const {
    const auto found = objects_.find(key);
    return found == objects_.end() ? json::Value(nullptr) : found->second;
  }

  Status move(const NetworkMutation& mutation, const json::Value& from, const json::Value& to) {
    const json::Value live = state(mutation.key);
    if (live != from && live != to) {
      return fail(Error::plain("state changed: " + mutation.key));
    }
    setObject(mutation.key, to);
    return {};
  }

  Status injected(NetworkCall call) {
    const auto found = failures_.find(call);
    if (found == failures_.end()) {
      return {};
    }
    Error error = found->second.error;
    if (--found->second.times <= 0) {
      failures_.erase(found);
    }
    return fail(std::move(error));
  }

  void changed() {
    if (after_change_) {
      after_change_();
    }
  }

  std::map<std::string, json::Value> objects_;
  std::optional<Filters> filters_;
  std::map<NetworkCall, Failure> failures_;
  std::function<void()> after_change_;
  std::vector<std::string> calls_;
};

}  // namespace veraro::testing
