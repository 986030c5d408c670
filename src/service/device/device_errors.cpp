/*
 * Builds the two plain device errors from fixed texts. Recognizes them by searching an error and
 * its cause chain for a plain error with the same detail.
 */
#include "service/device/device_errors.hpp"

#include <algorithm>
#include <string_view>

namespace veraro {
namespace {

constexpr std::string_view kClosedPipe = "read/write on closed pipe";
constexpr std::string_view kShortBuffer = "short buffer";

bool carries(const Error& error, std::string_view detail) {
  // A match needs no code, no system domain and the exact detail, so an error with a code but the
  // same text does not count.
  if (error.code() == Code::None && error.sysDomain() == SysDomain::None &&
      error.detail() == detail) {
    return true;
  }
  return std::ranges::any_of(error.causes(),
                             [&](const Error& cause) { return carries(cause, detail); });
}

}  // namespace

Error closedPipe() {
  return Error::plain(std::string(kClosedPipe));
}

bool isClosedPipe(const Error& error) {
  return carries(error, kClosedPipe);
}

Error shortBuffer() {
  return Error::plain(std::string(kShortBuffer));
}

bool isShortBuffer(const Error& error) {
  return carries(error, kShortBuffer);
}

}  // namespace veraro
