/*
 * Turns the service's network-protection filters into one nftables table and applies it through
 * libnftables, which is opened with dlopen only when needed. renderProtectionTable keeps the
 * persistent application-layer filters. A block filter with no conditions becomes the output
 * chain's drop policy. Each permit filter becomes an accept rule through ruleText, and repeated
 * rules are dropped. protectionTableCommands puts the table's removal in front, so one batch
 * replaces the whole table in one transaction. NftablesProtection::run opens the library under its
 * mutex and keeps it until release, which removes the table, unloads the library and deletes the
 * boot table file.
 */
#include "service/firewall/linux/nftables_protection.hpp"

#include <dlfcn.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/files.hpp"
#include "service/firewall/system_network_protection.hpp"

namespace veraro {
namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
constexpr std::uint8_t kICMPv6 = 58;

// Every refusal in ruleText and renderProtectionTable uses this error, which names the whole
// filter.
Error unsupported(const ProtectionFilter& filter) {
  return Error::plain("nftables cannot express the filter: " + describeFilter(filter));
}

// The names nftables prints for the neighbour-discovery types.
std::string icmpv6TypeText(std::uint16_t type) {
  // Only types 133 to 136 get names. Any other type is printed as its decimal number.
  switch (type) {
    case 133:
      return "nd-router-solicit";
    case 134:
      return "nd-router-advert";
    case 135:
      return "nd-neighbor-solicit";
    case 136:
      return "nd-neighbor-advert";
    default:
      return std::to_string(type);
  }
}

std::string addressText(const ProtectionValue& value) {
  // The IPv4 address is held with its most significant byte first, so shifts of 24, 16, 8 and 0
  // give the bytes in order: 0x0A000001 becomes 10.0.0.1.
  if (const auto* v4 = std::get_if<IPv4Value>(&value)) {
    return "ip daddr " + net::IPAddress::v4({static_cast<std::uint8_t>(v4->address >> 24U),
                                             static_cast<std::uint8_t>(v4->address >> 16U),
                                             static_cast<std::uint8_t>(v4->address >> 8U),
                                             static_cast<std::uint8_t>(v4->address)})
                             .text();
  }
  if (const auto* v6 = std::get_if<IPv6Value>(&value)) {
    return "ip6 daddr " +
           net::IPAddress{.family = net::IPAddress::Family::V6, .bytes = v6->address}.text();
  }
  if (const auto* prefix = std::get_if<IPv6PrefixValue>(&value)) {
    return "ip6 daddr " + net::IPPrefix{.address = {.family = net::IPAddress::Family::V6,
                                                    .bytes = prefix->address},
                                        .bits = prefix->length}
                              .text();
  }
  // Any other kind of value gives empty text, which ruleText treats as a filter it cannot express.
  return {};
}

// One accept rule: interface, address, protocol and ports, mark, in the
// order nftables prints them back.
Result<std::string> ruleText(const ProtectionFilter& filter) {
  // Parts are collected first and joined after the loop, so the rule's order never depends on the
  // order of the conditions. A later condition on the same field overwrites an earlier one.
  std::string interface_part;
  std::string address_part;
  std::string mark_part;
  std::optional<std::uint8_t> protocol;
  std::optional<std::uint16_t> local_port;
  std::optional<std::uint16_t> remote_port;
  for (const ProtectionCondition& condition : filter.conditions) {
    const ProtectionValue& value = condition.value;
    // FlagsAllSet is accepted only on the Flags field, and the Flags field only with FlagsAllSet.
    // Any other pairing is refused.
    if ((condition.match == ProtectionMatch::FlagsAllSet) !=
        (condition.field == ProtectionField::Flags)) {
      return fail(unsupported(filter));
    }
    switch (condition.field) {
      case ProtectionField::Flags: {
        const auto* flags = std::get_if<FlagsValue>(&value);
        // The loopback flag must be the only bit set. Any other flag value, including loopback
        // combined with other bits, is refused.
        if (flags == nullptr || flags->flags != kConditionFlagIsLoopback) {
          return fail(unsupported(filter));
        }
        interface_part = "oif \"lo\"";
        break;
      }
      case ProtectionField::Interface: {
        const auto* luid = std::get_if<LuidValue>(&value);
        if (luid == nullptr) {
          return fail(unsupported(filter));
        }
        // The LUID is turned into a Linux interface index, and the rule matches the output
        // interface by that number.
        interface_part = "oif " + std::to_string(linuxInterfaceIndex(luid->luid));
        break;
      }
      case ProtectionField::Remote:
        address_part = addressText(value);
        if (address_part.empty()) {
          return fail(unsupported(filter));
        }
        break;
      case ProtectionField::Protocol: {
        const auto* number = std::get_if<ProtocolValue>(&value);
        if (number == nullptr) {
          return fail(unsupported(filter));
        }
        protocol = number->protocol;
        break;
      }
      case ProtectionField::LocalPort:
      case ProtectionField::Port: {
        const auto* port = std::get_if<PortValue>(&value);
        if (port == nullptr) {
          return fail(unsupported(filter));
        }
        (condition.field == ProtectionField::LocalPort ? local_port : remote_port) = port->port;
        break;
      }
      case ProtectionField::App: {
        // Only the service's own sockets carry the mark.
        char mark[32];
        // 20 characters at most: always fits.
        (void)std::snprintf(mark, sizeof mark, "meta mark 0x%08x", kGatewaySocketMark);
        mark_part = mark;
        break;
      }
    }
  }
  std::string protocol_part;
  // For TCP or UDP, the local port becomes sport and the remote port becomes dport. With no port,
  // the rule matches the protocol alone. Example: protocol 6 with remote port 443 gives "tcp dport
  // 443".
  if (protocol == kTCP || protocol == kUDP) {
    const std::string name = protocol == kTCP ? "tcp" : "udp";
    if (local_port) {
      protocol_part = name + " sport " + std::to_string(*local_port);
    }
    if (remote_port) {
      protocol_part +=
          (protocol_part.empty() ? "" : " ") + name + " dport " + std::to_string(*remote_port);
    }
    if (protocol_part.empty()) {
      protocol_part = "meta l4proto " + name;
    }
  } else if (protocol == kICMPv6) {
    // WFP matches the ICMP type as the local port.
    if (!local_port || remote_port) {
      return fail(unsupported(filter));
    }
    // The local port carries the ICMPv6 type, so 135 gives "icmpv6 type nd-neighbor-solicit". A
    // remote port, or a missing type, was refused just above.
    protocol_part = "icmpv6 type " + icmpv6TypeText(*local_port);
  } else if (local_port || remote_port) {
    // Ports with any protocol other than TCP, UDP or ICMPv6, or with no protocol at all, cannot be
    // written as a rule.
    return fail(unsupported(filter));
  } else if (protocol) {
    // Any other protocol is matched by its number, with no ports.
    protocol_part = "meta l4proto " + std::to_string(*protocol);
  }
  std::string rule;
  // Each non-empty part is followed by a space. A filter with no conditions gives just "accept".
  for (const std::string* part : {&interface_part, &address_part, &protocol_part, &mark_part}) {
    if (!part->empty()) {
      rule += *part;
      rule += ' ';
    }
  }
  return rule + "accept";
}

}  // namespace

// libnftables, loaded only while it is needed: the library and what it
// pulls in (the parser, GMP, libnftnl) are over a megabyte of mapped code,
// and the service runs commands only when it connects, disconnects or
// starts.
class NftablesLibrary {
 public:
  // The library with every function bound, or why it cannot be used.
  static Result<std::unique_ptr<NftablesLibrary>> open() {
    // The constructor is private, so open is the only way to get a library. The constructor calls
    // dlopen, and load reports what failed.
    auto library = std::unique_ptr<NftablesLibrary>(new NftablesLibrary());
    if (auto missing = library->load()) {
      return fail(Error::plain("nftables: " + *missing));
    }
    return library;
  }
  ~NftablesLibrary() {
    // The handle is null when dlopen failed.
    if (handle_ != nullptr) {
      ::dlclose(handle_);
    }
  }
  NftablesLibrary(const NftablesLibrary&) = delete;
  NftablesLibrary& operator=(const NftablesLibrary&) = delete;

  // These stay null until bound. They are called only on a library that open returned, which has
  // bound all seven.
  decltype(&nft_ctx_new) ctx_new = nullptr;
  decltype(&nft_ctx_free) ctx_free = nullptr;
  decltype(&nft_ctx_buffer_output) buffer_output = nullptr;
  decltype(&nft_ctx_buffer_error) buffer_error = nullptr;
  decltype(&nft_run_cmd_from_buffer) run_cmd = nullptr;
  decltype(&nft_ctx_get_output_buffer) output_buffer = nullptr;
  decltype(&nft_ctx_get_error_buffer) error_buffer = nullptr;

 private:
  static constexpr const char* kLibrary = "libnftables.so.1";

  // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than at
  // the first call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
  NftablesLibrary() : handle_(::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL)) {}

  // Error text of the load, or none when every function is there.
  std::optional<std::string> load() {
    if (handle_ == nullptr) {
      // dlerror may return null, which gives an empty reason.
      const char* why = ::dlerror();
      return std::string("cannot load ") + kLibrary + ": " + (why == nullptr ? "" : why);
    }
    // The && chain stops at the first missing function, so missing_ names only that one.
    const bool found = bind(ctx_new, "nft_ctx_new") && bind(ctx_free, "nft_ctx_free") &&
                       bind(buffer_output, "nft_ctx_buffer_output") &&
                       bind(buffer_error, "nft_ctx_buffer_error") &&
                       bind(run_cmd, "nft_run_cmd_from_buffer") &&
                       bind(output_buffer, "nft_ctx_get_output_buffer") &&
                       bind(error_buffer, "nft_ctx_get_error_buffer");
    if (!found) {
      return std::string(kLibrary) + " lacks " + missing_;
    }
    return std::nullopt;
  }

  template <class Function>
  bool bind(Function& function, const char* name) {
    function = reinterpret_cast<Function>(::dlsym(handle_, name));
    if (function == nullptr) {
      missing_ = name;
    }
    return function != nullptr;
  }

  void* handle_;
  std::string missing_;
};

namespace {

// Strips trailing newlines and spaces from nftables' error text. A null pointer gives an empty
// string.
std::string trimmed(const char* text) {
  std::string out = text == nullptr ? "" : text;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// Adding the table first makes the delete succeed whether or not the table
// is there; both happen in the one transaction of the batch.
std::string removeTableCommands() {
  const std::string table(kProtectionTable);
  return "add table " + table + "\ndelete table " + table + "\n";
}

// One batch of commands in one transaction; what they print.
Result<std::string> runWith(NftablesLibrary& nft, std::string_view commands) {
  // The context is freed through the same library's function. The library must outlive it, which
  // holds because the context ends within this call.
  const auto freeContext = [&nft](nft_ctx* ctx) { nft.ctx_free(ctx); };
  const std::unique_ptr<nft_ctx, decltype(freeContext)> ctx(nft.ctx_new(NFT_CTX_DEFAULT),
                                                            freeContext);
  if (!ctx) {
    return fail(Error::plain("nftables: no context"));
  }
  // With buffering, nftables writes into memory that output_buffer and error_buffer return,
  // instead of to the process's stdout and stderr.
  if (nft.buffer_output(ctx.get()) != 0 || nft.buffer_error(ctx.get()) != 0) {
    return fail(Error::plain("nftables: cannot buffer its output"));
  }
  const std::string text(commands);
  // A non-zero result means the whole batch failed, and the buffered error text becomes the
  // message.
  if (nft.run_cmd(ctx.get(), text.c_str()) != 0) {
    return fail(Error::plain("nftables: " + trimmed(nft.error_buffer(ctx.get()))));
  }
  const char* output = nft.output_buffer(ctx.get());
  return std::string(output == nullptr ? "" : output);
}

}  // namespace

Status markGatewaySocket(int socket) {
  const std::uint32_t mark = kGatewaySocketMark;
  // On failure, the errno of setsockopt is joined to the error.
  if (::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return fail(Error::fromErrno("mark the gateway socket", errno));
  }
  return {};
}

Result<std::string> renderProtectionTable(const std::vector<ProtectionFilter>& filters) {
  std::string rules;
  std::vector<std::string> seen;
  for (const ProtectionFilter& filter : filters) {
    // Filters of other layers, and filters that are not persistent, have no place in this table.
    if (!isApplicationLayer(filter.layer) || filter.lifetime != FilterLifetime::Persistent) {
      continue;
    }
    if (filter.action == ProtectionAction::Block) {
      // The chain's policy.
      if (!filter.conditions.empty()) {
        return fail(unsupported(filter));
      }
      continue;
    }
    auto rule = ruleText(filter);
    if (!rule) {
      return fail(rule.error());
    }
    // A rule of no family (loopback, the tunnel interface) comes from both
    // connect layers; the table needs it once.
    if (std::find(seen.begin(), seen.end(), *rule) != seen.end()) {
      continue;
    }
    seen.push_back(*rule);
    rules += "\t\t" + *rule + "\n";
  }
  // Traffic leaving through the output hook is dropped unless one of the accept rules matches it.
  return "table " + std::string(kProtectionTable) +
         " {\n"
         "\tchain output {\n"
         "\t\ttype filter hook output priority filter; policy drop;\n" +
         rules +
         "\t}\n"
         "}\n";
}

Result<std::string> runNftables(std::string_view commands) {
  // The library is loaded for this one batch and unloaded when nft goes out of scope on return.
  auto nft = NftablesLibrary::open();
  if (!nft) {
    return fail(nft.error());
  }
  return runWith(**nft, commands);
}

NftablesProtection::NftablesProtection() = default;
NftablesProtection::~NftablesProtection() = default;

Result<std::string> NftablesProtection::run(std::string_view commands) {
  std::lock_guard lock(mu_);
  // The first call loads the library. Later calls reuse it until unload resets it.
  if (!library_) {
    auto library = NftablesLibrary::open();
    if (!library) {
      return fail(library.error());
    }
    library_ = std::move(*library);
  }
  return runWith(*library_, commands);
}

void NftablesProtection::unload() {
  std::lock_guard lock(mu_);
  library_.reset();
}

Result<std::string> protectionTableCommands(const std::vector<ProtectionFilter>& filters) {
  auto table = renderProtectionTable(filters);
  if (!table) {
    return fail(table.error());
  }
  // Whatever the table held before (other chains too) goes in the same
  // transaction that writes the new one.
  return removeTableCommands() + *table;
}

Status NftablesProtection::protect(const IPPlan& plan, ProtectionForm form) {
  if (auto checked = checkProtectionPlan(plan); !checked) {
    return checked;
  }
  // The mark stands in for the application id.
  auto commands = protectionTableCommands(emitNetworkProtection(plan, form, {}));
  if (!commands) {
    return fail(commands.error());
  }
  if (auto done = run(*commands); !done) {
    return fail(done.error());
  }
  // An empty boot_table_ path means no boot copy is kept, and the live table is all there is.
  if (boot_table_.empty()) {
    return {};
  }
  // The boot copy is always rendered in the Blocked form of the same plan. replaceFile writes it
  // using a temporary file with the ".protection-" prefix.
  auto boot = protectionTableCommands(emitNetworkProtection(plan, ProtectionForm::Blocked, {}));
  if (!boot) {
    return fail(boot.error());
  }
  ReplaceOptions options;
  options.temp_prefix = ".protection-";
  if (auto written = replaceFile(boot_table_, *boot, options); !written) {
    return fail(Error::plain("keep the boot protection table").wrap(written.error()));
  }
  return {};
}

Status NftablesProtection::release(const IPPlan& plan) {
  if (auto checked = checkProtectionPlan(plan); !checked) {
    return checked;
  }
  // Removal succeeds even when the table is absent, because removeTableCommands adds the table
  // before deleting it.
  auto done = run(removeTableCommands());
  // The session's commands end here: the library goes until the next one.
  unload();
  // The library has been unloaded whether or not the removal worked. Only after that is the error
  // returned.
  if (!done) {
    return fail(done.error());
  }
  std::error_code error;
  // remove returns false without an error when the file is already gone, so only a real error
  // fails the release.
  if (!boot_table_.empty() && !std::filesystem::remove(boot_table_, error) && error) {
    return fail(Error::fromErrno("remove " + pathText(boot_table_), error.value()));
  }
  return {};
}

Result<std::unique_ptr<NetworkProtection>> systemNetworkProtection() {
  return std::make_unique<NftablesProtection>();
}

}  // namespace veraro
