#include "base/files.hpp"

#include <array>
#include <cerrno>
#include <fstream>

namespace veraro {

std::string pathText(const std::filesystem::path& path) {
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {
    // Only a Windows name with unpaired surrogates can fail to convert.
    return "<unprintable path>";
  }
}

namespace {

Error ioError(std::string what, int saved_errno) {
  if (saved_errno != 0) {
    return Error::fromErrno(std::move(what), saved_errno);
  }
  return Error::plain(std::move(what));
}

}  // namespace

Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return fail(ioError("open " + pathText(path), errno));
  }
  // Read in pieces so that a generous limit costs nothing for a small file.
  std::string content;
  std::array<char, 65536> buffer{};
  while (content.size() <= limit) {
    const std::size_t wanted = std::min(buffer.size(), limit - content.size() + 1);
    errno = 0;
    in.read(buffer.data(), static_cast<std::streamsize>(wanted));
    const auto got = static_cast<std::size_t>(in.gcount());
    content.append(buffer.data(), got);
    if (in.bad() || (in.fail() && !in.eof())) {
      return fail(ioError("read " + pathText(path), errno));
    }
    if (in.eof()) {
      break;
    }
  }
  if (content.size() > limit) {
    return fail(Error::plain("file too large: " + pathText(path)));
  }
  return content;
}

}  // namespace veraro
