// JSON codec for the wire records and the configuration files.
//
// A record declares its members once, as a field table:
//
//   struct Entry {
//     std::string Name;
//     int64_t Size = 0;
//     static constexpr auto JsonFields() {
//       using namespace quillowmar::base::json;
//       return std::tuple{Always("name", &Entry::Name), OmitEmpty("size", &Entry::Size)};
//     }
//   };
//
// Encoding writes the members in table order; OmitEmpty members holding
// their empty value (empty text, false, zero, no elements, absent optional,
// empty RawJson) are left out. Maps are written with every entry, keys in
// ascending byte order. Decoding matches keys without regard to letter case
// (an exact match first), ignores unknown keys, lets the last of duplicate
// keys win, leaves a member unchanged for null, and fails on a member of the
// wrong JSON type. The parser lives in json.cpp; this header only walks the
// parsed tree through Node.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::base::json {

// RawJson is an embedded JSON value carried as its JSON text (an object, say,
// not a string holding one). Empty means "no value": an OmitEmpty member is
// left out, elsewhere it is written as null. The text is written compacted
// (or re-indented); it must be valid JSON. Decoding stores the value's
// compact JSON text.
struct RawJson {
  std::string text{};

  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

enum class Emit : uint8_t { kAlways, kOmitEmpty };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Emit emit;
};

// Always: the member is written whatever its value.
template <class C, class M>
constexpr Field<C, M> Always(std::string_view key, M C::*member) {
  return {key, member, Emit::kAlways};
}
// OmitEmpty: the member is left out while it holds its empty value.
template <class C, class M>
constexpr Field<C, M> OmitEmpty(std::string_view key, M C::*member) {
  return {key, member, Emit::kOmitEmpty};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// ---------------------------------------------------------------------------
// Node: a read-only view of one parsed JSON value (valid during decoding).

class Node {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

  explicit Node(const void* v) : v_(v) {}

  Kind kind() const;
  bool isNull() const { return kind() == Kind::kNull; }
  bool boolean() const;
  int64_t int64() const;
  uint64_t uint64() const;
  double number() const;  // any numeric kind as a double
  std::string str() const;
  // size counts an array's elements or an object's members.
  size_t size() const;
  Node element(size_t i) const;
  std::string_view key(size_t i) const;
  Node member(size_t i) const;
  // text is the value as compact JSON.
  std::string text() const;

 private:
  const void* v_;
};

// ---------------------------------------------------------------------------
// Writer: appends JSON text to a string, compact (indent 0) or indented.

class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void beginObject() {
    out_.push_back('{');
    ++depth_;
  }
  // key writes the separator (when !first), the key and the colon.
  void key(std::string_view k, bool& first);
  void endObject(bool empty);
  void beginArray() {
    out_.push_back('[');
    ++depth_;
  }
  void element(bool& first);
  void endArray(bool empty);

  void string(std::string_view s);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void null() { out_.append("null"); }
  void raw(std::string_view json);

 private:
  void newline(int depth);

  std::string& out_;
  int indent_;
  int depth_ = 0;
};

// AppendString appends s as a quoted JSON string (the codec's escaping).
void AppendString(std::string& out, std::string_view s);
// AppendNumber appends a double in its shortest round-trip form.
void AppendNumber(std::string& out, double v);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// ---- encoding --------------------------------------------------------------

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();  // string, RawJson, vector, map
  }
}

template <class T>
void encodeValue(Writer& w, const T& v);

template <Record T>
void encodeRecord(Writer& w, const T& rec) {
  w.beginObject();
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = rec.*(f.member);
              if (f.emit == Emit::kOmitEmpty && isEmpty(m)) return;
              w.key(f.key, first);
              encodeValue(w, m);
            }(),
            ...);
      },
      T::JsonFields());
  w.endObject(first);
}

template <class T>
void encodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (v.empty()) {
      w.null();
    } else {
      w.raw(v.text);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      encodeValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    bool first = true;
    for (const auto& e : v) {
      w.element(first);
      encodeValue(w, e);
    }
    w.endArray(first);
  } else if constexpr (IsStringMap<T>::value) {
    w.beginObject();
    bool first = true;
    for (const auto& [k, e] : v) {
      w.key(k, first);
      encodeValue(w, e);
    }
    w.endObject(first);
  } else if constexpr (Record<T>) {
    encodeRecord(w, v);
  } else {
    static_assert(kAlwaysFalse<T>, "type not supported by the JSON codec");
  }
}

// ---- decoding --------------------------------------------------------------

// Path names the member being decoded, for error texts ("ice.urls").
struct Path {
  const Path* parent;
  std::string_view key;
};

// typeError: "json: cannot unmarshal string into field "expires" of type int64".
Error typeError(Node n, const Path* path, std::string_view type);
// findKey returns the index of the field key matching k (exact first, then
// without regard to letter case), or -1.
int findKey(const std::string_view* keys, size_t n, std::string_view k);
// integralFromDouble converts an integral double into [lo, hi].
bool integralFromDouble(double d, int64_t lo, uint64_t hi, int64_t* si, uint64_t* ui);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return "any";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

template <class T>
Status decodeValue(Node n, T& out, const Path* path);

template <class I>
Status decodeInteger(Node n, I& out, const Path* path) {
  using L = std::numeric_limits<I>;
  switch (n.kind()) {
    case Node::Kind::kInt64: {
      int64_t v = n.int64();
      if (!std::in_range<I>(v)) break;
      out = static_cast<I>(v);
      return Ok();
    }
    case Node::Kind::kUint64: {
      uint64_t v = n.uint64();
      if (!std::in_range<I>(v)) break;
      out = static_cast<I>(v);
      return Ok();
    }
    case Node::Kind::kDouble: {
      int64_t si = 0;
      uint64_t ui = 0;
      if (!integralFromDouble(n.number(), static_cast<int64_t>(L::min()), static_cast<uint64_t>(L::max()), &si, &ui))
        break;
      out = std::is_signed_v<I> ? static_cast<I>(si) : static_cast<I>(ui);
      return Ok();
    }
    default:
      break;
  }
  return Fail(typeError(n, path, typeName<I>()));
}

template <size_t I, class T>
Status decodeField(Node v, T& rec, const Path* parent) {
  static constexpr auto fields = T::JsonFields();
  const auto& f = std::get<I>(fields);
  const Path p{parent, f.key};
  return decodeValue(v, rec.*(f.member), &p);
}

template <class T, size_t... I>
Status decodeFieldAt(size_t idx, Node v, T& rec, const Path* path, std::index_sequence<I...>) {
  using Fn = Status (*)(Node, T&, const Path*);
  static constexpr Fn kTable[] = {&decodeField<I, T>...};
  return kTable[idx](v, rec, path);
}

template <Record T>
Status decodeRecord(Node n, T& rec, const Path* path) {
  if (n.kind() != Node::Kind::kObject) return Fail(typeError(n, path, "object"));
  static constexpr auto fields = T::JsonFields();
  constexpr size_t kN = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  static constexpr auto keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, kN>{f.key...}; }, fields);
  const size_t members = n.size();
  for (size_t i = 0; i < members; ++i) {
    int idx = findKey(keys.data(), kN, n.key(i));
    if (idx < 0) continue;
    Node v = n.member(i);
    if (v.isNull()) continue;
    Status st = decodeFieldAt(static_cast<size_t>(idx), v, rec, path, std::make_index_sequence<kN>{});
    if (!st) return st;
  }
  return Ok();
}

template <class T>
Status decodeValue(Node n, T& out, const Path* path) {
  if constexpr (std::is_same_v<T, RawJson>) {
    out.text = n.text();
    return Ok();
  } else {
    if (n.isNull()) return Ok();
    if constexpr (std::is_same_v<T, bool>) {
      if (n.kind() != Node::Kind::kBool) return Fail(typeError(n, path, "bool"));
      out = n.boolean();
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      return decodeInteger(n, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      auto k = n.kind();
      if (k != Node::Kind::kInt64 && k != Node::Kind::kUint64 && k != Node::Kind::kDouble)
        return Fail(typeError(n, path, typeName<T>()));
      double d = n.number();
      if (!std::isfinite(d)) return Fail(typeError(n, path, typeName<T>()));
      if constexpr (sizeof(T) < sizeof(double)) {
        if (std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
          return Fail(typeError(n, path, typeName<T>()));
      }
      out = static_cast<T>(d);
      return Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (n.kind() != Node::Kind::kString) return Fail(typeError(n, path, "string"));
      out = n.str();
      return Ok();
    } else if constexpr (IsOptional<T>::value) {
      if (!out) out.emplace();
      return decodeValue(n, *out, path);
    } else if constexpr (IsVector<T>::value) {
      if (n.kind() != Node::Kind::kArray) return Fail(typeError(n, path, typeName<T>()));
      const size_t len = n.size();
      out.clear();
      out.reserve(len);
      for (size_t i = 0; i < len; ++i) {
        Status st = decodeValue(n.element(i), out.emplace_back(), path);
        if (!st) return st;
      }
      return Ok();
    } else if constexpr (IsStringMap<T>::value) {
      if (n.kind() != Node::Kind::kObject) return Fail(typeError(n, path, typeName<T>()));
      const size_t len = n.size();
      for (size_t i = 0; i < len; ++i) {
        typename T::mapped_type e{};
        Status st = decodeValue(n.member(i), e, path);
        if (!st) return st;
        out.insert_or_assign(std::string(n.key(i)), std::move(e));
      }
      return Ok();
    } else if constexpr (Record<T>) {
      return decodeRecord(n, out, path);
    } else {
      static_assert(kAlwaysFalse<T>, "type not supported by the JSON codec");
    }
  }
}

// parse parses text as one JSON value and hands its root to fn.
using RootFn = Status (*)(void* target, Node root);
Status parse(std::string_view text, RootFn fn, void* target);

}  // namespace detail

// ---------------------------------------------------------------------------
// The codec's entry points.

// EncodeTo appends the compact JSON of v to out.
template <class T>
void EncodeTo(std::string& out, const T& v) {
  Writer w(out, 0);
  detail::encodeValue(w, v);
}

// Encode returns the compact JSON of v (no blanks, no newline).
template <class T>
std::string Encode(const T& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

// EncodeIndent returns v as JSON with one member or element per line,
// indented by two blanks per level, and no newline at the end.
template <class T>
std::string EncodeIndent(const T& v) {
  std::string out;
  Writer w(out, 2);
  detail::encodeValue(w, v);
  return out;
}

// ToRaw encodes v as an embedded raw value.
template <class T>
RawJson ToRaw(const T& v) {
  return RawJson{Encode(v)};
}

// EqualFold reports whether an input key matches a field key without regard
// to letter case, the rule decoding uses for every record's keys.
bool EqualFold(std::string_view in, std::string_view key);

// DecodeInto decodes text (exactly one JSON value) into out, keeping members
// that the text does not set. On error out may be partly filled.
template <class T>
Status DecodeInto(std::string_view text, T& out) {
  return detail::parse(
      text, [](void* target, Node root) { return detail::decodeValue(root, *static_cast<T*>(target), nullptr); },
      &out);
}

// Decode decodes text into a value-initialised T.
template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  Status st = DecodeInto(text, out);
  if (!st) return Fail(std::move(st.error()));
  return out;
}

}  // namespace quillowmar::base::json
