// Windows Installer for real (Wine's msiexec on Windows' own terms): the
// testbed package is installed from the system directory with the
// installer's own arguments, and the product's state and version are read
// back through msi.dll, what the observation script asks the automation
// object for.

// clang-format off
#include <windows.h>
#include <msi.h>
// clang-format on

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/windows_installer.hpp"

namespace veraro {
namespace {

constexpr wchar_t kProductCode[] = L"{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}";
constexpr std::string_view kProductCodeText = "{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}";

std::wstring productVersion() {
  std::wstring buffer(64, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (MsiGetProductInfoW(kProductCode, INSTALLPROPERTY_VERSIONSTRING, buffer.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  buffer.resize(size);
  return buffer;
}

TEST(MsiInstall, MsiexecInstallsTheTestbedPackageAndItsVersionReadsBack) {
#ifndef VERARO_TESTBED_PACKAGE_DIR
  GTEST_SKIP() << "no testbed package in this build (wixl or osslsigncode missing)";
#else
  testing::TempDir temp{"msi-install-test"};
  const auto package = temp.path() / "veraro-testbed-1.1.0.msi";
  std::filesystem::copy_file(
      std::filesystem::path(VERARO_TESTBED_PACKAGE_DIR) / "veraro-testbed-1.1.0.msi", package);
  auto system = windowsInstallerSystem();
  auto directory = system->systemDirectory();
  ASSERT_TRUE(directory) << directory.error().text();
  const auto msiexec = *directory / "msiexec.exe";
  const Context ctx = Context::background();
  const std::vector<std::string> remove{"/x", std::string(kProductCodeText), "/quiet"};
  if (MsiQueryProductStateW(kProductCode) == INSTALLSTATE_DEFAULT) {
    (void)system->run(ctx, msiexec, remove, {});
  }
  EXPECT_EQ(MsiQueryProductStateW(kProductCode), INSTALLSTATE_UNKNOWN);

  {
    // The package held with read-only sharing, as the installer holds it,
    // does not keep msiexec out.
    auto held = system->holdPackage(package);
    ASSERT_TRUE(held) << held.error().text();
    auto installed =
        system->run(ctx, msiexec, {"/i", package.string(), "/passive", "/norestart"}, {});
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(installed->exit_code, 0u);
  }
  EXPECT_EQ(MsiQueryProductStateW(kProductCode), INSTALLSTATE_DEFAULT);
  EXPECT_EQ(productVersion(), L"1.1.0");

  auto removed = system->run(ctx, msiexec, remove, {});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->exit_code, 0u);
  EXPECT_EQ(MsiQueryProductStateW(kProductCode), INSTALLSTATE_UNKNOWN);
#endif
}

TEST(MsiInstall, ProgramsGetTheVariablesAndTheirExitCodes) {
  auto system = windowsInstallerSystem();
  auto directory = system->systemDirectory();
  ASSERT_TRUE(directory);
  auto run = system->run(Context::background(), *directory / "cmd.exe",
                         {"/c", "echo %ZEL_UPDATE_PRODUCT%& exit 23"},
                         {{"ZEL_UPDATE_PRODUCT", std::string(kProductCodeText)}});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 23u);
  EXPECT_EQ(run->output.substr(0, kProductCodeText.size()), kProductCodeText);
}

}  // namespace
}  // namespace veraro
