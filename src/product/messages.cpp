/*
 * Maps an error to the user-facing text of the first catalogue entry it matches, scanning
 * kUserTexts in order and falling back to kDefaultText; the optional overload gives empty text
 * when there is no error.
 */
#include "product/messages.hpp"

#include <array>
#include <utility>

namespace veraro {
namespace {

// Tested in this order; the first code the error is or wraps wins.
constexpr std::array<std::pair<Code, std::string_view>, 16> kUserTexts{{
    {Code::IdentityLogin, "登录未完成，请重试；如仍无法登录，请联系管理员。"},
    {Code::IdentityPassword, "账号或密码不正确，或登录暂时受限，请核对后重试。"},
    {Code::IdentityMFA, "此账号需要二次验证，请填写密码和验证码后重试。"},
    {Code::InitialPassword, "此账号尚未完成首次密码设置，请先完成账号初始化。"},
    {Code::Config, "无法验证接入设置，请修复安装或联系管理员。"},
    {Code::Auth, "需要登录，或会话已过期。"},
    {Code::NoRelease, "服务器尚未发布可用更新。"},
    {Code::Trust, "安全校验失败，已停止操作，请联系管理员。"},
    {Code::Recovery, "上次安装状态待核对，请按恢复说明处理。"},
    {Code::NetworkRecovery, "网络保护尚未恢复，请重试断开或联系管理员。"},
    {Code::UpdateBusy, "另一个客户端正在处理更新，请稍后重试。"},
    {Code::Denied, "账号或设备未获授权、已停用，或额度不足，请联系管理员。"},
    {Code::Quota, "暂无可用流量额度，请检查额度或有效期。"},
    {Code::DeviceLimit, "已达到设备数量上限，请联系管理员处理。"},
    {Code::Windows, "此功能需要在 Windows 中运行。"},
    {Code::Driver, "完整 VPN 需要已验收的自研驱动。"},
}};

// Used for any error that matches none of the sixteen catalogue codes.
constexpr std::string_view kDefaultText = "连接失败，请检查网络或重新登录。";

}  // namespace

// Order decides overlaps: an error that is or wraps both Code::Trust and Code::Denied gets the
// Trust text, because Trust is tested first.
std::string_view message(const Error& error) {
  for (const auto& [code, text] : kUserTexts) {
    if (error.is(code)) {
      return text;
    }
  }
  return kDefaultText;
}

std::string_view message(const std::optional<Error>& error) {
  return error ? message(*error) : std::string_view{};
}

}  // namespace veraro
