#pragma once

// Between the single instance and the window on Windows: the window
// procedure receives the registered messages and passes them on.

#include <windows.h>

#include <string_view>

#include "desktop/single_instance.hpp"

namespace veraro::desktop {

inline constexpr const wchar_t* kWindowClassName = L"VERARO.Client.Window";

// The number Windows gives the registered message `name` (0 on failure).
UINT registeredMessage(std::string_view name);

// Hands `message` to the handler that InstanceLock::listen installed.
void deliverInstanceMessage(InstanceMessage message);

}  // namespace veraro::desktop
