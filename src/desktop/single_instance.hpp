#pragma once

// The one running desktop client: the first start owns the instance; a
// second start asks the owner to come forward and ends. The owner also
// takes the installer's exit request this way.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace veraro::desktop {

inline constexpr std::string_view kInstanceName = "Global\\VERARO.Windows.Client.v1";
inline constexpr std::string_view kActivateMessage = "VERARO.Client.Activate.v1";
inline constexpr std::string_view kSetupExitMessage = "VERARO.Setup.Exit.v1";

enum class InstanceMessage { Activate, Exit };

// Held by the owner for the life of the process.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Delivers the messages of other processes to `handler`, on a task of the
  // lock's own (Linux) or on the window thread (Windows), until the lock
  // ends.
  virtual void listen(std::function<void(InstanceMessage)> handler) = 0;
};

// The lock, or null when another process holds it. Failure: the lock cannot
// be taken for another reason (another user's session holds it).
Result<std::unique_ptr<InstanceLock>> acquireInstance(std::string_view name);

// Asks the running owner to come forward.
Status activateExistingInstance();

// Tells the user that the instance lock could not be taken (another
// session's client holds it): a message box on Windows, standard error on
// Linux.
void showInstanceFailure();

// Sends `message` to the running owner (the installer's exit request).
Status postInstanceMessage(InstanceMessage message);

}  // namespace veraro::desktop
