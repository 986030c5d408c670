/*
 * Reads the package manifest from JSON, checks the payload's files against their SHA-256 digests,
 * and maps a product name to its entry script. decodeManifestView keeps only product and files.
 * verifyPayloadFiles hashes each listed file with fileDigest and compares the result with the
 * listed digest. It reuses isPlainFileName from the payload code, so a listed name cannot reach
 * outside the directory.
 */
#include "setup/manifest.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/openssl_ptr.hpp"
#include "setup/payload_archive.hpp"
#include "setup/setup_system.hpp"

namespace veraro {
namespace {

std::unexpected<Error> invalidManifest() {
  return fail(Error::plain("invalid manifest"));
}

// Lowers ASCII letters byte by byte and leaves every other byte as it is.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = asciiLower(c);
  }
  return out;
}

// The SHA-256 of a file as lower-case hex; nullopt when it cannot be read.
std::optional<std::string> fileDigest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  // The file is hashed in 64 KiB pieces, so its size does not set the memory used.
  std::vector<char> buffer(std::size_t{1} << 16);
  // The last read is usually short and sets the end-of-file flag, yet gcount still counts its
  // bytes, so they are hashed before the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      return std::nullopt;
    }
  }
  // bad() marks a failed read, which would otherwise look like a normal end of file.
  if (in.bad()) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // SHA-256 must give exactly 32 bytes; any other size is treated as failure.
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return hexEncode(digest);
}

}  // namespace

Result<ManifestView> decodeManifestView(std::string_view text) {
  // Parsing without exceptions yields a discarded value on malformed text; that value is rejected
  // here, as is any document that is not an object.
  const nlohmann::ordered_json document =
      nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    return invalidManifest();
  }
  ManifestView view;
  bool has_files = false;
  for (const auto& [key, value] : document.items()) {
    const std::string name = lowerAscii(key);
    if (name == "product") {
      // A null member counts as absent, so it neither sets the product nor satisfies the files
      // requirement.
      if (value.is_null()) {
        continue;
      }
      if (!value.is_string()) {
        return invalidManifest();
      }
      view.product = value.get<std::string>();
    } else if (name == "files") {
      if (value.is_null()) {
        continue;
      }
      if (!value.is_object()) {
        return invalidManifest();
      }
      // The list is cleared so that a later spelling of files replaces the earlier list instead of
      // merging with it.
      view.files.clear();
      for (const auto& [file, digest] : value.items()) {
        if (!digest.is_string() && !digest.is_null()) {
          return invalidManifest();
        }
        // A null digest is kept as an empty string. Decoding accepts it, but verifyPayloadFiles
        // then fails on that file, since a computed digest is never empty. For example,
        // {"files":{"a.ps1":null}} decodes, then fails as damaged payload: a.ps1.
        view.files[file] = digest.is_string() ? digest.get<std::string>() : std::string();
      }
      has_files = true;
    }
  }
  // {"files":{}} sets has_files, yet it is still rejected as empty.
  if (!has_files || view.files.empty()) {
    return invalidManifest();
  }
  return view;
}

Status verifyPayloadFiles(const ManifestView& manifest, const std::filesystem::path& directory) {
  for (const auto& [name, digest] : manifest.files) {
    // The name is checked before it is joined to the directory, so a name such as ../x never
    // reaches the file system.
    if (!isPlainFileName(name)) {
      return fail(Error::plain("invalid manifest path"));
    }
    const std::optional<std::string> actual = fileDigest(directory / utf8Path(name));
    // Only the listed digest is lowered; fileDigest already gives lower-case hex.
    if (!actual || *actual != lowerAscii(digest)) {
      return fail(Error::plain("damaged payload: " + name));
    }
  }
  return {};
}

Result<EntryPoint> entryPointFor(std::string_view product) {
  if (product == "VERARO-WINDOWS") {
    return EntryPoint{PackageProduct::Windows, "setup-vpn-windows.ps1"};
  }
  if (product == "VERARO-VM-TEST") {
    return EntryPoint{PackageProduct::VMTest, "setup-vpn-menu.ps1"};
  }
  return fail(Error::plain("unknown package product"));
}

}  // namespace veraro
