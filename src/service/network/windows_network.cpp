/*
 * Runs the durable network's platform operations on Windows: plan, apply and undo each become one
 * PowerShell run of the network script through invoke, while protect and release go straight to
 * NetworkProtection after the same context check. openWindowsNetwork builds the platform at the
 * service's start: it checks the account and the system directory, opens the durable network, then
 * checks the state directory and rewrites the script, closing the network again on any later
 * failure.
 */
#include "service/network/windows_network.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "service/journal/network_journal.hpp"
#include "service/network/network_output.hpp"
#include "service/network/network_script.hpp"

namespace veraro {
namespace {

// u8string yields char8_t, which std::string cannot take directly, so the UTF-8 bytes are copied
// over one by one.
std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// An ended context becomes a failed Status and a live one becomes success, so callers stop on
// `!ended`.
Status contextError(const Context& ctx) {
  if (auto err = ctx.err()) {
    return fail(*err);
  }
  return {};
}

}  // namespace

WindowsNetworkPlatform::WindowsNetworkPlatform(std::filesystem::path script,
                                               std::filesystem::path powershell,
                                               std::shared_ptr<WindowsNetworkSystem> system,
                                               std::shared_ptr<ScriptProcess> process,
                                               NetworkProtection& protection)
    : script_(std::move(script)),
      powershell_(std::move(powershell)),
      system_(std::move(system)),
      process_(std::move(process)),
      protection_(protection) {}

Status WindowsNetworkPlatform::invoke(const Context& ctx, std::string_view operation,
                                      const std::optional<IPPlan>& plan,
                                      const std::optional<NetworkMutation>& mutation,
                                      std::vector<NetworkMutation>* destination) {
  // The context is checked only here: the process runner takes no context, so a run that has
  // started is not cancelled.
  if (auto ended = contextError(ctx); !ended) {
    return ended;
  }
  // An encoding failure is a NetworkRecovery error with empty error output in its text.
  auto request = encodeNetworkScriptRequest(operation, plan, mutation);
  if (!request) {
    return fail(
        Error(Code::NetworkRecovery, networkScriptErrorText(operation, "")).wrap(request.error()));
  }
  const std::array<std::string, 7> arguments = {
      "-NoLogo",      "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
      "RemoteSigned", "-File",      utf8Path(script_)};
  LimitedNetworkOutput output;
  LimitedNetworkOutput error_output;
  // The encoded request goes to the script's standard input.
  auto exit_code = process_->run(powershell_, arguments, *request, output, error_output);
  // A failed launch and a nonzero exit both fail with the error output in the text; exit code 3
  // adds "exit code 3", a launch failure adds its own error.
  if (!exit_code || *exit_code != 0) {
    Error failure(Code::NetworkRecovery, networkScriptErrorText(operation, error_output.data()));
    return fail(
        exit_code ? std::move(failure).wrap(Error::plain("exit code " + std::to_string(*exit_code)))
                  : std::move(failure).wrap(exit_code.error()));
  }
  // apply and undo pass no destination, so their standard output is never decoded.
  if (destination == nullptr) {
    return {};
  }
  // A decoding failure is returned as it is, not wrapped in NetworkRecovery, and `destination` is
  // left unchanged.
  auto changes = decodeNetworkMutations(output.data(), kNetworkOutputLimit);
  if (!changes) {
    return fail(changes.error());
  }
  *destination = std::move(*changes);
  return {};
}

Result<std::vector<NetworkMutation>> WindowsNetworkPlatform::plan(const Context& ctx,
                                                                  const IPPlan& plan) {
  const auto& device = plan.interface_info;
  auto index = system_->interfaceIndex(device.interface_luid);
  // The script must not run against another adapter: a plan made for index 12 whose LUID now maps
  // to index 15 fails with "its index is 15", and a failed lookup wraps the lookup's error.
  if (!index || *index != device.interface_index) {
    Error changed(Code::NetworkRecovery,
                  "network plan: the adapter with LUID " + std::to_string(device.interface_luid) +
                      " no longer has interface index " + std::to_string(device.interface_index));
    return fail(
        index ? std::move(changed).wrap(Error::plain("its index is " + std::to_string(*index)))
              : std::move(changed).wrap(index.error()));
  }
  std::vector<NetworkMutation> changes;
  if (auto status = invoke(ctx, "plan", plan, std::nullopt, &changes); !status) {
    return fail(status.error());
  }
  return changes;
}

Status WindowsNetworkPlatform::apply(const Context& ctx, const NetworkMutation& mutation) {
  return invoke(ctx, "apply", std::nullopt, mutation, nullptr);
}

Status WindowsNetworkPlatform::undo(const Context& ctx, const NetworkMutation& mutation) {
  return invoke(ctx, "undo", std::nullopt, mutation, nullptr);
}

// No script run here; only the context check comes before the filters.
Status WindowsNetworkPlatform::protect(const Context& ctx, const IPPlan& plan,
                                       ProtectionForm form) {
  if (auto ended = contextError(ctx); !ended) {
    return ended;
  }
  return protection_.protect(plan, form);
}

Status WindowsNetworkPlatform::release(const Context& ctx, const IPPlan& plan) {
  if (auto ended = contextError(ctx); !ended) {
    return ended;
  }
  return protection_.release(plan);
}

// For example, C:\Windows\System32 gives
// C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe, a fixed place rather than one found
// by a search path.
std::filesystem::path windowsPowerShellPath(const std::filesystem::path& system_directory) {
  return system_directory / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

Result<std::unique_ptr<DurableNetwork>> openWindowsNetwork(
    const std::filesystem::path& state_dir, const std::shared_ptr<WindowsNetworkSystem>& system,
    std::shared_ptr<ScriptProcess> process, NetworkProtection& protection) {
  auto sid = system->processSID();
  // A failed SID lookup is refused as Denied too, with the lookup's error wrapped.
  if (!sid || *sid != "S-1-5-18") {
    Error denied(Code::Denied, "network: the service must run as LocalSystem");
    return fail(sid ? std::move(denied).wrap(Error::plain("it runs as " + *sid))
                    : std::move(denied).wrap(sid.error()));
  }
  auto system_directory = system->systemDirectory();
  if (!system_directory) {
    return fail(system_directory.error());
  }
  const std::filesystem::path script = state_dir / kNetworkScriptName;
  auto platform = std::make_shared<WindowsNetworkPlatform>(
      script, windowsPowerShellPath(*system_directory), system, std::move(process), protection);
  auto network = newDurableNetwork(state_dir, platform);
  if (!network) {
    return fail(network.error());
  }
  // close's own result is dropped so that the caller sees the error that caused the give-up.
  const auto give_up = [&network](Error error) -> Result<std::unique_ptr<DurableNetwork>> {
    (void)(*network)->close();
    return fail(std::move(error));
  };

  if (auto trusted = system->validateStateDirectory(state_dir); !trusted) {
    return give_up(trusted.error());
  }
  auto entry = system->pathEntry(script);
  // A Missing entry passes and is created by the write below.
  if (!entry || *entry == PathEntry::Other) {
    Error refused(Code::Denied, "network: " + pathText(script) + " is not a regular file");
    return give_up(entry ? std::move(refused) : std::move(refused).wrap(entry.error()));
  }
  if (*entry == PathEntry::RegularFile) {
    // A read-only earlier file would make the replace fail.
    std::error_code ignored;
    // Only owner bits are added; an error here is ignored because a failing write is reported by
    // replaceFile anyway.
    std::filesystem::permissions(
        script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::add, ignored);
  }
  ReplaceOptions options;
  options.temp_prefix = ".network-operations-";
  // Runs on every open, so whatever earlier file lay at the path is replaced by the running
  // program's script before any operation uses it.
  if (auto written = replaceFile(script, networkOperationsScript(), options); !written) {
    return give_up(Error(Code::None, "network: write " + pathText(script)).wrap(written.error()));
  }
  return std::move(*network);
}

}  // namespace veraro
