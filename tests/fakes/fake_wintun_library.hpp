#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "service/device/wintun_library.hpp"

namespace veraro::testing {

// The Wintun DLL and IP Helper held in memory. Every call is written to one
// log as a line ("load <path>", "lookup WintunOpenAdapter", "open ZEL VPN
// Wintun", "start 4194304", ...), and a test may add its own lines (note())
// so that the order of everything that happened can be read off at once.
//
// By default the DLL loads, has all ten functions, has no adapter until one
// is created (opening fails with ERROR_FILE_NOT_FOUND), reports the LUID
// 0x0035000000000007, and its ring is empty unless the test pushed packets.
// library() and interfaceIds() give handles on this state, which outlives
// them.
class FakeWintun : public std::enable_shared_from_this<FakeWintun> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // adapterLUID() returns this LUID until reportLUID() replaces it; the conversions log LUIDs in
  // decimal, so the default shows as "index of 14918173765664775".
  static constexpr std::uint64_t kLUID = 0x0035000000000007ULL;
  // luidToIndex() returns this index until reportIndex() replaces it.
  static constexpr std::uint32_t kIndex = 7;

  // Test settings.
  void failLoad(Error error) { set(load_error_, std::move(error)); }
  // Unlike the single-use failures, a lookup error stays in the map and is never cleared, so every
  // lookup of that function fails while other functions still succeed.
  void failLookup(WintunFunction function, Error error) {
    std::scoped_lock lock(mu_);
    lookup_errors_.insert_or_assign(function, std::move(error));
  }
  // The adapter exists already: opening it succeeds.
  void adapterExists() {
    std::scoped_lock lock(mu_);
    adapter_exists_ = true;
  }
  // take() consumes each of these settings on the next matching call, so only that call fails;
  // setting one again before then replaces the earlier error.
  void failOpen(Error error) { set(open_error_, std::move(error)); }
  void failCreate(Error error) { set(create_error_, std::move(error)); }
  void failStart(Error error) { set(start_error_, std::move(error)); }
  void failAllocate(Error error) { set(allocate_error_, std::move(error)); }
  void failUnload(Error error) { set(unload_error_, std::move(error)); }
  // Runs in load(), with the path it was given.
  void onLoad(std::function<void(const std::filesystem::path&)> hook) {
    std::scoped_lock lock(mu_);
    on_load_ = std::move(hook);
  }
  void reportLUID(std::uint64_t luid) {
    std::scoped_lock lock(mu_);
    luid_ = luid;
  }
  // What the IP Helper conversions give for the LUID.
  void reportIndex(Result<std::uint32_t> index) {
    std::scoped_lock lock(mu_);
    index_ = std::move(index);
  }
  void reportGuid(Result<Guid> guid) {
    std::scoped_lock lock(mu_);
    guid_ = std::move(guid);
  }
  // What the next receives find, in order.
  void pushPacket(Bytes packet) {
    // Packets and errors share one first-in, first-out queue so a test can interleave them; each
    // receive consumes one entry.
    std::scoped_lock lock(mu_);
    waiting_.emplace_back(std::move(packet));
  }
  void pushReceiveError(Error error) {
    std::scoped_lock lock(mu_);
    waiting_.emplace_back(std::unexpected(std::move(error)));
  }
  void note(std::string line) {
    std::scoped_lock lock(mu_);
    log_.push_back(std::move(line));
  }

  // What happened.
  [[nodiscard]] std::vector<std::string> log() const {
    std::scoped_lock lock(mu_);
    return log_;
  }
  // Matches a whole line exactly, not a prefix: "start" does not find "start 4194304".
  [[nodiscard]] bool logged(const std::string& line) const {
    std::scoped_lock lock(mu_);
    return std::ranges::find(log_, line) != log_.end();
  }
  // Returns a copy taken under the lock, so later sends do not change what the caller holds.
  [[nodiscard]] std::vector<Bytes> sent() const {
    std::scoped_lock lock(mu_);
    return sent_;
  }
  // Received packets not yet released.
  [[nodiscard]] std::size_t held() const {
    std::scoped_lock lock(mu_);
    return held_.size();
  }

  // shared_from_this() needs this fake to be owned by a std::shared_ptr already; each returned
  // object keeps a share, so the fake lives as long as any of them.
  std::unique_ptr<WintunLibrary> library() { return std::make_unique<Library>(shared_from_this()); }
  std::shared_ptr<const InterfaceIds> interfaceIds() {
    return std::make_shared<Ids>(shared_from_this());
  }

  // The handles the fake hands out.
  static WintunAdapterHandle adapterHandle() {
    // Fixed non-null values that are only compared, never dereferenced; any other handle passed
    // back is logged as stray.
    return reinterpret_cast<WintunAdapterHandle>(std::uintptr_t{0xADA});
  }
  static WintunSessionHandle sessionHandle() {
    return reinterpret_cast<WintunSessionHandle>(std::uintptr_t{0x5E5});
  }

 private:
  class Library final : public WintunLibrary {
   public:
    explicit Library(std::shared_ptr<FakeWintun> fake) : fake_(std::move(fake)) {}
    Status load(const std::filesystem::path& dll) override { return fake_->load(dll); }
    Status lookup(WintunFunction function) override { return fake_->lookup(function); }
    Status unload() override { return fake_->unload(); }
    Result<WintunAdapterHandle> openAdapter(std::string_view name) override {
      return fake_->openAdapter(name);
    }
    Result<WintunAdapterHandle> createAdapter(std::string_view name, std::string_view tunnel_type,
                                              const Guid& requested) override {
      return fake_->createAdapter(name, tunnel_type, requested);
    }
    std::uint64_t adapterLUID(WintunAdapterHandle adapter) override {
      return fake_->adapterLUID(adapter);
    }
    void closeAdapter(WintunAdapterHandle adapter) override { fake_->closeAdapter(adapter); }
    Result<WintunSessionHandle> startSession(WintunAdapterHandle adapter,
                                             std::uint32_t capacity) override {
      return fake_->startSession(adapter, capacity);
    }
    void endSession(WintunSessionHandle session) override { fake_->endSession(session); }
    Result<std::span<const std::uint8_t>> receivePacket(WintunSessionHandle session) override {
      return fake_->receivePacket(session);
    }
    void releaseReceivePacket(WintunSessionHandle session, const std::uint8_t* packet) override {
      fake_->releaseReceivePacket(session, packet);
    }
    Result<std::span<std::uint8_t>> allocateSendPacket(WintunSessionHandle session,
                                                       std::uint32_t size) override {
      return fake_->allocateSendPacket(session, size);
    }
    void sendPacket(WintunSessionHandle session, const std::uint8_t* packet) override {
      fake_->sendPacket(session, packet);
    }

   private:
    std::shared_ptr<FakeWintun> fake_;
  };

  class Ids final : public InterfaceIds {
   public:
    explicit Ids(std::shared_ptr<FakeWintun> fake) : fake_(std::move(fake)) {}
    // Reads the fake's private state under its mutex; the LUID is only logged, and the answer is
    // whatever reportIndex() set, whichever LUID is asked about.
    [[nodiscard]] Result<std::uint32_t> luidToIndex(std::uint64_t luid) const override {
      std::scoped_lock lock(fake_->mu_);
      fake_->log_.push_back("index of " + std::to_string(luid));
      return fake_->index_;
    }
    [[nodiscard]] Result<Guid> luidToGuid(std::uint64_t luid) const override {
      std::scoped_lock lock(fake_->mu_);
      fake_->log_.push_back("guid of " + std::to_string(luid));
      return fake_->guid_;
    }

   private:
    std::shared_ptr<FakeWintun> fake_;
  };

  void set(std::optional<Error>& slot, Error error) {
    std::scoped_lock lock(mu_);
    slot = std::move(error);
  }
  // The error set for a call, once.
  static Status take(std::optional<Error>& slot) {
    // std::exchange empties the slot before the error is returned: after failStart(e), the first
    // startSession() fails with e and the second returns sessionHandle().
    if (auto error = std::exchange(slot, std::nullopt)) {
      return fail(std::move(*error));
    }
    return {};
  }

  Status load(const std::filesystem::path& dll) {
    // The hook is copied under the lock and run after the lock is released, so it may call note()
    // or the settings on this fake without deadlocking on the non-recursive mutex; its notes
    // follow the "load" line, and the load error is taken only after it returns.
    std::function<void(const std::filesystem::path&)> hook;
    {
      std::scoped_lock lock(mu_);
      log_.push_back("load " + pathText(dll));
      hook = on_load_;
    }
    if (hook) {
      hook(dll);
    }
    std::scoped_lock lock(mu_);
    return take(load_error_);
  }
  Status lookup(WintunFunction function) {
    std::scoped_lock lock(mu_);
    log_.push_back("lookup " + std::string(wintunFunctionName(function)));
    if (auto found = lookup_errors_.find(function); found != lookup_errors_.end()) {
      return fail(found->second);
    }
    return {};
  }
  Status unload() {
    std::scoped_lock lock(mu_);
    log_.emplace_back("unload");
    return take(unload_error_);
  }
  Result<WintunAdapterHandle> openAdapter(std::string_view name) {
    std::scoped_lock lock(mu_);
    log_.push_back("open " + std::string(name));
    // The injected error is checked before existence, so it wins even after adapterExists().
    if (auto failed = take(open_error_); !failed) {
      return fail(std::move(failed.error()));
    }
    if (!adapter_exists_) {
      // With no adapter, opening fails with kWinFileNotFound attributed to WintunOpenAdapter.
      return fail(Error::fromWindows("WintunOpenAdapter", kWinFileNotFound));
    }
    return adapterHandle();
  }
  Result<WintunAdapterHandle> createAdapter(std::string_view name, std::string_view tunnel_type,
                                            const Guid& requested) {
    std::scoped_lock lock(mu_);
    // The log line records only whether the GUID equals wintunAdapterGUID, not its value.
    log_.push_back("create " + std::string(name) + " / " + std::string(tunnel_type) +
                   (requested == wintunAdapterGUID ? " / the service's GUID" : " / another GUID"));
    if (auto failed = take(create_error_); !failed) {
      return fail(std::move(failed.error()));
    }
    // A later openAdapter() now succeeds; a create that failed above leaves adapter_exists_ as it
    // was.
    adapter_exists_ = true;
    return adapterHandle();
  }
  std::uint64_t adapterLUID(WintunAdapterHandle adapter) {
    std::scoped_lock lock(mu_);
    // This call cannot fail; a stray handle is logged and still gets luid_.
    log_.emplace_back(adapter == adapterHandle() ? "luid" : "luid of a stray handle");
    return luid_;
  }
  void closeAdapter(WintunAdapterHandle adapter) {
    std::scoped_lock lock(mu_);
    log_.emplace_back(adapter == adapterHandle() ? "close adapter" : "close a stray handle");
  }
  Result<WintunSessionHandle> startSession(WintunAdapterHandle adapter, std::uint32_t capacity) {
    std::scoped_lock lock(mu_);
    log_.push_back("start " + std::to_string(capacity) +
                   (adapter == adapterHandle() ? "" : " on a stray handle"));
    if (auto failed = take(start_error_); !failed) {
      return fail(std::move(failed.error()));
    }
    return sessionHandle();
  }
  void endSession(WintunSessionHandle session) {
    std::scoped_lock lock(mu_);
    log_.emplace_back(session == sessionHandle() ? "end" : "end a stray session");
  }
  Result<std::span<const std::uint8_t>> receivePacket(WintunSessionHandle session) {
    std::scoped_lock lock(mu_);
    // A normal receive adds no log line; a wrong session is recorded, and the receive then goes on
    // as usual.
    if (session != sessionHandle()) {
      log_.emplace_back("receive on a stray session");
    }
    if (waiting_.empty()) {
      // An empty queue fails with kWinNoMoreItems attributed to WintunReceivePacket and consumes
      // nothing, so later pushes are still delivered.
      return fail(Error::fromWindows("WintunReceivePacket", kWinNoMoreItems));
    }
    Result<Bytes> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (!next) {
      return fail(std::move(next.error()));
    }
    // held_ is a std::list, so this vector, and the span returned into it, stay in place while
    // later packets are received or others are released.
    held_.push_back(std::move(*next));
    return std::span<const std::uint8_t>(held_.back());
  }
  void releaseReceivePacket(WintunSessionHandle /*session*/, const std::uint8_t* packet) {
    std::scoped_lock lock(mu_);
    // A packet is matched by the address of its first byte, so only a pointer returned by
    // receivePacket() releases one; any other pointer is logged and held() stays the same.
    const auto found =
        std::ranges::find_if(held_, [&](const Bytes& bytes) { return bytes.data() == packet; });
    if (found == held_.end()) {
      log_.emplace_back("release of a packet not held");
      return;
    }
    held_.erase(found);
  }
  Result<std::span<std::uint8_t>> allocateSendPacket(WintunSessionHandle /*session*/,
                                                     std::uint32_t size) {
    std::scoped_lock lock(mu_);
    log_.push_back("allocate " + std::to_string(size));
    if (auto failed = take(allocate_error_); !failed) {
      return fail(std::move(failed.error()));
    }
    // Every byte starts as 0xEE, so bytes the caller leaves unwritten reach sent() with that
    // value; the list keeps earlier buffers in place.
    allocated_.emplace_back(size, 0xEE);
    return std::span<std::uint8_t>(allocated_.back());
  }
  void sendPacket(WintunSessionHandle /*session*/, const std::uint8_t* packet) {
    std::scoped_lock lock(mu_);
    // The buffer is found by its data pointer; a pointer that allocateSendPacket() did not return
    // is logged and nothing is sent.
    const auto found = std::ranges::find_if(
        allocated_, [&](const Bytes& bytes) { return bytes.data() == packet; });
    if (found == allocated_.end()) {
      log_.emplace_back("send of a packet not allocated");
      return;
    }
    log_.emplace_back("send");
    // The buffer moves to sent_ and its entry leaves allocated_, so sending the same pointer a
    // second time is logged as not allocated.
    sent_.push_back(std::move(*found));
    allocated_.erase(found);
  }

  // Mutable so the const readers and the const conversions in Ids can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::optional<Error> load_error_;
  std::map<WintunFunction, Error> lookup_errors_;
  std::optional<Error> open_error_;
  std::optional<Error> create_error_;
  std::optional<Error> start_error_;
  std::optional<Error> allocate_error_;
  std::optional<Error> unload_error_;
  std::function<void(const std::filesystem::path&)> on_load_;
  bool adapter_exists_ = false;
  std::uint64_t luid_ = kLUID;
  // Held as Result rather than plain values so reportIndex() and reportGuid() can make the
  // conversions fail; every call returns the same answer.
  Result<std::uint32_t> index_ = kIndex;
  Result<Guid> guid_ = wintunAdapterGUID;
  std::deque<Result<Bytes>> waiting_;
  // Lists, not vectors, so buffers already handed out never move.
  std::list<Bytes> held_;
  std::list<Bytes> allocated_;
  std::vector<Bytes> sent_;
};

}  // namespace veraro::testing
