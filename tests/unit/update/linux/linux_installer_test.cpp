// The Linux stand-in installer on the real testbed package: osslsigncode
// checks its Authenticode signature and the signer is compared with the
// pinned publisher before the product directory changes.

#include "update/linux/linux_installer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_update.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

#ifdef VERARO_TESTBED_PACKAGE_DIR
// These macros are defined only when the testbed package was built. Without them SetUp skips every
// test, and package() reads nothing.
const fs::path kPackages = VERARO_TESTBED_PACKAGE_DIR;
const fs::path kKeys = VERARO_TESTBED_KEYS_DIR;
#endif

// SHA-256 of the testbed publisher's certificate (testbed/keys).
constexpr std::string_view kPublisherSha256 =
    "1b8c84ca4b6ee1f2f1bbd3df1922fc4f4f7a579c7543a7b773831fc004ac6dc4";
constexpr std::string_view kProductCode = "{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}";

// Fixture that prepares a product directory at version 1.0.0 with a boot id file, plus copies of
// signed testbed packages. Those are the two values observe() reports.
class LinuxInstallerTest : public ::testing::Test {
 public:
  void SetUp() override {
#ifndef VERARO_TESTBED_PACKAGE_DIR
    GTEST_SKIP() << "no testbed package in this build (wixl or osslsigncode missing)";
#else
    // SetUp is also called again for each case of the table test. It resets the pin, product code
    // and CA file that a previous case's adjust may have changed, and rewrites version to 1.0.0.
    config_.publisher_sha256 = kPublisherSha256;
    config_.msi_product_code = kProductCode;
    settings_.product_dir = temp_.path() / "product";
    settings_.boot_id_file = temp_.path() / "boot_id";
    settings_.trusted_ca_file = kKeys / "publisher.TEST-ONLY.pem";
    fs::create_directories(settings_.product_dir);
    testing::writeFile(settings_.product_dir / "version", "1.0.0\n");
    testing::writeFile(settings_.boot_id_file, "3f1c6a0e-0000-4000-8000-000000000001\n");
#endif
  }

  // A copy of a testbed package in the download directory, and its metadata.
  std::pair<fs::path, ReleaseMetadata> package(
      std::string_view name, const std::function<void(std::string&)>& change = {}) {
#ifdef VERARO_TESTBED_PACKAGE_DIR
    // Digest and size are taken from the unchanged bytes, and only then is change applied. A
    // change therefore leaves the file disagreeing with its metadata, for example appending 'x'
    // makes the file one byte longer than m.size.
    std::string bytes = testing::readFile(kPackages / name);
#else
    std::string bytes;
    (void)name;
#endif
    ReleaseMetadata m;
    m.version = "1.1.0";
    m.sha256 = testing::sha256Hex(bytes);
    m.size = static_cast<std::int64_t>(bytes.size());
    if (change) {
      change(bytes);
    }
    // The copy is named by the announced digest plus ".msi", the same name UpdaterTest expects the
    // installer to receive.
    const fs::path path = temp_.path() / (m.sha256 + ".msi");
    testing::writeFile(path, bytes);
    return {path, m};
  }

  Config config_;
  LinuxInstallerSettings settings_;
  testing::TempDir temp_{"linux-installer-test"};
  Context ctx_ = Context::background();
};

TEST_F(LinuxInstallerTest, InstallsTheSignedPackageAndObservesIt) {
  auto installer = newLinuxInstaller(config_, settings_);
  // Before any install, observe reports the version file and boot id that SetUp wrote.
  auto before = installer->observe(ctx_);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(*before, (InstallationObservation{"1.0.0", "3f1c6a0e-0000-4000-8000-000000000001"}));

  auto [path, metadata] = package("veraro-testbed-1.1.0.msi");
  auto installed = installer->install(ctx_, path, metadata);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, InstallOutcome::Installed);
  EXPECT_EQ(installer->observe(ctx_)->version, "1.1.0");

  // Windows Installer asking for a restart.
  testing::writeFile(settings_.product_dir / kRestartMarker, "");
  // With the marker present, the same signed package installs but reports RestartRequired instead
  // of Installed.
  installed = installer->install(ctx_, path, metadata);
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, InstallOutcome::RestartRequired);

  // Without the version file, observe still succeeds and reports an empty version.
  fs::remove(settings_.product_dir / "version");
  EXPECT_EQ(installer->observe(ctx_)->version, "");  // not installed
}

// Every case must fail with Trust and leave the product directory's version at 1.0.0. A rejection
// therefore has to happen before anything is installed.
TEST_F(LinuxInstallerTest, RefusesEveryPackageThatIsNotThePublishedOneFromThePublisher) {
  struct Case {
    std::string_view what;
    std::string_view file;
    std::function<void(std::string&)> change;
    std::function<void(LinuxInstallerTest&, ReleaseMetadata&)> adjust;
  };
  const std::vector<Case> cases{
      {"unsigned", "unsigned.msi", {}, {}},
      {"another publisher, not trusted", "other-publisher.msi", {}, {}},
      {"another publisher, trusted but not the pin",
       "other-publisher.msi",
       {},
       [](LinuxInstallerTest& t, ReleaseMetadata&) {
         // A CA file holding both certificates lets the other publisher's signature verify. The
         // only remaining reason to refuse is that its certificate digest differs from
         // kPublisherSha256.
         const fs::path both = t.temp_.path() / "both.pem";
         testing::writeFile(both, testing::readFile(kKeys / "publisher.TEST-ONLY.pem") +
                                      testing::readFile(kKeys / "other-publisher.TEST-ONLY.pem"));
         t.settings_.trusted_ca_file = both;
       }},
      {"a changed byte (digest)",
       "veraro-testbed-1.1.0.msi",
       [](std::string& b) { b[b.size() / 2] ^= 1; },
       {}},
      {"a changed byte (signature)", "veraro-testbed-1.1.0.msi",
       [](std::string& b) { b[b.size() / 2] ^= 1; }, [](LinuxInstallerTest&, ReleaseMetadata&) {}},
      {"one byte more", "veraro-testbed-1.1.0.msi", [](std::string& b) { b.push_back('x'); }, {}},
      {"another size announced",
       "veraro-testbed-1.1.0.msi",
       {},
       [](LinuxInstallerTest&, ReleaseMetadata& m) { m.size -= 1; }},
      {"another product code",
       "veraro-testbed-1.1.0.msi",
       {},
       [](LinuxInstallerTest& t, ReleaseMetadata&) {
         // Differs from kProductCode only in its last digit, so the signed package's product code
         // no longer matches the configuration.
         t.config_.msi_product_code = "{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F1}";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Re-running SetUp undoes the previous case's adjust. package() then overwrites any copy with
    // the same digest name.
    SetUp();
    auto [path, metadata] = package(c.file, c.change);
    // This case flips the same byte as the digest case. It has a no-op adjust and is told apart
    // only by its name. Recomputing the announced digest from the changed file makes digest and
    // size agree, so only the Authenticode check can reject it.
    if (c.what == "a changed byte (signature)") {
      // The release announces the changed bytes: only the signature is left
      // to notice.
      const std::string bytes = testing::readFile(path);
      metadata.sha256 = testing::sha256Hex(bytes);
    }
    if (c.adjust) {
      c.adjust(*this, metadata);
    }
    // The installer is built after adjust so it sees the changed config_ and settings_.
    auto installer = newLinuxInstaller(config_, settings_);
    auto installed = installer->install(ctx_, path, metadata);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code(), Code::Trust) << installed.error().text();
    EXPECT_EQ(testing::readFile(settings_.product_dir / "version"), "1.0.0\n");
  }
}

TEST_F(LinuxInstallerTest, ALinkedPackageIsRefused) {
  auto [path, metadata] = package("veraro-testbed-1.1.0.msi");
  const fs::path link = temp_.path() / "link.msi";
  // The link points at a valid, correctly announced package, so the refusal can only come from the
  // path being a symbolic link.
  fs::create_symlink(path, link);
  auto installed = newLinuxInstaller(config_, settings_)->install(ctx_, link, metadata);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code(), Code::Trust);
}

}  // namespace
}  // namespace veraro
