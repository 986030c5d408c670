#include "base/json.hpp"

#include <set>
#include <vector>

#include "base/secret.hpp"

namespace veraro::json {
namespace {

// Thrown from the parser's event handler to abandon a document; never leaves
// this file.
struct Refused {
  std::string reason;
};

// Builds the tree from the parser's events after checking each against the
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
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);  // throws `error`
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
    Value::sax_parse(text.begin(), text.end(), &builder);
    return doc;
  } catch (const Refused& refused) {
    return fail(decodeError(refused.reason));
  } catch (const nlohmann::json::exception& e) {
    return fail(decodeError("syntax: " + std::string(e.what())));
  }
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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

Status decodeScalar(const Value& in, std::string& out) {
  if (!in.is_string()) {
    return fail(decodeError("expected a string"));
  }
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

std::string dump(const Value& value, Layout layout) {
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the write.
  return value.dump(layout == Layout::Indented ? 2 : -1, ' ', false,
                    nlohmann::json::error_handler_t::replace);
}

}  // namespace veraro::json
