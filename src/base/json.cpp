#include "base/json.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <vector>

#include "base/json_reader.hpp"

namespace veraro::json {
namespace {

// Builds the tree from the reader's events after checking each against the
// strict rules: nesting depth, the member names of each open object and
// their number. nlohmann's tree builder with a callback is not used: after
// every object it closes it scans the enclosing array for values to drop,
// which made a long array of objects cost time quadratic in its length.
class StrictBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Value>;

  StrictBuilder(Value& root, int max_depth) : dom_(root), max_depth_(max_depth) {}

  bool null() {
    scalar();
    return dom_.null();
  }
  bool boolean(bool v) {
    scalar();
    return dom_.boolean(v);
  }
  bool number_integer(Value::number_integer_t v) {
    scalar();
    return dom_.number_integer(v);
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    scalar();
    return dom_.number_unsigned(v);
  }
  bool number_float(Value::number_float_t v, const Value::string_t& text) {
    scalar();
    return dom_.number_float(v, text);
  }
  bool string(Value::string_t& v) {
    scalar();
    return dom_.string(v);
  }
  bool binary(Value::binary_t& v) {
    scalar();
    return dom_.binary(v);
  }

  bool start_object(std::size_t count) {
    open(Kind::Object);
    return dom_.start_object(count);
  }
  bool key(Value::string_t& name) {
    if (open_.empty() || open_.back().kind != Kind::Object) {
      throw Refused{"member name outside an object"};
    }
    // Checked before the member is stored (see kMaxObjectMembers).
    if (open_.back().names.size() >= kMaxObjectMembers) {
      throw Refused{"object with more than " + std::to_string(kMaxObjectMembers) + " members"};
    }
    if (!open_.back().names.insert(name).second) {
      throw Refused{"repeated member \"" + name + "\""};
    }
    return dom_.key(name);
  }
  bool end_object() {
    close();
    return dom_.end_object();
  }
  bool start_array(std::size_t count) {
    open(Kind::Array);
    return dom_.start_array(count);
  }
  bool end_array() {
    close();
    return dom_.end_array();
  }

 private:
  enum class Kind { Object, Array };
  struct Frame {
    Kind kind;
    std::set<std::string> names;
  };

  // A value sits at the depth of the containers open around it.
  void scalar() const {
    if (static_cast<int>(open_.size()) > max_depth_) {
      throw Refused{"nested too deep"};
    }
  }
  void open(Kind kind) {
    scalar();
    open_.push_back(Frame{kind, {}});
  }
  void close() {
    if (!open_.empty()) {
      open_.pop_back();
    }
  }

  Dom dom_;
  int max_depth_;
  std::vector<Frame> open_;
};

bool hasByteOrderMark(std::string_view text) {
  return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
}

Result<Value> parseWalked(std::string_view text, int max_depth) {
  if (hasByteOrderMark(text)) {
    return fail(decodeError("byte-order mark"));
  }
  Value doc;
  StrictBuilder builder(doc, max_depth);
  try {
    Reader(text, builder).document();
    return doc;
  } catch (const Refused& refused) {
    wipeStrings(doc);
    return fail(decodeError(refused.reason));
  }
}

// Output for the serializer that counts the bytes it would write.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char /*c*/) override { ++size; }
  void write_characters(const char* /*s*/, std::size_t length) override { size += length; }
  std::size_t size = 0;
};

// Output for the serializer into a buffer of a size fixed in advance; what
// would not fit is dropped.
class FixedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit FixedOutput(std::span<char> buffer) : buffer_(buffer) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    const std::size_t room = used_ < buffer_.size() ? buffer_.size() - used_ : 0;
    std::copy_n(s, std::min(room, length), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += length;
  }

 private:
  std::span<char> buffer_;
  std::size_t used_ = 0;
};

// Writes `value` to `output` as dump() does. The serializer escapes strings
// through a buffer inside itself, so it lives in storage that is zeroed
// afterwards.
void serialize(const Value& value, Layout layout,
               const nlohmann::detail::output_adapter_t<char>& output) {
  using Serializer = nlohmann::detail::serializer<Value>;
  alignas(Serializer) std::array<std::byte, sizeof(Serializer)> storage{};
  auto* serializer =
      new (storage.data()) Serializer(output, ' ', nlohmann::json::error_handler_t::replace);
  if (layout == Layout::Indented) {
    serializer->dump(value, true, false, 2);
  } else {
    serializer->dump(value, false, false, 0);
  }
  serializer->~Serializer();
  secureZero(storage.data(), storage.size());
}

}  // namespace

Error decodeError(std::string detail) {
  return Error(Code::Config, std::move(detail));
}

Result<Value> parseStrict(std::string_view text, std::size_t limit, int max_depth) {
  if (text.size() > limit) {
    return fail(decodeError("document larger than " + std::to_string(limit) + " bytes"));
  }
  return parseWalked(text, max_depth);
}

bool scanUnique(std::string_view text, int max_depth) {
  auto doc = parseWalked(text, max_depth);
  if (doc) {
    wipeStrings(*doc);
  }
  return doc.has_value();
}

Result<std::string> readLimited(std::istream& in, std::size_t limit) {
  std::string out;
  out.resize(limit + 1);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) {
    secureZero(out);
    return fail(decodeError("read failed"));
  }
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (out.size() > limit) {
    secureZero(out);
    return fail(decodeError("document larger than " + std::to_string(limit) + " bytes"));
  }
  return out;
}

void wipeStrings(Value& value) {
  if (value.is_string()) {
    secureZero(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) {
      wipeStrings(item);
    }
  }
}

void wipeStrings(std::string& text) {
  secureZero(text);
}

void wipeString(std::string& text) {
  // Bytes beyond the size may hold what the string held before.
  text.resize(text.capacity());
  secureZero(text);
  text.clear();
}

Status decodeScalar(const Value& in, std::string& out) {
  if (!in.is_string()) {
    return fail(decodeError("expected a string"));
  }
  // What the member held is zeroed before it is replaced (an assignment
  // that needs more room frees the old block as it is).
  wipeString(out);
  out = in.get_ref<const std::string&>();
  return {};
}

Status decodeScalar(const Value& in, bool& out) {
  if (!in.is_boolean()) {
    return fail(decodeError("expected true or false"));
  }
  out = in.get<bool>();
  return {};
}

Status decodeScalar(const Value& in, double& out) {
  if (!in.is_number()) {
    return fail(decodeError("expected a number"));
  }
  out = in.get<double>();
  return {};
}

Status decodeScalar(const Value& in, Time& out) {
  if (!in.is_string()) {
    return fail(decodeError("expected an RFC 3339 time"));
  }
  auto parsed = parseRFC3339(in.get_ref<const std::string&>());
  if (!parsed) {
    return fail(decodeError("expected an RFC 3339 time"));
  }
  out = *parsed;
  return {};
}

Status decodeSigned(const Value& in, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (in.is_number_unsigned()) {
    auto v = in.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) {
      return fail(decodeError("number out of range"));
    }
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (in.is_number_integer()) {
    auto v = in.get<std::int64_t>();
    if (v < min || v > max) {
      return fail(decodeError("number out of range"));
    }
    out = v;
    return {};
  }
  // Fractions, exponents and integers too large for 64 bits arrive as floats.
  return fail(decodeError(in.is_number() ? "number out of range" : "expected an integer"));
}

Status decodeUnsigned(const Value& in, std::uint64_t max, std::uint64_t& out) {
  if (in.is_number_unsigned()) {
    auto v = in.get<std::uint64_t>();
    if (v > max) {
      return fail(decodeError("number out of range"));
    }
    out = v;
    return {};
  }
  return fail(decodeError(in.is_number() ? "number out of range" : "expected an integer"));
}

Value encodeScalar(const std::string& v) {
  return Value(v);
}
Value encodeScalar(bool v) {
  return Value(v);
}
Value encodeScalar(double v) {
  return Value(v);
}
Value encodeScalar(const Time& v) {
  return Value(formatRFC3339(v));
}

SecretString dumpSecret(Value& value, Layout layout) {
  const auto counter = std::make_shared<CountingOutput>();
  serialize(value, layout, counter);
  std::string text(counter->size, '\0');
  const auto output = std::make_shared<FixedOutput>(std::span(text));
  serialize(value, layout, output);  // the same bytes as counted
  wipeStrings(value);
  return SecretString(std::move(text));
}

std::string dump(const Value& value, Layout layout) {
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the write.
  return value.dump(layout == Layout::Indented ? 2 : -1, ' ', false,
                    nlohmann::json::error_handler_t::replace);
}

}  // namespace veraro::json
