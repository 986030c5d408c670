#pragma once

// The setup executable's view of the package manifest (package.json) and
// the entry script each product runs.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veraro {

// The two members the setup executable reads; other members are ignored and
// member names are matched without regard to letter case (the later of two
// spellings wins).
struct ManifestView {
  std::string product;
  std::map<std::string, std::string> files;  // file name -> SHA-256 in hex
};

// Decodes package.json; "invalid manifest" when it is not a JSON object of
// that shape or `files` is missing or empty.
Result<ManifestView> decodeManifestView(std::string_view text);

// Checks every listed file of `directory` against its digest (the digest
// text compared without regard to letter case): "invalid manifest path" for
// a name that is not a plain file name, "damaged payload: <name>" for a file
// missing, unreadable or different. The first failure ends the check.
Status verifyPayloadFiles(const ManifestView& manifest, const std::filesystem::path& directory);

enum class PackageProduct { Windows, VMTest };

// The product's entry script and whether it is told the setup executable.
struct EntryPoint {
  PackageProduct product;
  std::string_view script;
};

// "VERARO-WINDOWS" -> setup-vpn-windows.ps1, "VERARO-VM-TEST" ->
// setup-vpn-menu.ps1, compared byte for byte; anything else fails with
// "unknown package product".
Result<EntryPoint> entryPointFor(std::string_view product);

}  // namespace veraro
