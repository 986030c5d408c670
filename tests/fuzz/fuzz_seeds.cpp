// Writes the seed corpora and dictionaries of the fuzz targets, made with the
// project's own encoders and the tests' packet makers:
//
//   fuzz_seeds <directory>
//     <directory>/seeds/<target>/   small seeds, one file each
//     <directory>/large/<target>/   seeds near the decoders' size limits
//     <directory>/dict/<target>.dict
//
// Size-dependent faults hide from small inputs, and libFuzzer grows inputs
// slowly, so the decoders get a few inputs as large as they accept.

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "access/access.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "control/service_protocol.hpp"
#include "fuzz_access_key.hpp"
#include "gateway/ip_tunnel.hpp"
#include "gateway/records.hpp"
#include "identity/oidc.hpp"
#include "identity/tokens.hpp"
#include "ip/packets.hpp"
#include "sample_ca.hpp"
#include "service/journal/network_journal.hpp"
#include "service/network/linux/netlink_messages.hpp"
#include "support/tcp_segments.hpp"
#include "unit/service/journal/journal_builders.hpp"
#include "unit/setup/zip_fixture.hpp"
#include "update/update_state.hpp"

namespace {

using namespace veraro;
using namespace std::string_view_literals;
namespace fs = std::filesystem;

// Writes each seed as a numbered file under root/kind/target and each dictionary as
// root/dict/<target>.dict. ok_ records whether every write succeeded, so a failure does not stop
// the run and main reports it once at the end.
class Writer {
 public:
  explicit Writer(fs::path root) : root_(std::move(root)) {}

  // Small seeds go under "seeds" and near-limit ones under "large", in separate directories.
  void seed(std::string_view target, std::string_view bytes) { put("seeds", target, bytes); }
  void large(std::string_view target, std::string_view bytes) { put("large", target, bytes); }
  // Byte buffers are passed on through their text view, so zero bytes are kept.
  void seed(std::string_view target, const Bytes& bytes) { seed(target, asText(bytes)); }

  // libFuzzer's dictionary format: one quoted token a line, with \" \\ and
  // \xNN escapes.
  void dictionary(std::string_view target, const std::set<std::string>& tokens) {
    // The directory is created before the file is opened. trunc replaces a dictionary written
    // earlier for the same target.
    fs::create_directories(root_ / "dict");
    std::ofstream out(root_ / "dict" / (std::string(target) + ".dict"), std::ios::trunc);
    for (const auto& token : tokens) {
      out << '"';
      // Example: the token a"b is written as "a\"b"; a zero byte becomes \x00, and bytes of 0x7F
      // and above are escaped as hex too.
      for (const char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        // Quote and backslash are tested first. Both are printable, so the range test alone would
        // leave them unescaped.
        if (c == '"' || c == '\\') {
          out << '\\' << c;
        } else if (byte < 0x20 || byte >= 0x7F) {
          // "\xNN" takes four characters plus the terminator, which fits in eight.
          std::array<char, 8> hex{};
          std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
          out << hex.data();
        } else {
          out << c;
        }
      }
      out << "\"\n";
    }
    // Once a write has failed, ok_ stays false.
    ok_ = ok_ && out.good();
  }

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  // Writes one seed file, numbered per directory.
  void put(std::string_view kind, std::string_view target, std::string_view bytes) {
    const fs::path dir = root_ / kind / target;
    fs::create_directories(dir);
    // Counts are keyed by the full directory path, so numbering starts at seed-0 for each kind and
    // target, and "seeds" and "large" of one target count separately.
    auto& count = counts_[dir.string()];
    // trunc overwrites a same-numbered file from an earlier run; this code removes no files.
    std::ofstream out(dir / ("seed-" + std::to_string(count++)),
                      std::ios::binary | std::ios::trunc);
    // Binary mode writes the bytes unchanged, zero bytes included.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ok_ = ok_ && out.good();
  }

  fs::path root_;
  std::map<std::string, int> counts_;
  bool ok_ = true;
};

// Puts the leading control bytes that a target reads first in front of the payload. Example:
// prefixed({0, 0}, "x") gives the three bytes 00 00 'x'.
std::string prefixed(std::initializer_list<std::uint8_t> head, std::string_view rest) {
  std::string out(head.begin(), head.end());
  out.append(rest);
  return out;
}

// The member names of records, quoted as they appear in JSON, and the
// tokens of JSON itself.
template <class... Records>
std::set<std::string> jsonTokens() {
  // JSON punctuation, literals and edge values shared by every JSON target.
  std::set<std::string> tokens = {"{",
                                  "}",
                                  "[",
                                  "]",
                                  ":",
                                  ",",
                                  "\"",
                                  "null",
                                  "true",
                                  "false",
                                  "-",
                                  "0",
                                  "1e9",
                                  "18446744073709551615",
                                  "\\u0000",
                                  "\\ud800",
                                  "2026-01-01T00:00:00Z",
                                  "1.5"};
  // Inserts each field's name wrapped in quotes, through a fold over the fields passed in.
  const auto add = [&tokens](const auto&... fields) {
    (tokens.insert("\"" + std::string(fields.name) + "\""), ...);
  };
  (std::apply(add, Records::kJsonFields), ...);
  return tokens;
}

// The parse result is dereferenced unchecked, so callers pass only literal texts that parse.
Time at(std::string_view text) {
  return *parseRFC3339(text);
}

// A configuration with every member set, so the encoders write each one.
Config sampleConfig() {
  Config config;
  config.access_file = "access.json";
  config.identity_issuer = "https://id.veraro.invalid";
  config.endpoint = "https://gw.veraro.invalid";
  config.ca_file = "ca.pem";
  config.product = "veraro";
  config.release_public_key = base64Encode(Bytes(32, 7));
  config.installed_version = "0.4.7";
  config.installed_sequence = 3;
  config.publisher_sha256 = std::string(64, 'a');
  config.msi_product_code = "{00000000-0000-0000-0000-000000000000}";
  config.account = "alice@example.invalid";
  config.remember_password = true;
  config.encrypted_password = base64Encode(Bytes(48, 1));
  config.enrollment_endpoint = "https://enroll.veraro.invalid";
  config.devices["alice@example.invalid"] = {"session", "key", "-----BEGIN CERTIFICATE-----"};
  config.connection_mode = "vpn";
  config.driver_backend = "wintun";
  return config;
}

// The fuzz_config_json seeds: compact and indented encodings, hand-written objects with escapes
// and two member names differing in letter case, then near-limit inputs.
void configSeeds(Writer& out) {
  const std::string_view target = "fuzz_config_json";
  Config config = sampleConfig();
  out.seed(target, json::encodeJSON(config));
  out.seed(target, json::encodeJSON(config, json::Layout::Indented));
  out.seed(target, R"({"endpoint":"https://127.0.0.1:8443","Endpoint":null,"devices":{}})");
  out.seed(target, R"({"product":"\u00e9\ud83d\ude00","installed_sequence":0})");

  // The largest map the record may hold, with long values, near 1 MiB.
  for (std::size_t i = 0; i < kMaxDevices; ++i) {
    // Each of the kMaxDevices entries holds values of 30000 and 2000 bytes, which takes the
    // encoding near the size limit.
    config.devices["device-" + std::to_string(i)] = {std::string(30000, 's'),
                                                     std::string(2000, 'k'), ""};
  }
  out.large(target, json::encodeJSON(config));
  // One object of as many distinct members as fit.
  std::string flat = "{";
  // Appends "i":0 members until within 16 bytes of kConfigLimit, leaving room for the closing
  // brace. Example: i = 0 gives {"0":0 and i = 1 appends ,"1":0.
  for (std::size_t i = 0; flat.size() < kConfigLimit - 16; ++i) {
    flat += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  }
  out.large(target, flat + "}");
  // Long arrays of small objects and one long string.
  std::string objects = R"({"devices":[)";
  while (objects.size() < kConfigLimit - 16) {
    objects += R"({"a":1},)";
  }
  // The trailing comma of the last object becomes the array's closing bracket.
  objects.back() = ']';
  out.large(target, objects + "}");
  // The 23-character opening and the 2-character close around kConfigLimit - 32 letters give
  // kConfigLimit - 7 bytes.
  out.large(target, R"({"encrypted_password":")" + std::string(kConfigLimit - 32, 'A') + "\"}");

  out.dictionary(target, jsonTokens<Config, DeviceCredential>());
}

// expires_at carries a fraction and an offset. The CA's PEM and its SHA-256 come from one sample
// CA, so the two fields match.
AccessProfile sampleProfile() {
  AccessProfile profile;
  profile.schema_version = 1;
  profile.channel = std::string(fuzz::kFuzzChannel);
  profile.sequence = 5;
  profile.not_before = at("2026-01-01T00:00:00Z");
  profile.expires_at = at("2027-01-01T00:00:00.5+02:00");
  profile.gateway = "https://gw.veraro.invalid";
  profile.identity_issuer = "https://id.veraro.invalid";
  profile.enrollment = "https://enroll.veraro.invalid:8443/";
  const auto ca = fuzz::sampleCA();
  profile.gateway_ca_pem = ca.pem;
  profile.gateway_ca_sha256 = ca.sha256;
  return profile;
}

// payload is the profile's JSON and file is that payload wrapped by the fuzz key's envelope. The
// decode target gets both; the verify target gets them behind selector bytes.
void accessSeeds(Writer& out) {
  const auto& key = fuzz::FuzzKey::get();
  const AccessProfile profile = sampleProfile();
  const std::string payload = json::encodeJSON(profile);
  const std::string file = key.envelope(payload);

  const std::string_view decode = "fuzz_access_json";
  out.seed(decode, payload);
  out.seed(decode, file);
  out.seed(decode, R"({"schema_version":1,"sequence":18446744073709551615,"not_before":null})");
  // Leading spaces pad the minimal object "{}" to about kAccessPayloadLimit before it is
  // enveloped.
  out.large(decode, key.envelope(std::string(kAccessPayloadLimit - 1, ' ') + "{}"));
  out.dictionary(decode, jsonTokens<AccessEnvelope, AccessProfile>());

  const std::string_view verify = "fuzz_verify_access";
  out.seed(verify, prefixed({0}, file));
  out.seed(verify, prefixed({2}, file));
  out.seed(verify, prefixed({1}, payload));
  out.seed(verify, prefixed({3}, payload));
  // Newlines pad the payload to exactly kAccessPayloadLimit bytes, which holds only while the
  // payload is no longer than the limit.
  out.large(verify,
            prefixed({3}, payload + std::string(kAccessPayloadLimit - payload.size(), '\n')));
  auto tokens = jsonTokens<AccessEnvelope, AccessProfile>();
  // Adds PEM markers, the encrypted-key header line, the channel and the key id, so the fuzzer can
  // build certificate and envelope text.
  tokens.insert({"-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n", "https://",
                 "Proc-Type: 4,ENCRYPTED\n", std::string(fuzz::kFuzzChannel),
                 std::string(fuzz::kFuzzKeyId)});
  out.dictionary(verify, tokens);
}

// A connected reply with a view, so nested records and optional members are encoded.
ServiceReply sampleReply() {
  ServiceReply reply;
  reply.state = std::string(serviceStateWord(ServiceState::Connected));
  reply.attempts = 2;
  reply.account = "alice@example.invalid";
  reply.is_protected = true;
  ServiceView view;
  view.connected_at = at("2026-03-01T10:00:00Z");
  view.updated_at = at("2026-03-01T10:05:00.123+01:00");
  view.region = "eu";
  Budget budget;
  budget.id = "b1";
  budget.mode = "vpn";
  budget.limit = 1 << 30;
  budget.expires = at("2026-04-01T00:00:00Z");
  budget.download = 12345;
  budget.sequence = 9;
  // Two budgets, so the usage list has more than one element.
  view.usage = std::vector<Budget>{budget, budget};
  reply.view = view;
  return reply;
}

// Frames as the writer makes them, collected from a stream.
class FrameSink final : public ControlStream {
 public:
  Result<std::size_t> read(const Context&, std::span<std::uint8_t>) override { return 0; }
  Result<std::size_t> write(const Context&, std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return data.size();
  }
  std::string bytes;
};

void controlSeeds(Writer& out) {
  ServiceRequest connect;
  connect.operation = std::string(kOperationConnect);
  connect.account = "alice@example.invalid";
  connect.password = "correct horse";
  ServiceRequest status;
  status.operation = std::string(kOperationStatus);
  ServiceReply reply = sampleReply();
  ServiceReply refused;
  refused.state = std::string(serviceStateWord(ServiceState::Error));
  refused.error = "The service refused the request.";

  const std::string_view decode = "fuzz_control_json";
  out.seed(decode, json::encodeJSON(connect));
  out.seed(decode, json::encodeJSON(status));
  out.seed(decode, json::encodeJSON(reply));
  out.seed(decode, json::encodeJSON(refused));
  ServiceReply many = reply;
  // Repeats the first budget until the encoded reply is within 256 bytes of kServiceFrameLimit;
  // each pass encodes the whole reply again. This relies on sampleReply having set view and usage.
  while (json::encodeJSON(many).size() < kServiceFrameLimit - 256) {
    many.view->usage->push_back(many.view->usage->front());
  }
  out.large(decode, json::encodeJSON(many));
  out.dictionary(decode, jsonTokens<ServiceRequest, ServiceReply, ServiceView, Budget>());

  const std::string_view frames = "fuzz_control_frame";
  // Writes the records in order. The && fold stops at the first failed write, and the bytes
  // written up to then are returned.
  const auto framed = [](const auto&... records) {
    FrameSink sink;
    (void)(writeServiceFrame(Context::background(), sink, records).has_value() && ...);
    return sink.bytes;
  };
  // Each frame seed is led by two control bytes for the frame target.
  out.seed(frames, prefixed({0, 0}, framed(connect)));
  out.seed(frames, prefixed({1, 0}, framed(status, connect)));
  out.seed(frames, prefixed({0, 1}, framed(reply, refused)));
  out.seed(frames, prefixed({3, 1}, framed(reply)));
  out.large(frames, prefixed({0, 1}, framed(many)));
  auto tokens = jsonTokens<ServiceRequest, ServiceReply, ServiceView, Budget>();
  // Three raw four-byte sequences, with zero bytes kept through explicit lengths.
  tokens.insert({std::string("\x00\x00\x20\x00", 4), std::string("\x00\x00\x20\x01", 4),
                 std::string("\x00\x00\x00\x00", 4)});
  out.dictionary(frames, tokens);
}

void packetSeeds(Writer& out) {
  using testbed::ipv4UdpPacket;
  using testbed::ipv6UdpPacket;
  std::vector<Bytes> packets = {ipv4UdpPacket(28),
                                ipv4UdpPacket(1280, {10, 0, 0, 1}, {10, 0, 0, 2}, 7),
                                ipv4UdpPacket(64, {0, 0, 0, 0}, {255, 255, 255, 255}),
                                ipv4UdpPacket(64, {169, 254, 1, 1}, {224, 0, 0, 251}),
                                ipv6UdpPacket(48),
                                ipv6UdpPacket(1500)};
  // TCP and ICMP over IPv4, and an IPv6 packet to a link-local multicast
  // group.
  Bytes tcp = ipv4UdpPacket(40);
  // Byte 9 of an IPv4 header is the protocol field: 6 marks TCP, and 1 (below) marks ICMP. The
  // header checksum is recomputed because the header changed.
  tcp[9] = 6;
  testbed::setIPv4Checksum(tcp);
  Bytes icmp = ipv4UdpPacket(28);
  icmp[9] = 1;
  testbed::setIPv4Checksum(icmp);
  Bytes multicast = ipv6UdpPacket(48);
  // The IPv6 destination address starts at byte 24, so these two bytes set its first 16 bits.
  multicast[24] = 0xFF;
  multicast[25] = 0x02;
  packets.push_back(tcp);
  packets.push_back(icmp);
  packets.push_back(multicast);

  const std::string_view inspect = "fuzz_ip_packet";
  for (const auto& packet : packets) {
    // 0x05 0xDC is 1500 in big-endian, the two-byte lead of each packet seed.
    out.seed(inspect, prefixed({0x05, 0xDC}, asText(packet)));
  }
  // The largest lead, 0xFFFF, paired with a packet built past 65535 bytes.
  out.seed(inspect, prefixed({0xFF, 0xFF}, asText(ipv6UdpPacket(65535 + 40))));

  const std::string_view tunnel = "fuzz_ip_tunnel";
  std::string frames;
  for (const auto& packet : packets) {
    // Each frame is a big-endian two-byte length and then the packet. Example: a 1280-byte packet
    // gets 0x05 0x00.
    frames.push_back(static_cast<char>(packet.size() >> 8U));
    frames.push_back(static_cast<char>(packet.size() & 0xFFU));
    frames.append(asText(packet));
    // Two zero bytes form a zero-length frame.
    frames.append(2, '\0');  // a keepalive
  }
  // MTU 1500: 1500 - kMinTunnelMTU = 220.
  const auto mtu = static_cast<std::uint8_t>(1500 - kMinTunnelMTU);
  // Piece 0 means 4096-byte pieces and piece 1 means one byte at a time. The third seed uses
  // 3-byte pieces and MTU offset 0, with only the first 30 bytes, so the frames are cut off.
  out.seed(tunnel, prefixed({0, 0, mtu}, frames));
  out.seed(tunnel, prefixed({1, 0, mtu}, frames));
  out.seed(tunnel, prefixed({3, 0, 0}, frames.substr(0, 30)));
}

// Seeds for the URL, RFC 3339, base64 and options targets.
void textSeeds(Writer& out) {
  const std::string_view url = "fuzz_endpoint_url";
  for (const std::string_view text :
       {"https://gw.veraro.invalid", "https://gw.veraro.invalid:8443/", "HTTPS://127.0.0.1",
        "https://[::1]:443", "https://[fe80::1%25eth0]", "http://user:pw@host/path?q=1#frag",
        "https://h?", "https://1.2.3.4:65535", "10.0.0.1", "::ffff:10.0.0.1", "1::2:3:4:5:6:7",
        "fd00::2", "2001:db8::1.2.3.4", "127.000.0.1"}) {
    out.seed(url, text);
  }
  out.dictionary(url, {"https://", "http://", "[", "]", ":", "::", "@", "/", "?", "#", "%25",
                       "127.0.0.1", "::1", "::ffff:", "0.0.0.0", "255.255.255.255", ":65535"});

  const std::string_view time = "fuzz_rfc3339";
  for (const std::string_view text :
       {"2026-10-03T08:19:57.5+02:00", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
        "2024-02-29T12:00:00-23:59", "0000-01-01T00:00:00+23:59", "2026-01-01T00:00:00.1234567Z"}) {
    out.seed(time, text);
  }

  const std::string_view base64 = "fuzz_base64";
  const Bytes data = {0x00, 0xFF, 0x10, 0x80, 0x7F, 0xFE, 0x01};
  // n runs from 0 through 7, so the empty input and every prefix of data are encoded three ways.
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const auto part = std::span(data).first(n);
    out.seed(base64, base64Encode(part));
    out.seed(base64, base64UrlEncode(part));
    out.seed(base64, hexEncode(part));
  }
  out.seed(base64, "AAEC\r\nAwQF\nBg==");
  std::string broken;
  // kAccessPayloadLimit bytes are base64-encoded and then split into 64-character lines ended by
  // CRLF.
  const std::string encoded = base64Encode(Bytes(kAccessPayloadLimit, 0xA5));
  for (std::size_t i = 0; i < encoded.size(); i += 64) {
    broken += encoded.substr(i, 64) + "\r\n";
  }
  out.large(base64, broken);
  out.large(base64, hexEncode(Bytes(kAccessPayloadLimit, 0x5A)));

  const std::string_view options = "fuzz_options";
  // The sv suffix keeps the zero bytes inside each literal; fuzz_options splits arguments at them.
  for (const std::string_view text :
       {"-config\0/etc/conf.json\0rest"sv, "--verbose=false\0--\0-o"sv, "-dry-run=0\0-o=x\0-\0a"sv,
        "-h"sv, "---x"sv, "-verbose\0maybe"sv}) {
    out.seed(options, text);
  }
  out.dictionary(options, {"-", "--", "=", "config", "o", "verbose", "dry-run", "help", "h", "true",
                           "false", "0", "1", "T", "F", std::string("\0", 1)});
}

void httpSeeds(Writer& out) {
  const std::string_view target = "fuzz_http_reply";
  for (
      const std::string_view reply : {
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"sv,
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;x=\"y\"\r\nd\r\n0\r\n"
          "Trailer-Field: 1\r\n\r\n"sv,
          "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n0\r\n\r\n"sv,
          "HTTP/1.0 200 OK\r\n\r\nto the end"sv,
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: veraro-ip\r\nConnection: Upgrade\r\n\r\n\x00\x1c"sv,
          "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"sv,
          "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.invalid/\r\nContent-Length: 0\r\n\r\n"sv,
          "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabcHTTP/1.1 200 OK\r\n"sv,
      }) {
    // Every reply is seeded behind three different two-byte prefixes.
    out.seed(target, prefixed({0, 0}, reply));
    out.seed(target, prefixed({1, 0}, reply));
    out.seed(target, prefixed({3, 4}, reply));
  }
  std::string big = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 4000 chunks of 16 bytes (hex 10), 22 bytes each with framing, give 88000 bytes before the
  // final zero chunk.
  for (int i = 0; i < 4000; ++i) {
    big += "10\r\n0123456789abcdef\r\n";
  }
  out.large(target, prefixed({0, 0}, big + "0\r\n\r\n"));
  out.dictionary(target, {"HTTP/1.1 ",
                          "HTTP/1.0 ",
                          "200 ",
                          "101 ",
                          "\r\n",
                          "\r\n\r\n",
                          ": ",
                          "Content-Length",
                          "Transfer-Encoding",
                          "chunked",
                          "gzip, chunked",
                          "Connection",
                          "close",
                          "keep-alive",
                          "Upgrade",
                          "0\r\n\r\n",
                          ";ext=",
                          "\"quoted\"",
                          "ffffffffffffffff",
                          "Trailer"});
}

// The fuzz_network_journal seeds: selector byte 0 sends the text to the journal reader and 1 to
// the list of changes, following that target's even/odd test.
void networkJournalSeeds(Writer& out) {
  using testing::journalText;
  using testing::journalWith;
  const std::string_view target = "fuzz_network_journal";
  NetworkJournal changed = journalWith(5, 3, false);
  // Indexes 0 and 4 need a journal with at least five changes.
  changed.changes[0].kind = "interface";
  changed.changes[0].before =
      json::Value::parse(R"({"NlMtu":1500,"Forwarding":[1,-2.5e3],"x":null})");
  changed.changes[4].kind = "dns";
  changed.changes[4].after = json::Value::parse(R"(["10.8.0.53","fd00::53"])");
  // An empty backend, so the encoder and reader see that case.
  changed.plan.interface_info.backend = "";
  for (const NetworkJournal& journal :
       {journalWith(0, 0, true), journalWith(5, 5, false), journalWith(5, 0, true), changed}) {
    out.seed(target, prefixed({0}, journalText(journal)));
  }
  // A hand-written journal with member names in mixed letter case and null lists.
  out.seed(target, prefixed({0}, R"({"VERSION":1,"plan":{"interface":{"mtu":1500,)"
                                 R"("interfaceindex":1,"InterfaceLuid":1,"backend":"self"},)"
                                 R"("peer":"::1","PEERPORT":1,"dns":null},"Changes":null})"));
  // Built as fuzz_network_journal's mutations() builds its list: a comma goes before every element
  // except the first, which is detected by the string still being "[".
  std::string list = "[";
  for (const NetworkMutation& change : changed.changes) {
    list += (list.size() == 1 ? "" : ",") + json::dump(encodeMutationJSON(change));
  }
  out.seed(target, prefixed({1}, list + "]"));
  // null in place of a list.
  out.seed(target, prefixed({1}, "null"));
  // A journal of exactly kNetworkJournalLimit bytes, and then one with kMaxJournalChanges changes.
  out.large(target, prefixed({0}, testing::journalTextOfSize(kNetworkJournalLimit)));
  out.large(target, prefixed({0}, journalText(journalWith(kMaxJournalChanges, 600, false))));

  // Only the base JSON tokens; the journal's member names are added by hand.
  auto tokens = jsonTokens<>();
  tokens.insert({"\"version\"",       "\"plan\"",
                 "\"changes\"",       "\"pending\"",
                 "\"restored\"",      "\"Interface\"",
                 "\"MTU\"",           "\"InterfaceIndex\"",
                 "\"InterfaceLUID\"", "\"Backend\"",
                 "\"Peer\"",          "\"PeerPort\"",
                 "\"Addresses\"",     "\"Routes\"",
                 "\"DNS\"",           "\"kind\"",
                 "\"key\"",           "\"before\"",
                 "\"after\"",         "\"interface\"",
                 "\"address\"",       "\"route\"",
                 "\"dns\"",           "\"wintun\"",
                 "\"self\"",          "\"0.0.0.0/0\"",
                 "\"::/0\"",          "\"fd00::2\"",
                 "4294967295",        "600"});
  out.dictionary(target, tokens);
}

}  // namespace

// The network platform's netlink replies: the first four bytes are the
// sequence number and port the reader expects (1 and 0).
void netlinkSeeds(Writer& out) {
  const std::string_view target = "fuzz_netlink_reply";
  // Leads every seed, so the reader expects sequence 1 and port 0, and every message below carries
  // sequence 1.
  const std::string expect("\x00\x01\x00\x00", 4);
  // Copies raw memory into a string, so netlink structures become seed bytes.
  const auto bytes = [](const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
  };
  const auto request = [&](const netlink::Request& message) {
    const auto view = message.bytes();
    return bytes(view.data(), view.size());
  };
  // A message of the reply's own making: NLMSG_DONE, or NLMSG_ERROR with
  // `error` (0: the acknowledgement).
  const auto control = [&](std::uint16_t type, int error) {
    // mnl_nlmsg_put_header zeroes the header and sets nlmsg_len to its size. The zeroed, 8-aligned
    // buffer suits netlink's alignment.
    alignas(8) std::array<std::uint8_t, 64> buffer{};
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = type;
    // DONE is flagged multipart because it closes a dump; an acknowledgement is not.
    header->nlmsg_flags = type == NLMSG_DONE ? NLM_F_MULTI : 0;
    header->nlmsg_seq = 1;
    if (type == NLMSG_DONE) {
      // NLMSG_DONE carries an int after its header.
      mnl_nlmsg_put_extra_header(header, sizeof(int));
    } else {
      auto* body = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(header, sizeof(nlmsgerr)));
      // Netlink carries errors as negative errno values, so error 0 is the acknowledgement.
      body->error = -error;
    }
    // nlmsg_len has grown by the extra header, so only the bytes in use are copied.
    return bytes(buffer.data(), header->nlmsg_len);
  };
  const std::string done = control(NLMSG_DONE, 0);

  // The platform's own requests have the replies' layout: a route, an
  // address, a link.
  const NetworkRoute route{.link = 2,
                           .destination = *net::IPPrefix::parse("203.0.113.7/32"),
                           .gateway = net::IPAddress::parse("192.0.2.1"),
                           .metric = 1,
                           .origin = RouteOrigin::Static};
  const NetworkAddress address{.link = 7,
                               .address = *net::IPAddress::parse("fd00:8::2"),
                               .prefix_length = 128,
                               .deprecated = true,
                               .permanent = true};
  // The route message is kept as dump and reused in the link seed below.
  std::string dump = request(netlink::addRoute(route, 1));
  out.seed(target, expect + dump + done);
  out.seed(target, expect + request(netlink::addAddress(address, 1)) + done);
  // A lookup's answer and its acknowledgement.
  out.seed(target, expect + request(netlink::addRoute(route, 1)) + control(NLMSG_ERROR, 0));
  // A lone error reply, with no data message before it.
  out.seed(target, expect + control(NLMSG_ERROR, EEXIST));

  // Large enough for the link message with its name, MTU and nested link-info kind.
  alignas(8) std::array<std::uint8_t, 256> buffer{};
  nlmsghdr* link = mnl_nlmsg_put_header(buffer.data());
  link->nlmsg_type = RTM_NEWLINK;
  link->nlmsg_flags = NLM_F_MULTI;
  link->nlmsg_seq = 1;
  static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(link, sizeof(ifinfomsg)))->ifi_index = 7;
  mnl_attr_put_strz(link, IFLA_IFNAME, "veraro0");
  mnl_attr_put_u32(link, IFLA_MTU, 1400);
  // mnl_attr_nest_end sets the nest's length once IFLA_INFO_KIND has been added; without it the
  // nest length would not cover the kind.
  nlattr* info = mnl_attr_nest_start(link, IFLA_LINKINFO);
  mnl_attr_put_strz(link, IFLA_INFO_KIND, "tun");
  mnl_attr_nest_end(link, info);
  // A link message, then the route, then DONE, as one datagram.
  out.seed(target, expect + bytes(buffer.data(), link->nlmsg_len) + dump + done);
}

// Reads from a TUN queue with offloads: the virtio-net header (flags,
// segmentation type, header length, segment size, checksum start and offset,
// little-endian), then the packet.
void tunOffloadSeeds(Writer& out) {
  using namespace veraro::testing;
  // The fuzz_tun_offload seeds: a 10-byte little-endian header, then the packet. Bytes 2 and 3
  // (the header length) are left zero.
  const std::string_view target = "fuzz_tun_offload";
  const auto read = [](std::uint8_t flags, std::uint8_t kind, std::uint16_t segment,
                       std::uint16_t start, std::uint16_t offset, const SegmentBytes& packet) {
    std::string bytes{static_cast<char>(flags),
                      static_cast<char>(kind),
                      0,
                      0,
                      static_cast<char>(segment & 0xFFU),
                      static_cast<char>(segment >> 8U),
                      static_cast<char>(start & 0xFFU),
                      static_cast<char>(start >> 8U),
                      static_cast<char>(offset & 0xFFU),
                      static_cast<char>(offset >> 8U)};
    bytes.append(packet.begin(), packet.end());
    return bytes;
  };
  for (const IPVersion version : {IPVersion::V4, IPVersion::V6}) {
    // A 5000-byte payload, offered for segmentation into 1400-byte segments with the virtio-net
    // TCP segmentation type for its IP version (1 for IPv4, 4 for IPv6).
    SegmentBytes large = tcpSegment({.version = version}, payloadBytes(5000));
    const std::size_t ip = ipHeaderSize(large);
    // The TCP checksum field lies 16 bytes into the TCP header. It gets the folded pseudo-header
    // sum, the partial checksum that checksum offload expects, and 16 is also passed as the
    // checksum offset.
    putBE16At(large, ip + 16, foldSum(pseudoSum(large)));
    out.seed(target, read(1, version == IPVersion::V4 ? 1 : 4, 1400, static_cast<std::uint16_t>(ip),
                          16, large));
    SegmentBytes small = tcpSegment({.version = version}, payloadBytes(200));
    // The header size found for large is reused; both segments have the same IP version.
    putBE16At(small, ip + 16, foldSum(pseudoSum(small)));
    out.seed(target, read(1, 0, 0, static_cast<std::uint16_t>(ip), 16, small));
    // Flags 0 and zeros everywhere: a plain packet without offload.
    out.seed(target, read(0, 0, 0, 0, 0, tcpSegment({.version = version}, payloadBytes(100))));
  }
}

// The self driver: its query reply (led by the count it reports), then the
// packets it hands over, each led by a 16-bit count.
void driverSeeds(Writer& out) {
  // Builds a 32-byte little-endian reply. Example: le32(4, 1500) writes DC 05 00 00 at offsets 4
  // to 7.
  const std::string_view target = "fuzz_driver_device";
  std::string reply(32, '\0');
  const auto le32 = [&reply](std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
      reply[at + i] = static_cast<char>((value >> (8U * i)) & 0xFFU);
    }
  };
  le32(0, 1);
  le32(4, 1500);
  le32(8, 64);
  le32(16, 7);
  le32(24, 0x07);
  // The leading 32 is the reply's length.
  std::string input = prefixed({32}, reply);
  out.seed(target, input);
  for (const std::size_t size : {std::size_t{28}, std::size_t{1400}, std::size_t{1500}}) {
    const Bytes packet = testbed::ipv4UdpPacket(size);
    // Each packet is led by its size in big-endian. Example: 1400 gives 0x05 0x78.
    input +=
        prefixed({static_cast<std::uint8_t>(size >> 8U), static_cast<std::uint8_t>(size & 0xFFU)},
                 asText(packet));
  }
  out.seed(target, input);
}

// A gateway's network configuration as the address plan reads it (planned
// at 2027-01-15T08:00:00Z).
void planSeeds(Writer& out) {
  // Three configurations: dual-stack with an MTU, IPv4-only with a lease in a non-UTC offset, and
  // one with ip_available false and empty lists.
  const std::string_view target = "fuzz_ip_plan";
  out.seed(target, R"({"revision":1,"routes":[],"dns":["10.8.0.1","fd00:8::1"],)"
                   R"("ip_routes":["0.0.0.0/0","::/0"],"ipv4":"10.8.0.2","ipv6":"fd00:8::2",)"
                   R"("lease_expires":"2027-01-15T08:10:00Z","ip_available":true,"mtu":1400})");
  out.seed(target, R"({"revision":2,"routes":[],"dns":["1.1.1.1"],"ip_routes":["10.0.0.0/8",)"
                   R"("192.168.0.0/16"],"ipv4":"10.9.0.5","ipv6":"",)"
                   R"("lease_expires":"2027-01-15T09:10:00+01:00","ip_available":true})");
  out.seed(target, R"({"revision":3,"routes":[],"dns":[],"ip_routes":[],"ipv4":"","ipv6":"",)"
                   R"("lease_expires":"2027-01-15T08:01:00Z","ip_available":false})");
  out.dictionary(target, jsonTokens<NetworkConfig>());
}

// A signed release, an update state at each step of an install, versions.
void updateSeeds(Writer& out) {
  // Positional initialisation, so the values follow the order of ReleaseMetadata's members.
  ReleaseMetadata m{"vpn",
                    "stable",
                    "0.5.0",
                    "windows",
                    "amd64",
                    7,
                    *parseRFC3339("2027-01-15T08:00:00.25+08:00"),
                    std::string(64, 'a'),
                    1000};
  // A 64-byte base64 signature of constant bytes.
  const SignedRelease release{m, base64Encode(Bytes(64, 7))};
  out.seed("fuzz_signed_release", json::encodeJSON(release));
  out.dictionary("fuzz_signed_release", jsonTokens<SignedRelease, ReleaseMetadata>());

  UpdateState state;
  state.version = "0.4.7";
  state.highest_sequence = 7;
  // A fresh state first, then the same state filled in as if a restart were pending after an
  // install.
  out.seed("fuzz_update_state", encodeUpdateState(state));
  state.phase = "restart_required";
  state.target_version = "0.5.0";
  state.target_sha256 = m.sha256;
  state.target_package = "C:\\Users\\u\\AppData\\Roaming\\VERARO\\updates\\package-1\\a.msi";
  state.restart_required = true;
  state.pending_release = release;
  state.before_install = InstallationObservation{"0.4.7", "2027-01-15T07:00:00.0000000Z"};
  out.seed("fuzz_update_state", encodeUpdateState(state));
  out.dictionary(
      "fuzz_update_state",
      jsonTokens<UpdateState, SignedRelease, ReleaseMetadata, InstallationObservation>());

  // Each pair becomes the first string's length byte followed by both strings. Example: "0.4.7"
  // and "0.5.0" give 0x05 then "0.4.70.5.0".
  for (const auto& [a, b] : {std::pair<std::string_view, std::string_view>{"0.4.7", "0.5.0"},
                             {"18446744073709551615.0.1", "1.0.0"},
                             {"1.02.3", "1.2.3"}}) {
    out.seed("fuzz_update_version",
             prefixed({static_cast<std::uint8_t>(a.size())}, std::string(a) + std::string(b)));
  }
}

void identitySeeds(Writer& out) {
  const std::string_view form = "fuzz_login_form_token";
  // 32 bytes, within the 16..512 range the form-token target checks.
  const std::string token = "0123456789abcdef0123456789abcdef";
  for (const std::string& page :
       {"\x00<!DOCTYPE html><form action=\"/login\" method=\"post\"><input type=\"hidden\" "
        "name=\"_csrf\" value=\"" +
            token + "\"><input name=\"username\"></form>",
        "\x01<form ACTION=\"/security/challenge\" method=POST><div><input type=hidden name=_csrf "
        "value=" +
            token + "></div></form><form action=/login method=post></form>",
        "\x00<form action=\"/login\" method=\"post\"><form action=\"/x\"><input "
        "type=\"hidden\" name=\"_csrf\" name=\"_csrf\" value=\"" +
            token + "\"></form></form>",
        std::string("\x00<template><form action=\"/login\" method=\"post\">") +
            "<input type=\"hidden\" name=\"_csrf\" value=\"" + std::string(512, 'v') +
            "\"></form></template>"}) {
    out.seed(form, page);
  }
  // HTML tags, attributes and both form actions.
  out.dictionary(form, {"<form", "</form>", "<input", "action=", "method=", "post", "POST",
                        "type=", "hidden", "name=", "_csrf", "value=", "/login",
                        "/security/challenge", "<template>", "<table>", "\""});

  const std::string_view discovery = "fuzz_discovery";
  out.seed(
      discovery,
      R"({"issuer":"https://id.example","authorization_endpoint":"https://id.example/authorize",)"
      R"("token_endpoint":"https://id.example/token","jwks_uri":"https://id.example/jwks",)"
      R"("response_types_supported":["code"]})");
  out.seed(discovery, R"({"issuer":"https://id.example/","token_endpoint":7})");
  out.dictionary(discovery,
                 {"\"issuer\"", "\"authorization_endpoint\"", "\"token_endpoint\"", "\"jwks_uri\"",
                  "\"https://id.example\"", "{", "}", "[", "]", ":", ","});

  const std::string_view response = "fuzz_token_response";
  out.seed(response,
           R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":900,"id_token":"x.y.z"})");
  out.seed(response, R"({"access_token":"a","id_token":null})");
  out.dictionary(response, {"\"access_token\"", "\"id_token\"", "\"token_type\"", "\"expires_in\"",
                            "{", "}", ":", ",", "null"});

  const std::string_view id_token = "fuzz_id_token";
  // If key generation or the JWKS fails, no fuzz_id_token seeds are written, but its dictionary
  // still is.
  auto key = testbed::IssuerKey::generate();
  auto jwks = key ? key->jwks() : std::unexpected(Error::plain("no key"));
  if (key && jwks) {
    const auto claims = [](bool with_hash) {
      nlohmann::json value{{"iss", "https://id.example"},   {"sub", "alice"},
                           {"aud", "vpn-desktop"},          {"exp", 1'800'000'000},
                           {"iat", 1'699'999'000},          {"nonce", "fuzz-nonce"},
                           {"email", "alice@example.test"}, {"email_verified", true}};
      if (with_hash) {
        value["at_hash"] = identity::accessTokenHash("fuzz-access-token");
      }
      return value;
    };
    for (const bool with_hash : {true, false}) {
      if (auto signed_token = key->signRs256(claims(with_hash))) {
        // The JWKS, a zero byte as the separator, and then the token signed with RS256.
        out.seed(id_token, *jwks + std::string(1, '\0') + *signed_token);
      }
    }
    // The same claims signed with HS256, behind the same JWKS.
    out.seed(id_token, *jwks + std::string(1, '\0') + testbed::signHs256(claims(true), "secret"));
  }
  out.dictionary(id_token, {"\"kty\"", "\"RSA\"", "\"kid\"", "\"alg\"", "\"RS256\"", "\"keys\"",
                            "\"n\"", "\"e\"", "\"use\"", "\"sig\"", "."});
}

void proxySeeds(Writer& out) {
  const std::string_view request = "fuzz_proxy_request";
  for (const std::string_view head : {
           "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n\x16\x03\x01"sv,
           "CONNECT [::1]:8443 HTTP/1.0\r\n\r\n"sv,
           "CONNECT a:1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"sv,
           "CONNECT a:1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"sv,
           "GET http://a/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"sv,
       }) {
    // Piece 0 means 4096-byte pieces and piece 3 means three-byte pieces, per fuzz_proxy_request.
    out.seed(request, prefixed({0}, head));
    out.seed(request, prefixed({3}, head));
  }
  // An 8150-byte header value takes the head near the header limit, and "early" is data sent right
  // after the head.
  out.large(request, prefixed({0}, "CONNECT a:1 HTTP/1.1\r\nX-Filler: " + std::string(8150, 'x') +
                                       "\r\n\r\nearly"));
  out.dictionary(request, {"CONNECT ", " HTTP/1.1", " HTTP/1.0", "\r\n", "\r\n\r\n", ": ", "Host",
                           "Content-Length", "Transfer-Encoding", "chunked", "Connection", "close",
                           "keep-alive", "[::1]:443", "127.0.0.1:80"});

  const std::string_view table = "fuzz_tcp_owner_table";
  // A table of one IPv4 row: 127.0.0.1:50000 -> 127.0.0.1:8080, established,
  // process 1234 (ports 8080 and 50000 in the parameters).
  std::string row(4 + 24, '\0');
  row[0] = 1;
  const std::array<std::uint8_t, 24> fields{5,   0, 0, 0, 127,  0,    0, 1, 0xC3, 0x50, 0, 0,
                                            127, 0, 0, 1, 0x1F, 0x90, 0, 0, 0xD2, 0x04, 0, 0};
  std::copy(fields.begin(), fields.end(), row.begin() + 4);
  // The selector byte comes first, then two big-endian ports.
  out.seed(table, prefixed({0, 0x1F, 0x90, 0xC3, 0x50}, row));
  out.seed(table, prefixed({2, 0x1F, 0x90, 0xC3, 0x50},
                           "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                           "retrnsmt   uid  timeout inode\n   0: 0100007F:C350 0100007F:1F90 01 "
                           "00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"));
  // A process name containing ") " comes before the remaining fields.
  out.seed(table, prefixed({4},
                           "42 (a) b) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 "
                           "987654 23\n"));
}

// Setup payloads: a small package, its entries with other modes and
// creators, and archives the reader must refuse.
void setupSeeds(Writer& out) {
  // Zip archives for fuzz_setup_payload.
  constexpr std::string_view target = "fuzz_setup_payload";
  const std::string manifest =
      R"({"product":"VERARO-VM-TEST","version":"0.4.7.0","files":{"setup-vpn-menu.ps1":)"
      R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}})";
  out.seed(target, testing::makeZip({{.name = "package.json", .data = manifest},
                                     {.name = "setup-vpn-menu.ps1", .data = "test"}}));
  out.seed(target, testing::makeZip(
                       {{.name = "link", .data = "x", .external = 0120777U << 16},
                        {.name = "dir", .data = "", .version_made_by = 20, .external = 0x10}}));
  // Two entry names that differ only in letter case.
  out.seed(target, testing::makeZip({{.name = "a", .data = std::string(4096, 'a')},
                                     {.name = "A", .data = "b"}}));
  std::string crc = testing::makeZip({{.name = "a", .data = "hello"}});
  // Zeroing the stored CRC makes it disagree with the data "hello".
  testing::patchZip(crc, "a", testing::ZipField::Crc32, 0);
  out.seed(target, crc);
  out.dictionary(target, {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "package.json", "\"product\"",
                          "\"files\"", "VERARO-VM-TEST", "VERARO-WINDOWS"});
}

// Exits with 2 on a wrong argument count, and with 1 if any file could not be written. Every seed
// group still runs after a failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <directory>\n");
    return 2;
  }
  Writer out{fs::path(argv[1])};
  configSeeds(out);
  accessSeeds(out);
  controlSeeds(out);
  packetSeeds(out);
  textSeeds(out);
  httpSeeds(out);
  networkJournalSeeds(out);
  netlinkSeeds(out);
  tunOffloadSeeds(out);
  driverSeeds(out);
  planSeeds(out);
  updateSeeds(out);
  identitySeeds(out);
  proxySeeds(out);
  setupSeeds(out);
  if (!out.ok()) {
    std::fprintf(stderr, "fuzz_seeds: could not write everything below %s\n", argv[1]);
    return 1;
  }
  return 0;
}
