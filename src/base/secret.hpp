#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veraro {

// Overwrites memory with zeros in a way the compiler cannot drop.
void secureZero(void* data, std::size_t size);
inline void secureZero(std::string& text) {
  secureZero(text.data(), text.size());
}
inline void secureZero(std::vector<std::uint8_t>& bytes) {
  secureZero(bytes.data(), bytes.size());
}

// A string that zeroes its bytes when destroyed or reassigned. Use it for
// passwords, tokens, private keys and decrypted data.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      value_ = other.value_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  [[nodiscard]] const std::string& view() const { return value_; }
  [[nodiscard]] bool empty() const { return value_.empty(); }
  [[nodiscard]] std::size_t size() const { return value_.size(); }
  void wipe() {
    secureZero(value_);
    value_.clear();
  }

 private:
  std::string value_;
};

}  // namespace veraro
