#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "control/control_transport.hpp"

namespace veraro::testing {

// Bytes of one frame: the 4-byte big-endian length, then `body`.
inline std::string controlFrame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
  out.append(body);
  return out;
}

// What one scripted connection does and what it saw. The peer's bytes are
// `input`; when they run out a read reports end of input, or with
// `hang_at_end` waits until the context ends.
struct FakeControlScript {
  std::string input;
  bool hang_at_end = false;
  // Writes accept at most this many bytes at a time (0: no limit).
  std::size_t write_chunk = 0;
  std::optional<Error> write_failure;

  std::string output;      // everything written to the peer
  std::size_t reads = 0;   // read calls that returned
  bool ctx_ended = false;  // a read or write returned the context's error
};

class FakeControlStreamCore {
 public:
  explicit FakeControlStreamCore(std::shared_ptr<FakeControlScript> script)
      : script_(std::move(script)) {}

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) {
    if (auto cause = ctx.err()) {
      script_->ctx_ended = true;
      return std::unexpected(*cause);
    }
    if (buffer.empty()) {
      return std::size_t{0};
    }
    if (position_ >= script_->input.size()) {
      if (script_->hang_at_end) {
        ctx.wait();
        script_->ctx_ended = true;
        return std::unexpected(*ctx.err());
      }
      ++script_->reads;
      return std::size_t{0};
    }
    const std::size_t count = std::min(buffer.size(), script_->input.size() - position_);
    std::copy_n(script_->input.begin() + static_cast<std::ptrdiff_t>(position_), count,
                buffer.begin());
    position_ += count;
    ++script_->reads;
    return count;
  }

  Result<std::size_t> write(const Context& ctx, std::span<const std::uint8_t> data) {
    if (auto cause = ctx.err()) {
      script_->ctx_ended = true;
      return std::unexpected(*cause);
    }
    if (script_->write_failure) {
      return std::unexpected(*script_->write_failure);
    }
    std::size_t count = data.size();
    if (script_->write_chunk != 0) {
      count = std::min(count, script_->write_chunk);
    }
    script_->output.append(reinterpret_cast<const char*>(data.data()), count);
    return count;
  }

 private:
  std::shared_ptr<FakeControlScript> script_;
  std::size_t position_ = 0;
};

class FakeControlServerConnection final : public ControlServerConnection {
 public:
  FakeControlServerConnection(std::shared_ptr<FakeControlScript> script,
                              Result<CallerIdentity> caller)
      : core_(std::move(script)), caller_(std::move(caller)) {}
  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
    return core_.read(ctx, buffer);
  }
  Result<std::size_t> write(const Context& ctx, std::span<const std::uint8_t> data) override {
    return core_.write(ctx, data);
  }
  Result<CallerIdentity> callerIdentity() override { return caller_; }

 private:
  FakeControlStreamCore core_;
  Result<CallerIdentity> caller_;
};

class FakeControlClientConnection final : public ControlClientConnection {
 public:
  FakeControlClientConnection(std::shared_ptr<FakeControlScript> script, bool installed)
      : core_(std::move(script)), installed_(installed) {}
  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
    return core_.read(ctx, buffer);
  }
  Result<std::size_t> write(const Context& ctx, std::span<const std::uint8_t> data) override {
    return core_.write(ctx, data);
  }
  bool serverIsInstalledService() override { return installed_; }

 private:
  FakeControlStreamCore core_;
  bool installed_;
};

// A transport that plays scripted connections.
//
// Server side: listen() succeeds unless `listen_failure` is set; accept()
// hands out `clients` in order, then fails with "no more clients" (which
// ends serveVPNService with that error), or with `wait_when_empty` waits
// until its context ends. `accepts` counts the calls of accept().
//
// Client side: connect() reports busy `busy_attempts` times (or forever when
// negative), then fails with `connect_failure` if set, else returns a
// connection playing `server` whose server is installed when
// `server_installed` is.
class FakeControlTransport final : public ControlTransport {
 public:
  struct Client {
    std::shared_ptr<FakeControlScript> script;
    Result<CallerIdentity> caller;
  };

  std::optional<Error> listen_failure;
  std::string listened_owner;
  std::deque<Client> clients;
  bool wait_when_empty = false;
  std::atomic<int> accepts{0};

  int busy_attempts = 0;
  int connect_calls = 0;
  std::optional<Error> connect_failure;
  bool server_installed = true;
  std::shared_ptr<FakeControlScript> server = std::make_shared<FakeControlScript>();

  // Adds a client that sends `input` as `caller` and returns its script.
  std::shared_ptr<FakeControlScript> addClient(std::string input, Result<CallerIdentity> caller) {
    auto script = std::make_shared<FakeControlScript>();
    script->input = std::move(input);
    clients.push_back(Client{script, std::move(caller)});
    return script;
  }

  Result<std::unique_ptr<ControlListener>> listen(std::string_view ownerSID) override {
    listened_owner = std::string(ownerSID);
    if (listen_failure) {
      return std::unexpected(*listen_failure);
    }
    return std::make_unique<Listener>(*this);
  }

  Result<std::unique_ptr<ControlClientConnection>> connect(const Context& ctx) override {
    ++connect_calls;
    if (auto cause = ctx.err()) {
      return std::unexpected(*cause);
    }
    if (busy_attempts != 0) {
      if (busy_attempts > 0) {
        --busy_attempts;
      }
      return nullptr;
    }
    if (connect_failure) {
      return std::unexpected(*connect_failure);
    }
    return std::make_unique<FakeControlClientConnection>(server, server_installed);
  }

 private:
  class Listener final : public ControlListener {
   public:
    explicit Listener(FakeControlTransport& owner) : owner_(owner) {}
    Result<std::unique_ptr<ControlServerConnection>> accept(const Context& ctx) override {
      ++owner_.accepts;
      if (auto cause = ctx.err()) {
        return std::unexpected(*cause);
      }
      if (owner_.clients.empty() && owner_.wait_when_empty) {
        ctx.wait();
        return std::unexpected(*ctx.err());
      }
      if (owner_.clients.empty()) {
        return std::unexpected(Error::plain("no more clients"));
      }
      Client next = std::move(owner_.clients.front());
      owner_.clients.pop_front();
      return std::make_unique<FakeControlServerConnection>(next.script, std::move(next.caller));
    }

   private:
    FakeControlTransport& owner_;
  };
};

}  // namespace veraro::testing
