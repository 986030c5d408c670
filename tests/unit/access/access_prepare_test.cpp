/*
 * Tests prepareAccess, which verifies a signed access profile, installs it with its CA next to a
 * compact client configuration and reports whether an existing configuration was preserved or
 * replaced with its sign-in cleared, along with validateAccess, accessMatches and
 * matchingAccessCA. The fixture signs profiles with a fresh AccessSigner, writes them into a
 * scratch directory and passes a trust whose FakeClock stands at the signer's time or a chosen
 * one. Table-driven tests start each case from a fresh install, edit the configuration or install
 * directory, and check the decision and what is left on disk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "access/access.hpp"
#include "base/build_params.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "unit/access/access_fixture.hpp"

namespace veraro {
namespace {

using test::AccessSigner;
using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

// Decode failures are recorded with EXPECT rather than ending the test, so a broken file yields a
// default Config for the later checks to flag.
Config readConfig(const fs::path& path) {
  Config config;
  const Status decoded = json::decodeJSON(readFile(path), kConfigLimit, config);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().text();
  return config;
}

void writeConfigFile(const fs::path& path, const Config& config) {
  writeFile(path, json::encodeJSON(config));
}

// Members initialise in declaration order and output is built from dir, so dir must stay declared
// before it.
class AccessPrepare : public ::testing::Test {
 protected:
  AccessSigner signer = AccessSigner::create();
  test::ScratchDir dir;
  fs::path output = dir / "install";

  // output becomes <scratch>/install/client.json; that directory exists only once prepareAccess
  // creates it.
  void SetUp() override { output /= "client.json"; }

  // Writes a signed profile under `name` and returns its path.
  fs::path profileFile(std::string_view name, const testbed::AccessProfileFields& fields) {
    const fs::path path = dir / name;
    writeFile(path, signer.sign(fields));
    return path;
  }

  // An empty existing path means no earlier configuration; `at` moves the trust's FakeClock, by
  // default to the signer's now.
  Result<std::string> prepare(const fs::path& profile, const fs::path& existing,
                              std::optional<test::Clock::time_point> at = std::nullopt) {
    return prepareAccess(profile, output, existing, signer.trust(at));
  }

  // Installs `fields` and signs in an account with an enrolled device.
  void installSignedIn(const testbed::AccessProfileFields& fields) {
    // The profile stays at <scratch>/installed.json, so later steps can offer the identical file
    // again.
    auto installed = prepare(profileFile("installed.json", fields), {});
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    ASSERT_EQ(*installed, "installed");
    // A faked sign-in (account, remembered password, one device) whose survival after a second
    // prepare shows the configuration was preserved.
    Config config = readConfig(output);
    config.account = "alice";
    config.remember_password = true;
    config.encrypted_password = "dpapi-v1:BBBB";
    config.devices["alice"].encrypted_key = "dpapi-v1:AAAA";
    writeConfigFile(output, config);
  }
};

TEST_F(AccessPrepare, InstallsPrivateFilesAndCompactConfiguration) {
  // Two missing directory levels check that prepareAccess creates them; access.json and ca.pem
  // land beside client.json.
  output = dir / "a" / "b" / "client.json";
  auto fields = signer.profile();
  fields.enrollment_system_trust = true;
  const fs::path profile = profileFile("profile.json", fields);

  auto decision = prepare(profile, {});
  ASSERT_TRUE(decision.has_value()) << decision.error().text();
  EXPECT_EQ(*decision, "installed");

  EXPECT_EQ(readFile(dir / "a" / "b" / "access.json"), readFile(profile));
  EXPECT_EQ(readFile(dir / "a" / "b" / "ca.pem"), signer.ca.pem);
  const std::string text = readFile(output);
  // The configuration is written with no space or newline, access_file first and identity_issuer
  // second.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"access_file":"access.json","identity_issuer":)")) << text;

  const Config config = readConfig(output);
  EXPECT_EQ(config.endpoint, fields.gateway);
  EXPECT_EQ(config.enrollment_endpoint, fields.enrollment);
  EXPECT_EQ(config.identity_issuer, fields.identity_issuer);
  EXPECT_TRUE(config.enrollment_system_trust);
  EXPECT_EQ(config.product, "vpn");
  EXPECT_EQ(config.connection_mode, "vpn");
  EXPECT_EQ(config.driver_backend, "wintun");
  EXPECT_EQ(config.installed_version, build::kCoreVersion);
  EXPECT_EQ(config.ca_file, "ca.pem");
  EXPECT_EQ(config.access_file, "access.json");
  EXPECT_FALSE(config.allow_legacy_test_login);

#ifndef _WIN32
  using fs::perms;
  // Created directories must be owner-only (0700) and files owner read and write (0600); these
  // bits are not checked on Windows.
  for (const auto& created : {dir / "a", dir / "a" / "b"}) {
    EXPECT_EQ(fs::status(created).permissions() & perms::all, perms::owner_all) << created;
  }
  for (const auto& file : {output, dir / "a" / "b" / "access.json", dir / "a" / "b" / "ca.pem"}) {
    EXPECT_EQ(fs::status(file).permissions() & perms::all, perms::owner_read | perms::owner_write)
        << file;
  }
#endif
}

// edit changes the decoded existing configuration or the install directory before the same profile
// is prepared again.
struct MigrationCase {
  std::string name;
  std::function<void(Config&, const fs::path& installDir)> edit;
  std::string decision;
};

TEST_F(AccessPrepare, MigrationKeepsOnlyAMatchingConfiguration) {
  const std::vector<MigrationCase> cases = {
      {"unchanged", [](Config&, const fs::path&) {}, "preserved"},
      // These match, but the secrets are bound to the texts being rewritten.
      {"endpoint with a trailing /", [](Config& c, const fs::path&) { c.endpoint += "/"; },
       "replaced_reauthentication_required"},
      {"enrollment endpoint with trailing //",
       [](Config& c, const fs::path&) { c.enrollment_endpoint += "//"; },
       "replaced_reauthentication_required"},
      {"absolute CA path",
       [](Config& c, const fs::path& d) { c.ca_file = (d / "ca.pem").string(); }, "preserved"},
      {"no access_file", [](Config& c, const fs::path&) { c.access_file.clear(); }, "preserved"},
      {"identity issuer with a trailing /",
       [](Config& c, const fs::path&) { c.identity_issuer += "/"; },
       "replaced_reauthentication_required"},
      {"another gateway",
       [](Config& c, const fs::path&) { c.endpoint = "https://other.veraro.invalid"; },
       "replaced_reauthentication_required"},
      {"other enrollment trust",
       [](Config& c, const fs::path&) { c.enrollment_system_trust = true; },
       "replaced_reauthentication_required"},
      {"client certificate set",
       [](Config& c, const fs::path&) {
         c.cert_file = "client.crt";
         c.key_file = "client.key";
       },
       "replaced_reauthentication_required"},
      {"legacy test login", [](Config& c, const fs::path&) { c.allow_legacy_test_login = true; },
       "replaced_reauthentication_required"},
      {"CA file of another authority",
       [](Config&, const fs::path& d) {
         writeFile(d / "ca.pem", testbed::createCertificateAuthority()->pem);
       },
       "replaced_reauthentication_required"},
      {"CA file missing", [](Config&, const fs::path& d) { fs::remove(d / "ca.pem"); },
       "replaced_reauthentication_required"},
  };
  const auto fields = signer.profile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty install directory so one case's edits cannot reach the next.
    fs::remove_all(output.parent_path());
    installSignedIn(fields);
    Config existing = readConfig(output);
    c.edit(existing, output.parent_path());
    writeConfigFile(output, existing);

    // Offering the same installed.json leaves the edit as the only difference the migration sees.
    auto decision = prepare(dir / "installed.json", output);
    ASSERT_TRUE(decision.has_value()) << decision.error().text();
    EXPECT_EQ(*decision, c.decision);

    const Config after = readConfig(output);
    // Whatever the decision, server settings, the relative CA name and the CA file come from the
    // profile; only account, device and password depend on preserving.
    const bool kept = c.decision == "preserved";
    EXPECT_EQ(after.account, kept ? "alice" : "");
    EXPECT_EQ(after.devices.size(), kept ? 1u : 0u);
    EXPECT_EQ(after.encrypted_password.empty(), !kept);
    EXPECT_EQ(after.endpoint, fields.gateway);
    EXPECT_EQ(after.ca_file, "ca.pem");
    EXPECT_TRUE(after.cert_file.empty());
    EXPECT_FALSE(after.allow_legacy_test_login);
    EXPECT_EQ(readFile(output.parent_path() / "ca.pem"), signer.ca.pem);
  }
}

TEST_F(AccessPrepare, EmptyIssuerStandsForTheDefaultIssuer) {
  auto fields = signer.profile();
  fields.identity_issuer = build::kDefaultIdentityIssuer;
  installSignedIn(fields);
  Config existing = readConfig(output);
  // An empty issuer is treated as the default one and is written back on preserve.
  existing.identity_issuer.clear();
  writeConfigFile(output, existing);
  EXPECT_EQ(prepare(dir / "installed.json", output).value_or("error"), "preserved");
  EXPECT_EQ(readConfig(output).identity_issuer, build::kDefaultIdentityIssuer);

  // Against a profile that names another issuer the empty one does not match.
  fields.identity_issuer = "https://issuer.other.invalid";
  // Sequence 2 lets this profile, whose bytes differ, be accepted under the sequence rules rather
  // than refused.
  fields.sequence = 2;
  existing.identity_issuer.clear();
  writeConfigFile(output, existing);
  EXPECT_EQ(prepare(profileFile("other.json", fields), output).value_or("error"),
            "replaced_reauthentication_required");
}

TEST_F(AccessPrepare, SequenceRulesWithinTheChannel) {
  struct Case {
    std::string name;
    std::uint64_t older;
    std::uint64_t newer;
    bool sameBytes;
    bool accepted;
  };
  // Only a strictly higher sequence or the byte-identical file is accepted; an equal sequence with
  // other bytes, or a lower one, is refused.
  const std::vector<Case> cases = {
      {"higher sequence", 4, 5, false, true},
      {"identical file", 5, 5, true, true},
      {"equal sequence, other bytes", 5, 5, false, false},
      {"lower sequence", 5, 4, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output.parent_path());
    auto older = signer.profile();
    older.sequence = c.older;
    installSignedIn(older);
    const std::string before = readFile(output);

    auto newer = signer.profile();
    newer.sequence = c.newer;
    if (!c.sameBytes) {
      newer.gateway = "https://gateway2.veraro.invalid";
    }
    auto decision =
        prepare(c.sameBytes ? dir / "installed.json" : profileFile("new.json", newer), output);
    EXPECT_EQ(decision.has_value(), c.accepted);
    if (!decision) {
      // A refusal is a Trust error and leaves the configuration file byte for byte as it was.
      EXPECT_TRUE(decision.error().is(Code::Trust)) << decision.error().text();
      EXPECT_EQ(readFile(output), before) << "a refused profile changes nothing";
    }
  }
}

TEST_F(AccessPrepare, ExpiredOlderProfileIsAcceptedButNotVerified) {
  auto older = signer.profile();
  // signer.now is already whole seconds, so `later` below equals this expires_at exactly.
  older.expires_at = testbed::rfc3339(signer.now + std::chrono::hours(1));
  installSignedIn(older);

  // At the older profile's expires_at, to the second.
  const auto later = signer.now + std::chrono::hours(1);
  // A checked read at exactly expires_at fails, so the older profile is expired from that second.
  EXPECT_FALSE(readAccessTime(dir / "installed.json", ValidityTime::Checked, signer.trust(later))
                   .has_value());

  auto newer = signer.profile();
  newer.sequence = 2;
  // Even so, a newer profile is accepted against it, the matching configuration is preserved and
  // access.json is replaced.
  auto decision = prepare(profileFile("new.json", newer), output, later);
  ASSERT_TRUE(decision.has_value()) << decision.error().text();
  EXPECT_EQ(*decision, "preserved");
  EXPECT_EQ(readFile(output.parent_path() / "access.json"), readFile(dir / "new.json"));
}

TEST_F(AccessPrepare, FailuresNameTheirCause) {
  const fs::path profile = profileFile("profile.json", signer.profile());
  const auto code = [](const Result<std::string>& r) {
    return r ? Code::None : r.error().firstCode();
  };

  // The new profile does not verify: nothing is written.
  std::string tampered = readFile(profile);
  // Inserting a field before the file's last byte changes the signed bytes, so the envelope no
  // longer verifies.
  tampered.insert(tampered.size() - 1, ",\"x\":1");
  writeFile(dir / "tampered.json", tampered);
  EXPECT_EQ(code(prepare(dir / "tampered.json", {})), Code::Trust);
  // A failed verification leaves even the install directory uncreated.
  EXPECT_FALSE(fs::exists(output.parent_path()));

  // The existing configuration cannot be read or decoded.
  EXPECT_EQ(code(prepare(profile, dir / "missing.json")), Code::Config);
  writeFile(dir / "broken.json", R"({"endpoint":"https://a.invalid",)");
  EXPECT_EQ(code(prepare(profile, dir / "broken.json")), Code::Config);
  writeFile(dir / "unknown.json", R"({"endpoint":"https://a.invalid","colour":"red"})");
  EXPECT_EQ(code(prepare(profile, dir / "unknown.json")), Code::Config);
  EXPECT_FALSE(fs::exists(output.parent_path()));

  // The installed older profile was damaged.
  installSignedIn(signer.profile());
  // A damaged installed profile is a Trust error even though the new profile verifies.
  writeFile(output.parent_path() / "access.json", tampered);
  EXPECT_EQ(code(prepare(profile, output)), Code::Trust);

  // A file-system failure comes back as it is, not as a catalogue error.
  writeFile(dir / "blocker", "");
  auto blocked = prepareAccess(profile, dir / "blocker" / "client.json", {}, signer.trust());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().firstCode(), Code::None) << blocked.error().text();
}

struct ValidateCase {
  std::string name;
  std::function<void(Config&, AccessTrust&, const fs::path& installDir)> edit;
  bool valid;
};

TEST_F(AccessPrepare, ValidateAccessOfAPreparedConfiguration) {
  // A second signer supplies a CA other than the installed one.
  const auto signer2 = AccessSigner::create();
  // Thirty days after now is past a profile valid from an hour before now for 30 days, so the
  // expired case fails; a trailing / on the endpoint still passes, as in accessMatches.
  const std::vector<ValidateCase> cases = {
      {"as prepared", [](auto&, auto&, auto&) {}, true},
      {"endpoint with a trailing /", [](Config& c, auto&, auto&) { c.endpoint += "/"; }, true},
      {"another gateway",
       [](Config& c, auto&, auto&) { c.endpoint = "https://other.veraro.invalid"; }, false},
      {"CA file altered",
       [&](auto&, auto&, const fs::path& d) { writeFile(d / "ca.pem", signer2.ca.pem); }, false},
      {"CA file missing", [](auto&, auto&, const fs::path& d) { fs::remove(d / "ca.pem"); }, false},
      {"profile expired",
       [&](auto&, AccessTrust& t, auto&) { t = signer.trust(signer.now + std::chrono::days(30)); },
       false},
      {"access file missing", [](Config& c, auto&, auto&) { c.access_file.clear(); }, false},
      {"nothing to check in a build without channel",
       [](Config& c, AccessTrust& t, auto&) {
         // Without a channel in the trust there is nothing to check, so an absent access file
         // passes.
         c.access_file.clear();
         t.channel.clear();
       },
       true},
      {"legacy test login", [](Config& c, auto&, auto&) { c.allow_legacy_test_login = true; },
       false},
      {"proxy mode", [](Config& c, auto&, auto&) { c.connection_mode = "proxy"; }, false},
      {"self driver", [](Config& c, auto&, auto&) { c.driver_backend = "self"; }, false},
      {"other product", [](Config& c, auto&, auto&) { c.product = "proxy"; }, false},
      {"client key file", [](Config& c, auto&, auto&) { c.key_file = "/k.pem"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output.parent_path());
    installSignedIn(signer.profile());
    const fs::path installDir = output.parent_path();
    Config config = readConfig(output);
    // The install-relative names are made absolute before validateAccess sees the configuration.
    config.access_file = (installDir / config.access_file).string();
    config.ca_file = (installDir / config.ca_file).string();
    AccessTrust trust = signer.trust();
    c.edit(config, trust, installDir);

    const Status status = validateAccess(config, trust);
    EXPECT_EQ(status.has_value(), c.valid) << (status ? "" : status.error().text());
    // Every refusal is a Trust error, never a Config one.
    if (!status) {
      EXPECT_TRUE(status.error().is(Code::Trust));
      EXPECT_FALSE(status.error().is(Code::Config));
    }
  }
}

// Trailing slashes are trimmed from gateway and enrollment URLs on either side, but the issuer
// must match exactly, down to a trailing / and letter case.
TEST(AccessMatches, TrimsOnlyServerURLs) {
  AccessProfile profile;
  profile.gateway = "https://gw.invalid/";
  profile.enrollment = "https://enroll.invalid";
  profile.identity_issuer = "https://id.invalid";
  Config config;
  config.endpoint = "https://gw.invalid";
  config.enrollment_endpoint = "https://enroll.invalid///";
  config.identity_issuer = "https://id.invalid";
  EXPECT_TRUE(accessMatches(config, profile));
  config.identity_issuer += "/";
  EXPECT_FALSE(accessMatches(config, profile));
  config.identity_issuer = "https://ID.invalid";
  EXPECT_FALSE(accessMatches(config, profile));
}

// Trailing line breaks after the block still match; a second block, empty text or another CA's
// digest do not.
TEST(MatchingAccessCA, LooksOnlyAtTheFirstBlockAndItsDigest) {
  const auto ca = *testbed::createCertificateAuthority();
  AccessProfile profile;
  profile.gateway_ca_sha256 = ca.sha256;
  EXPECT_TRUE(matchingAccessCA(ca.pem, profile));
  EXPECT_TRUE(matchingAccessCA(ca.pem + "\r\n\r\n", profile));
  EXPECT_FALSE(matchingAccessCA(ca.pem + ca.pem, profile));
  EXPECT_FALSE(matchingAccessCA("", profile));
  profile.gateway_ca_sha256 = testbed::createCertificateAuthority()->sha256;
  EXPECT_FALSE(matchingAccessCA(ca.pem, profile));
}

}  // namespace
}  // namespace veraro
