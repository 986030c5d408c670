// The views drawn headless on the toolkit's own context with the real
// Chinese font: every page in both colour sets and the states that matter,
// checked for missing glyphs, widget identifiers used twice and the texts
// each one must show.

#include "desktop/views.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <iostream>
#include <utility>

#include "desktop/fonts.hpp"
#include "desktop/ui_texts.hpp"
#include "unit/desktop/desktop_fixture.hpp"

namespace veraro::desktop::test {
namespace {

// Reports one fixed listening address, so the settings page's advanced section has an address to
// draw; close does nothing.
class FakeProxy final : public LocalProxy {
 public:
  [[nodiscard]] std::vector<std::string> addresses() const override { return {"127.0.0.1:7890"}; }
  void close() override {}
};

class ViewsTest : public DesktopTest {
 protected:
  // Runs once per suite. Without a Chinese font it returns early and SetUp skips every test;
  // otherwise it builds one ImGui context that all tests share.
  static void SetUpTestSuite() {
    font_ = systemChineseFont();
    if (!font_) {
      return;
    }
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No ini file, so window positions are neither read nor written between runs.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(420, 450);
    // Loads the view fonts at density 1 into the shared atlas; a failure stops setup with the
    // loader's error text.
    auto fonts = loadViewFonts(*io.Fonts, *font_, 1.0F);
    ASSERT_TRUE(fonts) << fonts.error().text();
    fonts_ = *fonts;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Bakes the atlas texture before any frame. The size is only printed, with width*height/1024
    // giving KiB at one byte per pixel, e.g. 2048 x 1024 gives 2048 KiB.
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::intptr_t{1}));
    std::cout << "font atlas " << width << " x " << height << " (alpha " << width * height / 1024
              << " KiB)\n";
  }
  static void TearDownTestSuite() {
    // The context exists only if setup found a font.
    if (ImGui::GetCurrentContext() != nullptr) {
      ImGui::DestroyContext();
    }
  }
  void SetUp() override {
    if (!font_) {
      GTEST_SKIP() << "no Chinese UI font (scripts/bootstrap installs fonts-noto-cjk)";
    }
  }

  // Two frames (the first settles the layout) in each colour set; checks
  // glyphs and identifiers, and that every text of `want` was drawn.
  void expectDrawn(const std::vector<std::string>& want) {
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(dark ? "dark" : "light");
      ui_->dark = dark;
      FrameLog log;
      for (int i = 0; i < 2; ++i) {
        // Reset each frame, so only the second frame, drawn after the layout settled, is checked.
        log = FrameLog{};
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0F / 60;
        ImGui::NewFrame();
        frame(*ui_, fonts_, &log);
        ImGui::Render();
      }
      EXPECT_EQ(log.missingGlyphs, std::vector<std::string>{});
      EXPECT_EQ(log.idCollisions, std::vector<std::string>{});
      for (const std::string& text : want) {
        EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), text), log.texts.end())
            << "not drawn: " << text;
      }
    }
  }

  // Goes through handleActions like a real tab click, so whatever the click handling does also
  // runs.
  void setPage(int tab) {
    ui_->clicks.tab = tab;
    ui_->handleActions();
  }

  // Shared by every test in the suite and set once in SetUpTestSuite.
  static inline std::optional<FontSource> font_;
  static inline ViewFonts fonts_;
};

TEST_F(ViewsTest, EveryUITextHasItsGlyphsAtEverySize) {
  ImFont* all[] = {fonts_.size12, fonts_.size13, fonts_.size14, fonts_.size15, fonts_.size16,
                   fonts_.size20, fonts_.size23, fonts_.size24, fonts_.size27};
  // glyphRanges yields inclusive pairs of code points ending in a 0. Each point of each UI text
  // must have a real glyph, not the fallback, in all nine sizes.
  for (const std::string_view text : uiTexts()) {
    const std::vector<std::uint16_t> points = glyphRanges(std::vector{text}, TypedInput::TextsOnly);
    for (std::size_t i = 0; points[i] != 0; i += 2) {
      for (std::uint32_t c = points[i]; c <= points[i + 1]; ++c) {
        for (ImFont* font : all) {
          EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
              << "U+" << std::hex << c << " of " << text;
        }
      }
    }
  }
  // The password mask shows as a black circle.
  EXPECT_EQ(fonts_.password->FindGlyph('*'), fonts_.password->FindGlyph(0x25CF));
}

// On a denser display the glyphs are rasterised larger but measure the same
// in dp, so the layout holds and only the drawing is scaled.
TEST_F(ViewsTest, FontsAtAHigherDensityMeasureInDp) {
  // A separate atlas at density 1.5, leaving the shared one untouched.
  ImFontAtlas dense;
  auto scaled = loadViewFonts(dense, *font_, 1.5F);
  ASSERT_TRUE(scaled) << scaled.error().text();
  const std::string_view text = "已连接 · 100:00:02 alice@example.com";
  const ImFontAtlas& plainAtlas = *ImGui::GetIO().Fonts;
  for (const auto& [plain, big] :
       {std::pair{fonts_.size13, scaled->size13}, std::pair{fonts_.size27, scaled->size27}}) {
    SCOPED_TRACE(plain->FontSize);
    EXPECT_FLOAT_EQ(big->FontSize, plain->FontSize);
    const auto width = [&](const ImFont* font) {
      return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size())
          .x;
    };
    // Font size stays equal, and the text width in dp may differ by at most 8% from density 1.
    EXPECT_NEAR(width(big), width(plain), 0.08F * width(plain));
    const ImFontGlyph* small = plain->FindGlyphNoFallback(0x8FDE);  // 连
    const ImFontGlyph* large = big->FindGlyphNoFallback(0x8FDE);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    // UV span times texture height gives texel height, which must be 1.5 times the plain one
    // within 2 px (14 plain texels means 19 to 23 dense). The laid-out height Y1-Y0 stays within
    // 1.
    const float smallPixels = (small->V1 - small->V0) * static_cast<float>(plainAtlas.TexHeight);
    const float largePixels = (large->V1 - large->V0) * static_cast<float>(dense.TexHeight);
    EXPECT_NEAR(largePixels, 1.5F * smallPixels, 2.0F);
    EXPECT_NEAR(large->Y1 - large->Y0, small->Y1 - small->Y0, 1.0F);
  }
  EXPECT_EQ(scaled->password->FindGlyph('*'), scaled->password->FindGlyph(0x25CF));
}

TEST_F(ViewsTest, ConnectionPageSignedOut) {
  start(vpnConfig());
  poll(reply("idle"));
  expectDrawn({"连接", "用量", "设置", "账号登录", "邮箱", "密码", "请输入邮箱", "请输入密码",
               "保存密码", "连接", "未登录"});
  ui_->verificationRequired = true;
  ui_->lastError = "此账号需要二次验证，请填写密码和验证码后重试。";
  // Asking for a code adds the code field and the message to the signed-out form.
  expectDrawn({"验证码", "请输入验证码", "此账号需要二次验证，请填写密码和验证码后重试。"});

  Config legacy = vpnConfig();
  legacy.allow_legacy_test_login = true;
  // Starting again with the legacy login changes the field labels.
  start(legacy);
  poll(reply("idle"));
  expectDrawn({"测试账号", "测试密码"});
}

TEST_F(ViewsTest, ConnectionPageSessionStates) {
  start(vpnConfig());
  // Before any reply the service state is unconfirmed and the figures show a dash.
  expectDrawn({"准备连接", "正在确认后台服务状态", "重试服务", "连接时长", "本期已用", "—",
               "线路状态 · 自动选择"});

  ServiceReply connected = reply("connected", true, "subject-1");
  ServiceView view;
  // Connected 100 hours ago, so the duration shows three digits of hours.
  view.connected_at = Time::fromSystem(clock_->now() - std::chrono::hours(100));
  view.updated_at = Time::fromSystem(clock_->now());
  view.region = "东京";
  Budget budget;
  // 1,000,000 up plus 536,000 down is 1,536,000 bytes, drawn as 1.5 MB.
  budget.upload = 1'000'000;
  budget.download = 536'000;
  budget.limit = 10'000'000;
  budget.period = "day";
  budget.expires = Time::fromSystem(clock_->now() + std::chrono::hours(1));
  view.usage = std::vector<Budget>{budget};
  connected.view = view;
  ui_->username.set("alice@example.com");
  poll(connected);
  expectDrawn({"已连接", "网络流量通过加密隧道传输", "断开连接", "100:00:02", "1.5 MB",
               "线路状态 · 东京", "alice@example.com"});

  // blocked draws differently with and without protection; disconnecting and recovering follow.
  poll(reply("blocked", true));
  expectDrawn({"网络已保护", "连接已停止，网络保护保持开启", "恢复网络"});
  poll(reply("blocked", false, "", "网络保护尚未恢复，请重试断开或联系管理员。"));
  expectDrawn({"连接已停止", "网络保护尚未恢复，请重试断开或联系管理员。", "返回登录"});
  poll(reply("disconnecting", true));
  expectDrawn({"正在恢复网络", "正在恢复原有网络设置，请稍候", "正在恢复网络…"});
  poll(reply("recovering", true));
  expectDrawn({"正在重连", "正在重连，网络保护保持开启", "网络暂时中断，正在自动重连。"});
}

// The blocked and recovering warnings come right under the button: drawn
// after the figures they fell below the fold of the 450-pixel window.
TEST_F(ViewsTest, SessionWarningStaysInView) {
  start(vpnConfig());
  for (const ServiceReply& r :
       {reply("blocked", true, "", "网络保护尚未恢复，请重试断开或联系管理员。"),
        reply("recovering", true)}) {
    SCOPED_TRACE(r.state);
    poll(r);
    ASSERT_FALSE(ui_->lastError.empty());
    FrameLog log;
    for (int i = 0; i < 2; ++i) {
      log = FrameLog{};
      ImGui::GetIO().DeltaTime = 1.0F / 60;
      ImGui::NewFrame();
      frame(*ui_, fonts_, &log);
      ImGui::Render();
    }
    const auto at = [&](std::string_view text) {
      return std::find(log.texts.begin(), log.texts.end(), text) - log.texts.begin();
    };
    // The warning must come before the figures in draw order and be drawn exactly once.
    EXPECT_LT(at(ui_->lastError), at("连接时长"));
    EXPECT_EQ(std::count(log.texts.begin(), log.texts.end(), ui_->lastError), 1);
  }
}

TEST_F(ViewsTest, UsagePage) {
  start(vpnConfig());
  setPage(2);
  expectDrawn({"流量与额度", "刷新", "连接后显示流量与可用额度。"});

  ServiceReply connected = reply("connected", true, "subject-1");
  ServiceView view;
  // An 8 h offset makes the fixture clock's now show as 08:00:00.
  view.updated_at = Time{clock_->nowTime().unix_seconds, 0, 8 * 3600};
  Budget live;
  live.upload = 1000;
  live.download = 2000;
  // With a limit of 0, both the limit and the amount available show as 0 B.
  live.limit = 0;
  live.period = "month";
  live.expires = Time::fromSystem(clock_->now() + std::chrono::hours(1));
  Budget expired = live;
  expired.period = "day";
  // A budget expiring exactly now is drawn as expired.
  expired.expires = Time::fromSystem(clock_->now());
  view.usage = std::vector<Budget>{live, expired};
  connected.view = view;
  poll(connected);
  expectDrawn({"更新于 08:00:00", "本期已用", "month", "day", "3.0 KB / 0 B", "可用 0 B",
               "本期额度已到期", "上传 1.0 KB", "下载 2.0 KB"});
  poll(reply("idle"));
  // After idle, the last usage stays shown under its recorded time.
  ui_->usage = view.usage.value();
  ui_->usageUpdated = view.updated_at;
  expectDrawn({"上次记录 · 08:00:00"});
}

TEST_F(ViewsTest, RoutePageInProxyMode) {
  Config config = vpnConfig();
  config.connection_mode = "proxy";
  config.endpoint = "https://gw.example";
  start(config);
  setPage(1);
  expectDrawn({"选择线路", "返回", "更换线路后需重新连接。", "刷新线路", "连接后获取可用线路。"});
  const auto route = [&](std::string region, std::string endpoint, bool enabled, int hours) {
    Route r;
    r.region = std::move(region);
    r.endpoint = std::move(endpoint);
    r.enabled = enabled;
    r.expires = Time::fromSystem(clock_->now() + std::chrono::hours(hours));
    return r;
  };
  // The first route is the configured endpoint with a trailing slash and still draws as current.
  // The others are disabled, expired (0 hours left) and available.
  ui_->network.routes = {
      route("", "https://gw.example/", true, 1), route("上海", "https://b.example", false, 1),
      route("北京", "https://c.example", true, 0), route("新加坡", "https://d.example", true, 1)};
  ui_->routeButtons = 4;
  expectDrawn({"可用线路", "当前线路", "已选择", "上海", "暂不可用", "不可用", "北京",
               "线路信息已过期，请刷新", "已过期", "新加坡", "可用", "选择"});
}

TEST_F(ViewsTest, SettingsPage) {
  start(vpnConfig());
  poll(reply("connected", true, "subject-1"));
  setPage(3);
  expectDrawn(
      {"设置", "深色界面", "高级设置", "展开", "客户端更新", "0.4.7", "尚未检查", "检查更新"});

  // An available update with a non-native installer shows the setup as not ready, and being
  // connected asks for a disconnect first.
  updater_->current.phase = "available";
  updater_->current.available = true;
  updater_->current.version = "0.5.0";
  updater_->native = false;
  expectDrawn({"发现新版本 · 0.5.0", "下载并安装", "安装配置未就绪", "请先断开 VPN，再安装更新。"});
  // needs_recovery offers checking the result; downloading shows its version.
  updater_->current = UpdateStatus{"needs_recovery", false, "", 0, false};
  expectDrawn({"更新结果待确认", "核实更新结果"});
  updater_->current = UpdateStatus{"downloading", true, "0.5.0", 0.5, false};
  expectDrawn({"正在下载 · 0.5.0"});

  client_->valid = true;
  ui_->proxy = std::make_shared<FakeProxy>();
  gate_->granted = {{"browser", 4242}};
  // With a valid session, a proxy and a grant, the expanded section lists the proxy address, the
  // grant as name and process id, and the grant controls.
  ui_->showAdvanced = true;
  expectDrawn({"收起", "本机代理入口", "127.0.0.1:7890",
               "供已授权应用填写代理设置，不是服务器地址。", "应用调试授权", "应用进程 ID", "添加",
               "撤销全部", "browser · 4242"});

  // With no updater the update section still draws its unchecked state.
  ui_->updater.reset();
  expectDrawn({"尚未检查", "检查更新"});
}

}  // namespace
}  // namespace veraro::desktop::test
