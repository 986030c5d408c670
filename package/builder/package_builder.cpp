// veraro-package-builder: writes the package archive and its manifest from
// the member files, the same bytes for the same inputs.
//
//   veraro-package-builder -out payload.zip -manifest package.json
//       -product P -version V -profile Windows -driver-backend wintun
//       [-expect name=sha256]... [-tamper name] name=path...
//
// The archive holds package.json and every member, in ascending order of
// their names compared without letter case, deflated, dated 2000-01-01
// 00:00:00, made by Unix with mode 0600 and no file-type bits, with no
// comments and no extra fields. package.json lists every member's SHA-256.
// -expect fails the build unless the member has that digest; -tamper (for
// tests only) changes the member's bytes in the archive after its digest
// was taken. It runs on the build machine only and shares no code with the
// product.

#include <minizip/zip.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxEntries = 32;
constexpr std::uint64_t kMaxEntrySize = 83'886'080;
// 2000-01-01 00:00:00 in MS-DOS form: date (years since 1980, month, day)
// in the high half, time zero in the low one.
constexpr unsigned long kDosTime = ((2000UL - 1980UL) << 25) | (1UL << 21) | (1UL << 16);
constexpr unsigned long kUnixCreator = 3;
constexpr unsigned long kZipVersion = 20;
constexpr unsigned long kUnixMode0600 = 0600;

struct Member {
  std::string name;
  std::string path;
  std::string bytes;
  std::string sha256;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "veraro-package-builder: " << message << "\n";
  std::exit(1);
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    die("cannot read " + path);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    die("cannot read " + path);
  }
  return bytes.str();
}

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    die("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

void addEntry(zipFile zip, const std::string& name, std::string_view bytes) {
  zip_fileinfo info{};
  info.dosDate = kDosTime;
  info.internal_fa = 0;
  info.external_fa = kUnixMode0600 << 16;
  const int opened = zipOpenNewFileInZip4_64(
      zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION,
      0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, (kUnixCreator << 8) | kZipVersion, 0, 0);
  if (opened != ZIP_OK) {
    die("cannot add " + name + " to the archive (" + std::to_string(opened) + ")");
  }
  std::size_t at = 0;
  do {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - at, 1U << 20);
    if (zipWriteInFileInZip(zip, bytes.data() + at, static_cast<unsigned>(chunk)) != ZIP_OK) {
      die("cannot write " + name + " to the archive");
    }
    at += chunk;
  } while (at < bytes.size());
  if (zipCloseFileInZip(zip) != ZIP_OK) {
    die("cannot finish " + name + " in the archive");
  }
}

// PowerShell scripts for Windows PowerShell 5.1: CRLF line ends only, and a
// UTF-8 byte-order mark when the text is not ASCII or the script is the
// transaction script (5.1 reads a file without the mark in the system code
// page).
void checkScript(const Member& member) {
  const std::string_view text = member.bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      die(member.path + ": a line ends without CR (scripts use CRLF)");
    }
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
      die(member.path + ": a CR without LF");
    }
  }
  const bool has_bom = text.starts_with("\xEF\xBB\xBF");
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!has_bom && (!ascii || member.name == "manage-vpn-package.ps1")) {
    die(member.path + ": needs a UTF-8 byte-order mark");
  }
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    die("cannot write " + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> expected;
  std::optional<std::string> tamper;
  std::vector<Member> members;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && arg[0] == '-') {
      if (i + 1 == argc) {
        die("option " + arg + " needs a value");
      }
      const std::string value = argv[++i];
      if (arg == "-expect") {
        const auto equals = value.find('=');
        if (equals == std::string::npos) {
          die("-expect wants name=sha256: " + value);
        }
        expected[value.substr(0, equals)] = folded(value.substr(equals + 1));
      } else if (arg == "-tamper") {
        tamper = value;
      } else {
        options[arg.substr(1)] = value;
      }
      continue;
    }
    const auto equals = arg.find('=');
    if (equals == std::string::npos) {
      die("a member is name=path: " + arg);
    }
    members.push_back(Member{arg.substr(0, equals), arg.substr(equals + 1), {}, {}});
  }
  for (const char* required :
       {"out", "manifest", "product", "version", "profile", "driver-backend"}) {
    if (!options.contains(required)) {
      die(std::string("-") + required + " is required");
    }
  }
  if (members.size() + 1 > kMaxEntries) {
    die("more than " + std::to_string(kMaxEntries) + " entries");
  }

  std::map<std::string, std::string> seen;  // folded name -> name
  seen["package.json"] = "package.json";
  for (Member& member : members) {
    if (!isPlainName(member.name)) {
      die("not a plain file name: " + member.name);
    }
    if (auto [at, added] = seen.emplace(folded(member.name), member.name); !added) {
      die("two members named " + at->second + " and " + member.name);
    }
    member.bytes = readFile(member.path);
    if (member.bytes.size() > kMaxEntrySize) {
      die(member.path + " is larger than " + std::to_string(kMaxEntrySize) + " bytes");
    }
    member.sha256 = sha256(member.bytes);
    if (member.name.ends_with(".ps1")) {
      checkScript(member);
    }
  }
  for (const auto& [name, digest] : expected) {
    auto found = std::find_if(members.begin(), members.end(),
                              [&](const Member& m) { return m.name == name; });
    if (found == members.end()) {
      die("-expect names no member: " + name);
    }
    if (found->sha256 != digest) {
      die(name + " (" + found->path + ") has SHA-256 " + found->sha256 + ", not " + digest);
    }
  }

  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["product"] = options["product"];
  manifest["version"] = options["version"];
  manifest["architecture"] = "amd64";
  manifest["package_profile"] = options["profile"];
  manifest["minimum_windows_build"] = 10240;
  manifest["driver_backend"] = options["driver-backend"];
  if (options.contains("wintun-version")) {
    manifest["wintun_version"] = options["wintun-version"];
  }
  std::vector<const Member*> by_name;
  for (const Member& member : members) {
    by_name.push_back(&member);
  }
  std::sort(by_name.begin(), by_name.end(),
            [](const Member* a, const Member* b) { return a->name < b->name; });
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const Member* member : by_name) {
    files[member->name] = member->sha256;
  }
  manifest["files"] = files;
  const std::string manifest_text = manifest.dump();

  if (tamper) {
    auto found = std::find_if(members.begin(), members.end(),
                              [&](const Member& m) { return m.name == *tamper; });
    if (found == members.end()) {
      die("-tamper names no member: " + *tamper);
    }
    found->bytes.push_back('\n');
  }

  struct Entry {
    std::string name;
    std::string_view bytes;
  };
  std::vector<Entry> entries = {{"package.json", manifest_text}};
  for (const Member& member : members) {
    entries.push_back({member.name, member.bytes});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return folded(a.name) < folded(b.name); });

  const std::string out = options["out"];
  const std::string partial = out + ".partial";
  std::remove(partial.c_str());
  zipFile zip = zipOpen64(partial.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    die("cannot create " + partial);
  }
  for (const Entry& entry : entries) {
    addEntry(zip, entry.name, entry.bytes);
  }
  if (zipClose(zip, nullptr) != ZIP_OK) {
    die("cannot finish " + partial);
  }
  writeFile(options["manifest"], manifest_text);
  if (std::rename(partial.c_str(), out.c_str()) != 0) {
    die("cannot rename " + partial + " to " + out);
  }
  return 0;
}
