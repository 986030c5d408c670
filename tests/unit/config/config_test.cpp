/*
 * Tests configuration parsing and writing. Covered are endpoint normalization, the value and
 * strict-decoding rules of loadConfigUnverified, the size limit and relative-path resolution. Also
 * covered are the signed-profile check that loadConfig adds, and writeConfig's layout and failure
 * handling. Refused files go through both loaders, and loadConfig must still report Code::Config,
 * which shows the value rules fire before the profile check. The writing tests compare exact
 * indented text, fixing member order, omissions and the trailing newline.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "access/load_config.hpp"
#include "base/build_params.hpp"
#include "base/process.hpp"
#include "unit/config/config_fixture.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;
using test::ConfigDir;
using test::validConfigJson;

TEST(Endpoint, RuleTable) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: refused
  };
  // Only the scheme is lowercased; host case is kept. One trailing slash is dropped. Refused are
  // any further path, a query or fragment even when empty, userinfo, whitespace or a backslash, an
  // empty, non-numeric or above-65535 port, and brackets that are unclosed, hold no IPv6 literal,
  // or are followed by anything but a port.
  const Case cases[] = {
      {"https://h", "https://h"},
      {"https://h/", "https://h"},
      {"HTTPS://h", "https://h"},
      {"HtTpS://Gw.Example:8443/", "https://Gw.Example:8443"},
      {"https://[::1]:443", "https://[::1]:443"},
      {"https://127.0.0.1", "https://127.0.0.1"},
      {"https://h/x", ""},
      {"https://h//", ""},
      {"https://h?q", ""},
      {"https://h?", ""},
      {"https://h/?", ""},
      {"https://h#f", ""},
      {"https://h#", ""},
      {"https://user@h", ""},
      {"https://@h", ""},
      {"http://h", ""},
      {"https://", ""},
      {"https:///", ""},
      {"https://:443", ""},
      {"https:h", ""},
      {"h", ""},
      {"", ""},
      {"https://h:", ""},
      {"https://h:65536", ""},
      {"https://h:8a", ""},
      {"https://h:1:2", ""},
      {"https:// h", ""},
      {"https://h\t", ""},
      {"https://h/\n", ""},
      {"https://h\\x", ""},
      {"https://[::1", ""},
      {"https://[zz]", ""},
      {"https://[::1]x", ""},
      {"https://[127.0.0.1]", ""},
  };
  for (const auto& c : cases) {
    auto got = endpoint(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      // Every refusal must carry Code::Config.
      EXPECT_EQ(got.error().code(), Code::Config) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(Endpoint, HostComesWithoutBrackets) {
  // The host comes back without brackets or port, and a URL that the endpoint rules refuse gives
  // no host.
  EXPECT_EQ(endpointHost("https://[::1]:8443/"), "::1");
  EXPECT_EQ(endpointHost("https://Gw.Example:1"), "Gw.Example");
  EXPECT_FALSE(endpointHost("https://gw.example/path"));
}

class LoadConfigTest : public ::testing::Test {
 protected:
  void writeJson(const json::Value& value) { dir_.write(value.dump()); }

  // The failure code of loadConfig, or None on success.
  Code loadCode() {
    auto loaded = loadConfig(dir_.file());
    return loaded ? Code::None : loaded.error().code();
  }

  ConfigDir dir_;
};

// Each case varies the valid configuration; refused ones must fail with
// invalid_configuration before the signed-profile check is reached.
TEST_F(LoadConfigTest, ValueRules) {
  using Edit = std::function<void(json::Value&)>;
  struct Case {
    std::string_view name;
    Edit edit;
    bool accepted;
  };
  // The 44-character key with one '=' decodes to 32 bytes and the one with two '=' to 31. Only 32
  // bytes with padding are accepted.
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string key31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  // 64 lower-case hex characters are accepted. Upper case, or the 62 characters left by substr(2),
  // are refused.
  const std::string digest = std::string(63, 'a') + "0";
  // Builds count device entries, each holding only encrypted_key. 32 is the largest count
  // accepted.
  auto devices = [](int count) {
    json::Value out = json::Value::object();
    for (int i = 0; i < count; ++i) {
      out["account-" + std::to_string(i)] = {{"encrypted_key", "k"}};
    }
    return out;
  };
  // Enum-like values are case-sensitive. A certificate needs its key and the reverse, and leaving
  // out enrollment_endpoint requires a certificate pair.
  const Case cases[] = {
      {"valid", [](json::Value&) {}, true},
      {"endpoint with path", [](json::Value& v) { v["endpoint"] = "https://gw.example/x"; }, false},
      {"endpoint http", [](json::Value& v) { v["endpoint"] = "http://gw.example"; }, false},
      {"endpoint missing", [](json::Value& v) { v.erase("endpoint"); }, false},
      {"product empty", [](json::Value& v) { v["product"] = ""; }, false},
      {"installed_version empty", [](json::Value& v) { v["installed_version"] = ""; }, false},
      {"connection_mode vpn", [](json::Value& v) { v["connection_mode"] = "vpn"; }, true},
      {"connection_mode proxy", [](json::Value& v) { v["connection_mode"] = "proxy"; }, true},
      {"connection_mode VPN", [](json::Value& v) { v["connection_mode"] = "VPN"; }, false},
      {"driver_backend self", [](json::Value& v) { v["driver_backend"] = "self"; }, true},
      {"driver_backend wintun", [](json::Value& v) { v["driver_backend"] = "wintun"; }, true},
      {"driver_backend Wintun", [](json::Value& v) { v["driver_backend"] = "Wintun"; }, false},
      {"enrollment_endpoint http",
       [](json::Value& v) { v["enrollment_endpoint"] = "http://enroll.example"; }, false},
      {"cert_file without key_file", [](json::Value& v) { v["cert_file"] = "c.pem"; }, false},
      {"key_file without cert_file", [](json::Value& v) { v["key_file"] = "k.pem"; }, false},
      {"legacy certificate, no enrollment",
       [](json::Value& v) {
         v["cert_file"] = "c.pem";
         v["key_file"] = "k.pem";
         v.erase("enrollment_endpoint");
       },
       true},
      {"no certificate, no enrollment", [](json::Value& v) { v.erase("enrollment_endpoint"); },
       false},
      {"32 devices", [&](json::Value& v) { v["devices"] = devices(32); }, true},
      {"33 devices", [&](json::Value& v) { v["devices"] = devices(33); }, false},
      {"release key 32 bytes", [&](json::Value& v) { v["release_public_key"] = key32; }, true},
      {"release key 31 bytes", [&](json::Value& v) { v["release_public_key"] = key31; }, false},
      {"release key unpadded",
       [&](json::Value& v) { v["release_public_key"] = key32.substr(0, 43); }, false},
      {"publisher digest", [&](json::Value& v) { v["publisher_sha256"] = digest; }, true},
      {"publisher digest upper case",
       [&](json::Value& v) { v["publisher_sha256"] = std::string(64, 'A'); }, false},
      {"publisher digest short", [&](json::Value& v) { v["publisher_sha256"] = digest.substr(2); },
       false},
      {"test login on IPv4 loopback",
       [](json::Value& v) {
         v["allow_legacy_test_login"] = true;
         v["endpoint"] = "https://127.0.0.1:8443";
         v["enrollment_endpoint"] = "https://127.3.2.1/";
       },
       true},
      {"test login on IPv6 loopback",
       [](json::Value& v) {
         v["allow_legacy_test_login"] = true;
         v["endpoint"] = "https://[::1]:8443";
         v["enrollment_endpoint"] = "https://[0:0:0:0:0:0:0:1]";
       },
       true},
      {"test login on a host name",
       [](json::Value& v) {
         v["allow_legacy_test_login"] = true;
         v["endpoint"] = "https://localhost:8443";
         v["enrollment_endpoint"] = "https://127.0.0.1";
       },
       false},
      {"test login with a remote enrollment server",
       [](json::Value& v) {
         v["allow_legacy_test_login"] = true;
         v["endpoint"] = "https://127.0.0.1";
       },
       false},
      {"test login on IPv4-mapped loopback",
       [](json::Value& v) {
         v["allow_legacy_test_login"] = true;
         v["endpoint"] = "https://[::ffff:127.0.0.1]";
         v["enrollment_endpoint"] = "https://127.0.0.1";
       },
       false},
      {"wrong type", [](json::Value& v) { v["proxy_ipv6"] = "yes"; }, false},
      {"negative sequence", [](json::Value& v) { v["installed_sequence"] = -1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value value = validConfigJson();
    c.edit(value);
    writeJson(value);
    auto unverified = loadConfigUnverified(dir_.file());
    EXPECT_EQ(unverified.has_value(), c.accepted) << (unverified ? "" : unverified.error().text());
    if (!c.accepted) {
      // The refusal must keep the configuration code when loaded through loadConfig as well.
      EXPECT_EQ(loadCode(), Code::Config);
    }
  }
}

// The strict decoder's rules, seen through a configuration file.
TEST_F(LoadConfigTest, DecodingRules) {
  std::string base = validConfigJson().dump();
  // Each case appends members and its own closing brace after this text.
  base.pop_back();  // the closing brace; cases append members and close it
  const std::string wanted = "https://later.example";
  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  // Endpoint with a capital E is also read as the endpoint, and when both spellings appear the
  // later value is the one kept. A second lowercase endpoint is refused as a repeat, and any other
  // unknown key is refused in any case and at any depth.
  const Case cases[] = {
      {"Endpoint after endpoint", base + R"(,"Endpoint":"https://later.example"})", true},
      {"invalid endpoint after Endpoint",
       [] {
         json::Value v = validConfigJson();
         v["endpoint"] = "ftp://x";
         return R"({"Endpoint":"https://later.example",)" + v.dump().substr(1);
       }(),
       false},
      {"Endpoint alone",
       [&] {
         json::Value v = validConfigJson();
         v.erase("endpoint");
         std::string t = v.dump();
         t.pop_back();
         return t + R"(,"Endpoint":"https://later.example"})";
       }(),
       true},
      {"endpoint twice", base + R"(,"endpoint":"https://later.example"})", false},
      {"unknown key", base + R"(,"unknown":1})", false},
      {"unknown key in upper case", base + R"(,"UNKNOWN":1})", false},
      {"unknown key inside a device",
       base + R"(,"devices":{"a":{"encrypted_key":"k","Extra":""}}})", false},
      {"trailing value", validConfigJson().dump() + "{}", false},
      {"nested 65 deep",
       base + R"(,"msi_product_code":)" + std::string(65, '[') + std::string(65, ']') + "}", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write(c.text);
    auto unverified = loadConfigUnverified(dir_.file());
    ASSERT_EQ(unverified.has_value(), c.accepted) << (unverified ? "" : unverified.error().text());
    if (c.accepted) {
      EXPECT_EQ(unverified->endpoint, wanted);
    } else {
      EXPECT_EQ(loadCode(), Code::Config);
    }
  }
}

TEST_F(LoadConfigTest, SizeLimitIsOneMebibyte) {
  std::string text = validConfigJson().dump();
  // Spaces before the closing brace grow the file to exactly kConfigLimit bytes without changing
  // its value. That size loads; one byte more is refused with Code::Config.
  text.insert(text.size() - 1, kConfigLimit - text.size(), ' ');
  ASSERT_EQ(text.size(), kConfigLimit);
  dir_.write(text);
  EXPECT_TRUE(loadConfigUnverified(dir_.file()));

  text.insert(text.size() - 1, " ");
  dir_.write(text);
  EXPECT_EQ(loadCode(), Code::Config);
}

TEST_F(LoadConfigTest, MissingFileIsInvalidConfiguration) {
  // A missing file is a configuration error, not a trust or I/O one.
  EXPECT_EQ(loadCode(), Code::Config);
}

TEST_F(LoadConfigTest, RelativePathsResolveAgainstTheFileDirectory) {
  json::Value value = validConfigJson();
  value["ca_file"] = "sub/../ca.pem";
  value["access_file"] = "access.json";
  const fs::path elsewhere = fs::absolute(dir_.path()).parent_path() / "client.pem";
  value["cert_file"] = elsewhere.string();
  value["key_file"] = "keys/client.key";
  writeJson(value);
  auto config = loadConfigUnverified(dir_.file());
  ASSERT_TRUE(config) << config.error().text();
  const fs::path dir = fs::absolute(dir_.path());
  EXPECT_EQ(fs::path(config->ca_file), dir / "ca.pem");
  EXPECT_EQ(fs::path(config->access_file), dir / "access.json");
  EXPECT_EQ(fs::path(config->key_file), dir / "keys" / "client.key");
  EXPECT_EQ(config->cert_file, elsewhere.string());
}

TEST_F(LoadConfigTest, SignedProfileCheckComesLastAndKeepsItsCode) {
  if (std::string_view(build::kAccessChannel).empty()) {
    // Without an access channel no profile is checked, so Code::Trust cannot appear.
    GTEST_SKIP() << "a build without an access channel checks no profile";
  }
  // No access_file: refused by the profile check, the only non-config code.
  writeJson(validConfigJson());
  EXPECT_EQ(loadCode(), Code::Trust);

  // A loopback test-login setup still reaches and fails the profile check.
  json::Value value = validConfigJson();
  value["allow_legacy_test_login"] = true;
  value["endpoint"] = "https://127.0.0.1";
  value["enrollment_endpoint"] = "https://127.0.0.1:9443";
  writeJson(value);
  EXPECT_EQ(loadCode(), Code::Trust);
}

TEST(WriteConfig, IndentedInDeclaredOrderWithOmissions) {
  ConfigDir dir;
  Config config;
  config.driver_backend = "wintun";
  config.endpoint = "https://gw.example";
  config.product = "vpn";
  config.installed_version = "0.4.7";
  config.installed_sequence = 7;
  config.proxy_ipv6 = true;
  config.devices["zed"] = {"", "key-z", ""};
  config.devices["Bob"] = {"session-b", "key-b", "cert-b"};
  config.devices["alice"] = {"", "", ""};
  config.connection_mode = "vpn";
  ASSERT_TRUE(writeConfig(dir.file(), config));

  // Some members are written even when empty (ca_file, cert_file and the like), while unset ones
  // such as access_file or account are left out. Devices are sorted bytewise, so Bob precedes
  // alice. Their empty encrypted_session and certificate are dropped, but encrypted_key stays even
  // when empty.
  EXPECT_EQ(dir.read(), R"({
  "driver_backend": "wintun",
  "endpoint": "https://gw.example",
  "ca_file": "",
  "cert_file": "",
  "key_file": "",
  "product": "vpn",
  "release_public_key": "",
  "installed_version": "0.4.7",
  "installed_sequence": 7,
  "publisher_sha256": "",
  "msi_product_code": "",
  "proxy_ipv6": true,
  "devices": {
    "Bob": {
      "encrypted_session": "session-b",
      "encrypted_key": "key-b",
      "certificate": "cert-b"
    },
    "alice": {
      "encrypted_key": ""
    },
    "zed": {
      "encrypted_key": "key-z"
    }
  },
  "connection_mode": "vpn"
}
)");
#ifndef _WIN32
  // On POSIX the file must be readable and writable by its owner only.
  EXPECT_EQ(fs::status(dir.file()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_TRUE(dir.strayNames().empty());
}

TEST(WriteConfig, FailedReplaceKeepsTheOldFileAndLeavesNoTemporary) {
  ConfigDir dir;
  // A directory in the file's place makes the final rename fail after the
  // temporary has been written.
  fs::create_directories(dir.file());
  // The file inside the directory shows that the failed replace left the old entry untouched.
  std::ofstream(dir.file() / "kept") << "old";

  Config config;
  config.endpoint = "https://gw.example";
  auto written = writeConfig(dir.file(), config);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), Code::Config);
  EXPECT_TRUE(fs::is_directory(dir.file()));
  EXPECT_TRUE(fs::exists(dir.file() / "kept"));
  EXPECT_TRUE(dir.strayNames().empty());

  // A missing parent directory is also reported as Code::Config.
  auto missing_dir = writeConfig(dir.path() / "absent" / "conf.json", config);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().code(), Code::Config);
}

// Indenting makes the written file larger than the text it was decoded from:
// a file the reader would refuse must never replace one it accepts.
TEST(WriteConfig, NeverWritesMoreThanTheReaderAccepts) {
  ConfigDir dir;
  Config config;
  config.endpoint = "https://gw.example";
  config.product = "vpn";
  config.installed_version = "0.4.7";
  config.enrollment_endpoint = "https://enroll.example";
  // The +1 is the trailing newline that the written file ends with. Each 'x' adds one byte because
  // it needs no escaping, so the padded file is exactly kConfigLimit bytes.
  const std::size_t base = json::encodeJSON(config, json::Layout::Indented).size() + 1;
  ASSERT_LT(base, kConfigLimit);

  config.msi_product_code.assign(kConfigLimit - base, 'x');
  ASSERT_TRUE(writeConfig(dir.file(), config));
  EXPECT_EQ(fs::file_size(dir.file()), kConfigLimit);
  EXPECT_TRUE(loadConfigUnverified(dir.file())) << "exactly the limit loads again";

  const std::string before = dir.read();
  config.msi_product_code += 'x';
  auto over = writeConfig(dir.file(), config);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Code::Config);
  // A refused write leaves the previous file byte for byte and no temporary beside it.
  EXPECT_EQ(dir.read(), before);
  EXPECT_TRUE(dir.strayNames().empty());
}

TEST(WriteConfig, RoundTripsEveryFieldThroughTheDecoder) {
  // Every member set, so a member the decoder drops or misreads changes the
  // second file.
  Config config;
  config.access_file = "access.json";
  config.identity_issuer = "https://id.example";
  config.enrollment_system_trust = true;
  config.allow_legacy_test_login = true;
  config.identity_email = "a@example.test";
  config.driver_backend = "wintun";
  config.endpoint = "https://gw.example";
  config.ca_file = "ca.pem";
  config.cert_file = "client.pem";
  config.key_file = "client.key";
  config.product = "vpn";
  config.release_public_key = "cmVsZWFzZQ";
  config.installed_version = "0.4.7";
  // The largest 64-bit value must be written and read back as plain digits.
  config.installed_sequence = 18446744073709551615U;
  config.publisher_sha256 = "ab12";
  config.msi_product_code = "{0000}";
  config.proxy_ipv6 = true;
  config.account = "acct-1";
  config.remember_password = true;
  config.encrypted_password = "dpapi-v1:AAAA";
  // Quote, backslash and newline are written escaped, while é is written as raw UTF-8.
  config.password_note = "say \"hi\" \\ caf\u00e9\n";
  config.enrollment_endpoint = "https://enroll.example";
  config.devices["a"] = {"s", "k", "c"};
  config.connection_mode = "proxy";
  const std::string expected = R"({
  "access_file": "access.json",
  "identity_issuer": "https://id.example",
  "enrollment_system_trust": true,
  "allow_legacy_test_login": true,
  "identity_email": "a@example.test",
  "driver_backend": "wintun",
  "endpoint": "https://gw.example",
  "ca_file": "ca.pem",
  "cert_file": "client.pem",
  "key_file": "client.key",
  "product": "vpn",
  "release_public_key": "cmVsZWFzZQ",
  "installed_version": "0.4.7",
  "installed_sequence": 18446744073709551615,
  "publisher_sha256": "ab12",
  "msi_product_code": "{0000}",
  "proxy_ipv6": true,
  "account": "acct-1",
  "remember_password": true,
  "encrypted_password": "dpapi-v1:AAAA",
  "password_note": "say \"hi\" \\ café\n",
  "enrollment_endpoint": "https://enroll.example",
  "devices": {
    "a": {
      "encrypted_session": "s",
      "encrypted_key": "k",
      "certificate": "c"
    }
  },
  "connection_mode": "proxy"
}
)";

  ConfigDir first;
  ASSERT_TRUE(writeConfig(first.file(), config));
  EXPECT_EQ(first.read(), expected);
  // Writing what decodeConfigFile returns must reproduce the same text, so the decoder keeps every
  // member.
  auto back = decodeConfigFile(first.file());
  ASSERT_TRUE(back) << back.error().text();
  ConfigDir second;
  ASSERT_TRUE(writeConfig(second.file(), *back));
  EXPECT_EQ(second.read(), expected);
}

TEST(defaultConfigPath, IsConfBelowTheExecutableDirectory) {
  auto executable = currentExecutablePath();
  ASSERT_TRUE(executable) << executable.error().text();
  EXPECT_TRUE(fs::is_regular_file(*executable));
  // The default path is conf/conf.json beside the running executable.
  EXPECT_EQ(defaultConfigPath(), executable->parent_path() / "conf" / "conf.json");
}

}  // namespace
}  // namespace veraro
