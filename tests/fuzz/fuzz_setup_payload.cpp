// The setup payload: the archive reader and its entry rules over an
// in-memory work directory, then the manifest view of the package.json it
// unpacked.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/ascii.hpp"
#include "fuzz_support.hpp"
#include "setup/manifest.hpp"
#include "setup/payload_archive.hpp"
#include "setup/setup_system.hpp"

namespace {

using namespace veraro;

// Files kept in memory (only their first bytes: an entry may be 80 MiB).
class MemorySystem final : public SetupSystem {
 public:
  // Holds each created file by its bare file name with the bytes kept so far. Names are compared
  // case-sensitively as map keys, so case-insensitive duplicates are caught only in createNewFile.
  std::map<std::string, std::string> files;

  // Keeps only the last path component and refuses it if any stored name matches under equalFold.
  // For example, "Package.json" after "package.json" fails with "file exists". Otherwise it
  // inserts an empty entry and gives File a reference to that entry.
  Result<std::unique_ptr<SetupFile>> createNewFile(const std::filesystem::path& path) override {
    const std::string name = path.filename().string();
    for (const auto& [existing, bytes] : files) {
      if (equalFold(existing, name)) {
        return fail(Error::plain("file exists"));
      }
    }
    return std::make_unique<File>(files[name]);
  }

  bool isAdministrator() override { return true; }
  Result<std::unique_ptr<ElevatedProcess>> startElevated(const std::filesystem::path&,
                                                         std::span<const std::string>,
                                                         const std::string&) override {
    return fail(Error::plain("unused"));
  }
  Result<std::filesystem::path> programData() override { return fail(Error::plain("unused")); }
  Result<std::filesystem::path> desktopClientProgram() override {
    return fail(Error::plain("unused"));
  }
  Result<std::filesystem::path> executablePath() override { return fail(Error::plain("unused")); }
  Result<PowerShellProgram> powerShellProgram() override { return fail(Error::plain("unused")); }
  // Directory creation and removal succeed and do nothing, so unpacking into "/work" touches no
  // disk. The other operations here return an error.
  Status createPrivateDirectory(const std::filesystem::path&) override { return {}; }
  Status removeTree(const std::filesystem::path&) override { return {}; }
  Result<std::uint32_t> runAndWait(const std::filesystem::path&,
                                   std::span<const std::string>) override {
    return fail(Error::plain("unused"));
  }
  Status start(const std::filesystem::path&, std::span<const std::string>) override {
    return fail(Error::plain("unused"));
  }
  Status randomBytes(std::span<std::uint8_t>) override { return fail(Error::plain("unused")); }

 private:
  // Appends what is written into its entry of the files map.
  class File final : public SetupFile {
   public:
    explicit File(std::string& bytes) : bytes_(bytes) {}
    Status write(std::string_view bytes) override {
      // Counts every byte offered, including the bytes that are not kept, so the limit check sees
      // the entry's full length.
      written_ += bytes.size();
      fuzz::require(written_ <= kMaxPayloadEntrySize, "no entry is copied beyond the limit");
      // Keeps at most 1 << 20 = 1048576 bytes of each write. A 3 MiB write adds 1 MiB to the
      // entry, while the counter grows by 3 MiB.
      bytes_.append(bytes.substr(0, std::min<std::size_t>(bytes.size(), 1 << 20)));
      return {};
    }
    Status close() override { return {}; }

   private:
    // A reference into the map's value; std::map does not move nodes on later inserts, so it stays
    // valid while the system lives.
    std::string& bytes_;
    std::uint64_t written_ = 0;
  };
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySystem system;
  const Status unpacked = unpackPayload(fuzz::asText({data, size}), "/work", system);
  // The entry count and the plain-name rule are checked whether or not the unpack succeeded.
  fuzz::require(system.files.size() <= kMaxPayloadEntries, "at most 32 entries are unpacked");
  for (const auto& [name, bytes] : system.files) {
    fuzz::require(isPlainFileName(name), "only plain file names are unpacked");
  }
  if (unpacked) {
    // The lookup is exact and case-sensitive, so only an entry named exactly "package.json" is
    // read as the manifest.
    if (auto manifest = system.files.find("package.json"); manifest != system.files.end()) {
      // The entryPointFor result is discarded; the call only runs the lookup on the decoded
      // product.
      if (auto view = decodeManifestView(manifest->second)) {
        fuzz::require(!view->files.empty(), "a manifest view lists files");
        (void)entryPointFor(view->product);
      }
    }
  }
  return 0;
}
