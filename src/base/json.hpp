#pragma once

// Strict JSON records.
//
// A record type lists its members once, in the order they are written:
//
//   struct Envelope {
//     std::string key_id;
//     std::uint64_t sequence = 0;
//     static constexpr auto kJsonFields = std::make_tuple(
//         json::field("key_id", &Envelope::key_id),
//         json::field("sequence", &Envelope::sequence, json::OmitEmpty));
//   };
//
// decodeJSON reads one document strictly: a size limit (read limit + 1),
// depth at most 64 with the top value at 0, at most kMaxObjectMembers members
// in one object, no member name repeated within an
// object (compared after unescaping, case-sensitive), nothing but white space
// after the value, no member that matches no field (names matched ignoring
// ASCII case, the later member winning), wrong types and out-of-range numbers
// refused. JSON null leaves a field unchanged. Every failure is
// Code::Config (invalid_configuration); its text never quotes the document's
// values (member names it may).
//
// encodeJSON writes members in declared order, leaving out OmitEmpty members
// whose value is empty, false or zero. Maps are written in ascending key
// order.
//
// Member types: std::string, bool, signed and unsigned integers, double,
// Time (RFC 3339), nested records, std::vector<T>, std::map<std::string, T>,
// std::optional<T> (null when empty).

#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace veraro::json {

using Value = nlohmann::ordered_json;

enum FieldFlags : unsigned { None = 0, OmitEmpty = 1 };

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  unsigned flags;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member,
                                      unsigned flags = None) {
  return Field<Record, Member>{name, member, flags};
}

template <class T>
concept JsonRecord = requires {
  T::kJsonFields;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The most members one object may have. The largest record has 24 fields and
// the largest map (Config::devices) holds at most 32 entries, so no valid
// document comes near it. It is enforced while the text is parsed, before a
// member is stored: the tree keeps members in text order (the later of two
// names that differ in letter case wins) and finds them by a linear scan, so
// an unbounded object would cost time quadratic in its size.
inline constexpr std::size_t kMaxObjectMembers = 64;

// --- low-level pieces, shared by the templates below ---------------------

// Steps 1-3 of strict decoding: size, depth, object size, duplicate names,
// trailing data.
// On success returns the parsed document with members in text order.
Result<Value> parseStrict(std::string_view text, std::size_t limit, int max_depth = 64);
// True when `text` is one JSON value, no object repeats a member name, no
// value is deeper than `max_depth`, and nothing follows the value.
bool scanUnique(std::string_view text, int max_depth);
// Reads at most limit + 1 bytes from `in`.
Result<std::string> readLimited(std::istream& in, std::size_t limit);

// Overwrites every string in `value` with zeros (used after decoding
// documents that carry secrets).
void wipeStrings(Value& value);
void wipeStrings(std::string& text);
// Overwrites the whole block of `text` with zeros, beyond its size too, and
// empties it.
void wipeString(std::string& text);

// Zeroes and empties every string of a decoded value, through records,
// arrays, maps and optionals (map keys are names and stay).
template <class T>
void wipeDecoded(T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    wipeString(value);
  } else if constexpr (JsonRecord<T>) {
    std::apply([&value](const auto&... f) { (wipeDecoded(value.*(f.member)), ...); },
               T::kJsonFields);
  } else if constexpr (IsVector<T>::value) {
    for (auto&& item : value) {
      wipeDecoded(item);
    }
  } else if constexpr (IsStringMap<T>::value) {
    for (auto& entry : value) {
      wipeDecoded(entry.second);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      wipeDecoded(*value);
    }
  }
}

// Member names are matched to fields ignoring ASCII case.
using veraro::equalFold;

Error decodeError(std::string detail);

// --- decoding ------------------------------------------------------------

template <class T>
Status decodeValue(const Value& in, T& out);

// How a member name is matched against a record's field names.
enum class NameMatch { Exact, FoldedCase };

template <JsonRecord T>
Status decodeRecord(const Value& in, T& out) {
  if (!in.is_object()) {
    return fail(decodeError("expected an object"));
  }
  for (auto it = in.begin(); it != in.end(); ++it) {
    const std::string& name = it.key();
    bool matched = false;
    Status status;
    std::apply(
        [&](const auto&... f) {
          // Exact match first, then ASCII case-insensitive, as the Go decoder
          // does; the first field in declaration order wins among folds.
          auto try_field = [&](const auto& fld, NameMatch match) {
            if (matched) {
              return;
            }
            if (match == NameMatch::Exact ? fld.name == name : equalFold(fld.name, name)) {
              matched = true;
              status = decodeValue(it.value(), out.*(fld.member));
              if (!status) {
                status = fail(decodeError("member \"" + std::string(fld.name) +
                                          "\": " + status.error().detail()));
              }
            }
          };
          (try_field(f, NameMatch::Exact), ...);
          (try_field(f, NameMatch::FoldedCase), ...);
        },
        T::kJsonFields);
    if (!matched) {
      return fail(decodeError("unknown member \"" + name + "\""));
    }
    if (!status) {
      return status;
    }
  }
  return {};
}

Status decodeScalar(const Value& in, std::string& out);
Status decodeScalar(const Value& in, bool& out);
Status decodeScalar(const Value& in, double& out);
Status decodeScalar(const Value& in, Time& out);
Status decodeSigned(const Value& in, std::int64_t min, std::int64_t max, std::int64_t& out);
Status decodeUnsigned(const Value& in, std::uint64_t max, std::uint64_t& out);

template <class T>
Status decodeValue(const Value& in, T& out) {
  if (in.is_null()) {
    return {};  // null leaves the field as it is
  }
  if constexpr (JsonRecord<T>) {
    return decodeRecord(in, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeScalar(in, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    if (auto s = decodeSigned(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
        !s) {
      return s;
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    if (auto s = decodeUnsigned(in, std::numeric_limits<T>::max(), v); !s) {
      return s;
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (IsVector<T>::value) {
    // Values decoded here and dropped (on a failure, or those replaced) are
    // zeroed first, and so is what a move leaves behind.
    if (!in.is_array()) {
      return fail(decodeError("expected an array"));
    }
    T items;
    items.reserve(in.size());
    for (const auto& element : in) {
      typename T::value_type item{};
      if (auto s = decodeValue(element, item); !s) {
        wipeDecoded(item);
        wipeDecoded(items);
        return s;
      }
      items.push_back(std::move(item));
      wipeDecoded(item);
    }
    wipeDecoded(out);
    out = std::move(items);
    wipeDecoded(items);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!in.is_object()) {
      return fail(decodeError("expected an object"));
    }
    // Go decodes into an existing map and keeps entries not named again.
    for (auto it = in.begin(); it != in.end(); ++it) {
      typename T::mapped_type item{};
      if (auto s = decodeValue(it.value(), item); !s) {
        wipeDecoded(item);
        return s;
      }
      if (auto existing = out.find(it.key()); existing != out.end()) {
        wipeDecoded(existing->second);
      }
      out.insert_or_assign(it.key(), std::move(item));
      wipeDecoded(item);
    }
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type item{};
    if (auto s = decodeValue(in, item); !s) {
      wipeDecoded(item);
      return s;
    }
    wipeDecoded(out);
    out = std::move(item);
    wipeDecoded(item);
    return {};
  } else {
    return decodeScalar(in, out);
  }
}

// Strict decoding of one document into a record. `out` is only changed when
// decoding succeeds. The working copies are zeroed: the parsed tree, the
// record decoded on a failure, and the values `out` held before.
template <class T>
Status decodeJSON(std::string_view text, std::size_t limit, T& out) {
  auto doc = parseStrict(text, limit);
  if (!doc) {
    return fail(doc.error());
  }
  T decoded = out;
  Status status = decodeValue(*doc, decoded);
  wipeStrings(*doc);
  if (!status) {
    wipeDecoded(decoded);
    return status;
  }
  wipeDecoded(out);
  out = std::move(decoded);
  wipeDecoded(decoded);
  return {};
}

template <class T>
Status decodeJSON(std::istream& in, std::size_t limit, T& out) {
  auto text = readLimited(in, limit);
  if (!text) {
    return fail(text.error());
  }
  Status status = decodeJSON(*text, limit, out);
  wipeStrings(*text);
  return status;
}

// --- encoding ------------------------------------------------------------

Value encodeScalar(const std::string& v);
Value encodeScalar(bool v);
Value encodeScalar(double v);
Value encodeScalar(const Time& v);

template <class T>
Value encodeValue(const T& v);

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Time>) {
    return false;  // like Go's encoding/json, omitempty never drops a struct
  } else if constexpr (JsonRecord<T>) {
    return false;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <JsonRecord T>
Value encodeRecord(const T& record) {
  Value out = Value::object();
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& fld) {
          const auto& member = record.*(fld.member);
          if ((fld.flags & OmitEmpty) != 0 && isEmptyValue(member)) {
            return;
          }
          out[std::string(fld.name)] = encodeValue(member);
        };
        (put(f), ...);
      },
      T::kJsonFields);
  return out;
}

template <class T>
Value encodeValue(const T& v) {
  if constexpr (JsonRecord<T>) {
    return encodeRecord(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return encodeScalar(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value(v);
  } else if constexpr (IsVector<T>::value) {
    Value out = Value::array();
    for (const auto& item : v) {
      out.push_back(encodeValue(item));
    }
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    Value out = Value::object();  // std::map iterates in ascending byte order
    for (const auto& [key, item] : v) {
      out[key] = encodeValue(item);
    }
    return out;
  } else if constexpr (IsOptional<T>::value) {
    return v ? encodeValue(*v) : Value(nullptr);
  } else {
    return encodeScalar(v);
  }
}

enum class Layout { Compact, Indented };

// Compact: no white space. Indented: two spaces per level, one member per
// line. Neither appends a line feed.
std::string dump(const Value& value, Layout layout = Layout::Compact);

// dump() for documents that carry a password, a token or a key: the text is
// written into a buffer sized for it in advance (a growing one leaves
// partial copies behind), and the strings of `value` are zeroed afterwards.
SecretString dumpSecret(Value& value, Layout layout = Layout::Compact);

template <class T>
std::string encodeJSON(const T& value, Layout layout = Layout::Compact) {
  return dump(encodeValue(value), layout);
}

// encodeJSON() through dumpSecret(): neither the tree nor the text leaves a
// copy of the record's strings behind.
template <class T>
SecretString encodeSecretJSON(const T& value, Layout layout = Layout::Compact) {
  Value tree = encodeValue(value);
  return dumpSecret(tree, layout);
}

}  // namespace veraro::json
