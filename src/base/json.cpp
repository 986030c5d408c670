#include "base/json.hpp"

#include <set>
#include <vector>

#include "base/secret.hpp"

namespace veraro::json {
namespace {

// Thrown from the parser callback to abandon a document; never leaves this
// file.
struct Refused {
  std::string reason;
};

// Tracks nesting depth and the member names of each open object while the
// parser walks the text.
class StrictWalk {
 public:
  explicit StrictWalk(int max_depth) : max_depth_(max_depth) {}

  void value() const {
    if (static_cast<int>(open_.size()) > max_depth_) {
      throw Refused{"nested too deep"};
    }
  }
  void openObject() {
    value();
    open_.push_back(Frame{true, {}});
  }
  void openArray() {
    value();
    open_.push_back(Frame{false, {}});
  }
  void close() {
    if (!open_.empty()) {
      open_.pop_back();
    }
  }
  void key(const std::string& name) {
    if (open_.empty() || !open_.back().is_object) {
      throw Refused{"member name outside an object"};
    }
    // Checked before the parser stores the member (see kMaxObjectMembers).
    if (open_.back().names.size() >= kMaxObjectMembers) {
      throw Refused{"object with more than " + std::to_string(kMaxObjectMembers) + " members"};
    }
    if (!open_.back().names.insert(name).second) {
      throw Refused{"repeated member \"" + name + "\""};
    }
  }

  // nlohmann reports events with a callback; the event tells which hook runs.
  bool operator()(nlohmann::detail::parse_event_t event, Value& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start:
        openObject();
        break;
      case Event::array_start:
        openArray();
        break;
      case Event::object_end:
      case Event::array_end:
        close();
        break;
      case Event::key:
        key(parsed.get_ref<const std::string&>());
        break;
      case Event::value:
        value();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool is_object;
    std::set<std::string> names;
  };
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
  StrictWalk walk(max_depth);
  try {
    Value doc = Value::parse(text.begin(), text.end(),
                             [&walk](int /*depth*/, nlohmann::detail::parse_event_t event,
                                     Value& parsed) { return walk(event, parsed); });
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
