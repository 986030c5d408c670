#pragma once

// The reader of JSON text behind strict decoding (json.hpp). nlohmann's own
// parser is not used for reading: it keeps what it reads in buffers that
// grow by copying and are freed as they are, and its errors quote the text
// around the fault, which may be a password or a token. This reader decodes
// each string into one buffer, sized for the whole text at the start and
// zeroed at the end, and its errors name only a byte offset and what was
// expected there.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/secret.hpp"

namespace veraro::json {

// Thrown by the reader, or by the handler it feeds, to abandon a text.
struct Refused {
  std::string reason;
};

// Reads one JSON text (RFC 8259: no comments, nothing after the value) and
// reports it to `handler` as the events of nlohmann's SAX interface. The
// open containers are kept in a vector, not on the stack; bounding their
// depth is the handler's part, which throws Refused to end the reading.
template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, Handler& handler) : text_(text), handler_(handler) {
    // No decoded string is longer than the text it came from.
    token_.reserve(text.size());
  }
  ~Reader() {
    token_.resize(token_.capacity());
    secureZero(token_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void document() {
    std::vector<Kind> open;  // the containers around the next value
    for (;;) {
      skipSpace();
      bool closed = value(open);  // a scalar, or an empty or open container
      while (closed) {
        skipSpace();
        if (open.empty()) {
          if (pos_ != text_.size()) {
            fail("data after the value");
          }
          return;
        }
        const bool object = open.back() == Kind::Object;
        if (take(',')) {
          if (object) {
            skipSpace();
            member();
          }
          closed = false;
        } else if (take(object ? '}' : ']')) {
          accept(object ? handler_.end_object() : handler_.end_array());
          open.pop_back();
        } else {
          fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
      }
    }
  }

 private:
  enum class Kind { Object, Array };
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  [[noreturn]] void fail(std::string_view what) const {
    throw Refused{"syntax error at byte " + std::to_string(pos_) + ": " + std::string(what)};
  }
  void accept(bool handled) const {
    if (!handled) {
      fail("refused");
    }
  }
  [[nodiscard]] bool atEnd() const { return pos_ >= text_.size(); }
  [[nodiscard]] unsigned char peek() const {
    return atEnd() ? 0 : static_cast<unsigned char>(text_[pos_]);
  }
  bool take(char c) {
    if (!atEnd() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skipSpace() {
    while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                        text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A member name and its colon, at a '"'.
  void member() {
    if (peek() != '"') {
      fail("expected a member name");
    }
    string();
    accept(handler_.key(token_));
    skipSpace();
    if (!take(':')) {
      fail("expected ':'");
    }
  }

  // One value. Returns true when it is complete (a scalar or an empty
  // container); an opened container is pushed on `open` and false returned,
  // so that the next value read is its first.
  bool value(std::vector<Kind>& open) {
    switch (peek()) {
      case '{':
        ++pos_;
        accept(handler_.start_object(kUnknownSize));
        skipSpace();
        if (take('}')) {
          accept(handler_.end_object());
          return true;
        }
        open.push_back(Kind::Object);
        member();
        return false;
      case '[':
        ++pos_;
        accept(handler_.start_array(kUnknownSize));
        skipSpace();
        if (take(']')) {
          accept(handler_.end_array());
          return true;
        }
        open.push_back(Kind::Array);
        return false;
      case '"':
        string();
        accept(handler_.string(token_));
        return true;
      case 't':
        literal("true");
        accept(handler_.boolean(true));
        return true;
      case 'f':
        literal("false");
        accept(handler_.boolean(false));
        return true;
      case 'n':
        literal("null");
        accept(handler_.null());
        return true;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number();
          return true;
        }
        fail(atEnd() ? "unexpected end of the text" : "expected a value");
    }
  }

  void literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      fail("invalid literal");
    }
    pos_ += word.size();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? : an integer without
  // fraction or exponent that fits 64 bits is one (unsigned when it has no
  // sign), any other number a double.
  void number() {
    const std::size_t start = pos_;
    const bool negative = take('-');
    const auto digits = [this] {
      const std::size_t from = pos_;
      while (peek() >= '0' && peek() <= '9') {
        ++pos_;
      }
      return pos_ - from;
    };
    if (take('0')) {
      // a leading zero stands alone
    } else if (digits() == 0) {
      fail("expected a digit");
    }
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (digits() == 0) {
        fail("expected a digit after '.'");
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      integer = false;
      if (!take('+')) {
        take('-');
      }
      if (digits() == 0) {
        fail("expected a digit in the exponent");
      }
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          accept(handler_.number_integer(v));
          return;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          accept(handler_.number_unsigned(v));
          return;
        }
      }
    }
    double v = 0;
    if (std::from_chars(first, last, v).ec != std::errc{}) {
      // Too large, or too small in magnitude to be told from zero.
      pos_ = start;
      fail("number out of range");
    }
    accept(handler_.number_float(v, {}));
  }

  // A string at its opening '"', decoded into token_.
  void string() {
    ++pos_;
    token_.clear();
    for (;;) {
      if (atEnd()) {
        fail("unterminated string");
      }
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        escape();
      } else if (c < 0x20) {
        fail("control character in a string");
      } else if (c < 0x80) {
        token_.push_back(static_cast<char>(c));
        ++pos_;
      } else {
        utf8();
      }
    }
  }

  // One escape sequence at its backslash.
  void escape() {
    ++pos_;
    const unsigned char c = peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        token_.push_back(static_cast<char>(c));
        return;
      case 'b':
        token_.push_back('\b');
        return;
      case 'f':
        token_.push_back('\f');
        return;
      case 'n':
        token_.push_back('\n');
        return;
      case 'r':
        token_.push_back('\r');
        return;
      case 't':
        token_.push_back('\t');
        return;
      case 'u':
        break;
      default:
        --pos_;
        fail("invalid escape");
    }
    std::uint32_t code = hex4();
    if (code >= 0xDC00 && code <= 0xDFFF) {
      fail("unpaired surrogate");
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!take('\\') || !take('u')) {
        fail("unpaired surrogate");
      }
      const std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) {
        fail("unpaired surrogate");
      }
      code = 0x10000 + ((code - 0xD800) << 10U) + (low - 0xDC00);
    }
    appendUtf8(code);
  }

  std::uint32_t hex4() {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(static_cast<char>(peek()));
      if (digit < 0) {
        fail("expected four hex digits after \\u");
      }
      code = (code << 4U) | static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return code;
  }

  void appendUtf8(std::uint32_t code) {
    if (code < 0x80) {
      token_.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      token_.push_back(static_cast<char>(0xC0U | (code >> 6U)));
      token_.push_back(static_cast<char>(0x80U | (code & 0x3FU)));
    } else if (code < 0x10000) {
      token_.push_back(static_cast<char>(0xE0U | (code >> 12U)));
      token_.push_back(static_cast<char>(0x80U | ((code >> 6U) & 0x3FU)));
      token_.push_back(static_cast<char>(0x80U | (code & 0x3FU)));
    } else {
      token_.push_back(static_cast<char>(0xF0U | (code >> 18U)));
      token_.push_back(static_cast<char>(0x80U | ((code >> 12U) & 0x3FU)));
      token_.push_back(static_cast<char>(0x80U | ((code >> 6U) & 0x3FU)));
      token_.push_back(static_cast<char>(0x80U | (code & 0x3FU)));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (Unicode 15, table
  // 3-7: no overlong forms, no surrogates, nothing above U+10FFFF).
  void utf8() {
    const unsigned char lead = peek();
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t continuation = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      fail("ill-formed UTF-8");
    }
    token_.push_back(static_cast<char>(lead));
    ++pos_;
    for (std::size_t i = 0; i < continuation; ++i) {
      const unsigned char c = peek();
      if (atEnd() || c < low || c > high) {
        fail("ill-formed UTF-8");
      }
      token_.push_back(static_cast<char>(c));
      ++pos_;
      low = 0x80;
      high = 0xBF;
    }
  }

  std::string_view text_;
  Handler& handler_;
  std::size_t pos_ = 0;
  std::string token_;
};

}  // namespace veraro::json
