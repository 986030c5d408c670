#pragma once

// The network platform of the durable network transaction on Windows. Each
// operation runs the network script once under Windows PowerShell, with the
// request on standard input and, for "plan", the list of changes on standard
// output; the protection filters go through NetworkProtection. The rules here
// are portable; the process runner and the system's answers come in through
// ScriptProcess and WindowsNetworkSystem (windows/ holds the real ones).

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/bridge/ip_plan.hpp"
#include "service/firewall/network_protection.hpp"
#include "service/journal/durable_network.hpp"
#include "service/journal/network_platform.hpp"
#include "service/network/script_process.hpp"
#include "service/network/windows_network_system.hpp"

namespace veraro {

class WindowsNetworkPlatform final : public NetworkPlatform {
 public:
  // `script`: the script file in the state directory; `powershell`: Windows
  // PowerShell in the system directory. `protection` must outlive the
  // platform.
  WindowsNetworkPlatform(std::filesystem::path script, std::filesystem::path powershell,
                         std::shared_ptr<WindowsNetworkSystem> system,
                         std::shared_ptr<ScriptProcess> process, NetworkProtection& protection);

  Status apply(const Context& ctx, const NetworkMutation& mutation) override;
  // Refuses (Code::NetworkRecovery) before running anything when the plan's
  // adapter LUID no longer has the plan's interface index.
  Result<std::vector<NetworkMutation>> plan(const Context& ctx, const IPPlan& plan) override;
  Status protect(const Context& ctx, const IPPlan& plan, ProtectionForm form) override;
  Status release(const Context& ctx, const IPPlan& plan) override;
  Status undo(const Context& ctx, const NetworkMutation& mutation) override;

  [[nodiscard]] const std::filesystem::path& script() const { return script_; }
  [[nodiscard]] const std::filesystem::path& powershell() const { return powershell_; }

 private:
  // One script run. An ended context stops it from starting; a started run
  // goes to its end. Every failure of the run is Code::NetworkRecovery with
  // "network <operation>: <error output>"; with `destination`, the output is
  // then decoded strictly into it.
  Status invoke(const Context& ctx, std::string_view operation, const std::optional<IPPlan>& plan,
                const std::optional<NetworkMutation>& mutation,
                std::vector<NetworkMutation>* destination);

  std::filesystem::path script_;
  std::filesystem::path powershell_;
  std::shared_ptr<WindowsNetworkSystem> system_;
  std::shared_ptr<ScriptProcess> process_;
  NetworkProtection& protection_;
};

// Windows PowerShell below the system directory.
std::filesystem::path windowsPowerShellPath(const std::filesystem::path& system_directory);

// The durable network on the state directory `state_dir` with the Windows
// platform, for the service's start: the process must run as LocalSystem
// (else Code::Denied); the system directory must be known; the durable
// network is opened (its error as it is); the state directory must pass the
// trust check; something at the script's path that is not a regular file
// (looked at without following links) is refused with Code::Denied; the
// script carried by the program is then written over any earlier file, so
// that the script that runs is always the running program's. Every failure
// after the durable network was opened closes it again.
Result<std::unique_ptr<DurableNetwork>> openWindowsNetwork(
    const std::filesystem::path& state_dir, const std::shared_ptr<WindowsNetworkSystem>& system,
    std::shared_ptr<ScriptProcess> process, NetworkProtection& protection);

}  // namespace veraro
