#pragma once

// What the tunnel benchmarks share: 1,400-byte packets pumped through one
// side under test by a writer and a reader thread (pipelined), the figures
// of a run, the common options, and the testbed gateway's account and CAs.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/accounts.hpp"
#include "signing/certificates.hpp"

namespace veraro::bench {

using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacketSize = 1400;
constexpr std::size_t kMTU = 1400;

// How long and how often each side is measured.
struct Timing {
  Seconds measure{2.0};
  Seconds warmup{0.5};
  int rounds = 3;
};

template <class Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Takes --quick, --seconds N or --rounds N at argv[i] (moving i past a
// value); false for anything else or a bad value.
inline bool parseTiming(int argc, char** argv, int& i, Timing& timing) {
  const std::string_view arg = argv[i];
  const bool hasValue = i + 1 < argc;
  if (arg == "--quick") {
    timing.measure = Seconds(0.3);
    timing.warmup = Seconds(0.1);
    timing.rounds = 1;
    return true;
  }
  if (arg == "--seconds" && hasValue) {
    const auto seconds = parseNumber<double>(argv[++i]);
    if (!seconds || !(*seconds > 0.0) || *seconds > 3600.0) {
      return false;
    }
    timing.measure = Seconds(*seconds);
    return true;
  }
  if (arg == "--rounds" && hasValue) {
    const auto rounds = parseNumber<int>(argv[++i]);
    if (!rounds || *rounds < 1 || *rounds > 100) {
      return false;
    }
    timing.rounds = *rounds;
    return true;
  }
  return false;
}

// One side under test. Packet `index` is the index-th packet of a run.
struct Side {
  std::function<Status(std::size_t index)> writePacket;
  std::function<Status(std::size_t index)> readPacket;
  std::function<void()> close;  // makes blocked calls return
};

struct Figures {
  std::uint64_t packets = 0;
  Seconds elapsed{};
  // Processor time of the whole process (both ends and the peer), which
  // other work on the machine disturbs less than the rate.
  Seconds cpu{};

  [[nodiscard]] double packetsPerSecond() const {
    return static_cast<double>(packets) / elapsed.count();
  }
  // Packet bytes reflected back per second, counted once.
  [[nodiscard]] double gbitPerSecond() const {
    return packetsPerSecond() * static_cast<double>(kPacketSize) * 8.0 / 1e9;
  }
  [[nodiscard]] double cpuMicrosPerPacket() const {
    return cpu.count() * 1e6 / static_cast<double>(std::max<std::uint64_t>(packets, 1));
  }
  // Per GB (10^9 bytes) of packets reflected, counted once.
  [[nodiscard]] double cpuSecondsPerGB() const {
    const double bytes =
        static_cast<double>(std::max<std::uint64_t>(packets, 1)) * static_cast<double>(kPacketSize);
    return cpu.count() / (bytes / 1e9);
  }
};

// Runs the writer and the reader until the warm-up and the measurement have
// passed, counts the reflections that arrived during the measurement, then
// closes the side. `atStart` and `atEnd` run on this thread right where the
// measurement starts and ends. A failure before the end is the result.
inline Result<Figures> pump(const Side& side, const Timing& timing,
                            const std::function<void()>& atStart = {},
                            const std::function<void()>& atEnd = {}) {
  const Context failed = Context::withCancel(Context::background());
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> received{0};
  std::mutex failureMu;
  std::optional<Error> failure;
  const auto report = [&](Error error) {
    if (stopping.load()) {
      return;  // closing makes the calls in progress fail
    }
    {
      std::scoped_lock lock(failureMu);
      if (!failure) {
        failure = std::move(error);
      }
    }
    failed.cancel();
  };

  std::jthread writer([&] {
    for (std::size_t i = 0; !stopping.load(std::memory_order_relaxed); ++i) {
      if (auto written = side.writePacket(i); !written) {
        report(written.error());
        return;
      }
    }
  });
  std::jthread reader([&] {
    for (std::size_t i = 0;; ++i) {
      if (auto read = side.readPacket(i); !read) {
        report(read.error());
        return;
      }
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });

  const auto span = [](Seconds seconds) {
    return std::chrono::duration_cast<Context::Clock::duration>(seconds);
  };
  (void)failed.waitFor(span(timing.warmup));
  const auto startedAt = Clock::now();
  const std::clock_t cpuAtStart = std::clock();
  const std::uint64_t startCount = received.load();
  if (atStart) {
    atStart();
  }
  (void)failed.waitFor(span(timing.measure));
  if (atEnd) {
    atEnd();
  }
  const std::uint64_t endCount = received.load();
  const std::clock_t cpuAtEnd = std::clock();
  const auto endedAt = Clock::now();

  stopping.store(true);
  side.close();
  writer.join();
  reader.join();
  if (failure) {
    return fail(*failure);
  }
  return Figures{endCount - startCount, Seconds(endedAt - startedAt),
                 Seconds(static_cast<double>(cpuAtEnd - cpuAtStart) / CLOCKS_PER_SEC)};
}

inline void printFigures(std::string_view label, const Figures& figures) {
  std::printf("%-28s %7.3f Gbit/s  %10.0f packets/s  %6.2f CPU us/packet  %6.2f CPU s/GB\n",
              std::string(label).c_str(), figures.gbitPerSecond(), figures.packetsPerSecond(),
              figures.cpuMicrosPerPacket(), figures.cpuSecondsPerGB());
  std::fflush(stdout);
}

// ---- The gateway's side --------------------------------------------------

constexpr std::string_view kAccount = "bench";
// A fixture of this in-process gateway, not a credential.
constexpr std::string_view kPassword = "bench-password";

// The one account, with an IP budget and the tunnel address 10.0.0.1.
inline testbed::AccountsFile benchAccounts() {
  testbed::AccountEntry account;
  account.password = std::string(kPassword);
  account.network.ipv4 = "10.0.0.1";
  account.network.ipv6 = "fd00::1";
  account.network.mtu = static_cast<std::int64_t>(kMTU);
  testbed::BudgetEntry budget;
  budget.id = "ip";
  budget.mode = "ip";
  budget.period = "day";
  budget.limit = 1000;
  account.budgets.push_back(budget);
  testbed::AccountsFile file;
  file.accounts[std::string(kAccount)] = std::move(account);
  return file;
}

inline Result<testbed::Certificate> authority(std::string name) {
  testbed::CertificateAuthorityOptions options;
  options.common_name = std::move(name);
  return testbed::createCertificateAuthority(options);
}

}  // namespace veraro::bench
