#pragma once

// The two plain failures of the packet devices that callers tell apart by
// value: a read or write on a device that is closed, and a read buffer that
// cannot hold a packet of the device MTU. Neither carries a catalogue code.

#include "base/error.hpp"

namespace veraro {

// A read, write or start on a device that is closed or closing.
Error closedPipe();
// True when `error`, or an error in its cause chain, is closedPipe().
bool isClosedPipe(const Error& error);

// A read buffer shorter than the device MTU.
Error shortBuffer();
// True when `error`, or an error in its cause chain, is shortBuffer().
bool isShortBuffer(const Error& error);

}  // namespace veraro
