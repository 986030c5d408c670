#include "base/files.hpp"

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

}  // namespace veraro
