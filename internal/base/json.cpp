#include "internal/base/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <new>
#include <string.h>

#include "internal/base/format.hpp"
#include "internal/base/scope.hpp"
#include "internal/base/wipe.hpp"

namespace quillowmar::base::json {
namespace {

namespace bj = boost::json;

const bj::value& V(const void* p) { return *static_cast<const bj::value*>(p); }

constexpr char kHex[] = "0123456789abcdef";

// decodeRune decodes one UTF-8 sequence at s[i]; returns its length, or 0
// for an invalid byte (overlong forms, surrogates and values above U+10FFFF
// are invalid).
size_t decodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (left < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
    *rune = (uint32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    *rune = (uint32_t{c} & 0x0F) << 12 | uint32_t{c1 & 0x3Fu} << 6 | (c2 & 0x3F);
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    *rune = (uint32_t{c} & 0x07) << 18 | uint32_t{c1 & 0x3Fu} << 12 | uint32_t{c2 & 0x3Fu} << 6 | (c3 & 0x3F);
    return 4;
  }
  return 0;
}

// treeHandler builds the parsed tree like Boost.JSON's own parser, but reads
// every non-integer number again from its literal with std::from_chars:
// Boost 1.81 rounds some literals (1.5e200, say) to a neighbouring double.
struct treeHandler {
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string number;  // earlier parts of a number literal cut by the input

  treeHandler(unsigned char* scratch, size_t n, bj::storage_ptr grow) : st(std::move(grow), scratch, n) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;  // else out of range: keep ±inf or 0
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

void writeTree(Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      w.null();
      return;
    case bj::kind::bool_:
      w.boolean(v.get_bool());
      return;
    case bj::kind::int64:
      w.integer(v.get_int64());
      return;
    case bj::kind::uint64:
      w.uinteger(v.get_uint64());
      return;
    case bj::kind::double_: {
      // A literal too large for a double (1e400) stays a huge number, and a
      // negative zero stays a double (the parser reads "-0" as integer 0).
      const double d = v.get_double();
      if (std::isinf(d)) {
        w.raw(d < 0 ? "-1e999" : "1e999");
      } else if (d == 0 && std::signbit(d)) {
        w.raw("-0.0");
      } else {
        w.number(d);
      }
      return;
    }
    case bj::kind::string: {
      const auto& s = v.get_string();
      w.string(std::string_view(s.data(), s.size()));
      return;
    }
    case bj::kind::array: {
      w.beginArray();
      bool first = true;
      for (const auto& e : v.get_array()) {
        w.element(first);
        writeTree(w, e);
      }
      w.endArray(first);
      return;
    }
    case bj::kind::object: {
      w.beginObject();
      bool first = true;
      for (const auto& kv : v.get_object()) {
        w.key(std::string_view(kv.key().data(), kv.key().size()), first);
        writeTree(w, kv.value());
      }
      w.endObject(first);
      return;
    }
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

unsigned char foldASCII(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }


std::string kindName(Node n) {
  switch (n.kind()) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "bool";
    case Node::Kind::kDouble:
      if (!std::isfinite(n.number())) return "number";
      return "number " + n.text();
    case Node::Kind::kInt64:
    case Node::Kind::kUint64:
      return "number " + n.text();
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

// quoteChar renders a byte for a syntax error, Go style: 'x', '"', '\''.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// EqualFold compares an input key with a field key without regard to letter
// case. Besides ASCII, the Kelvin sign folds to "k" and the long s to "s",
// as in Unicode simple case folding.
bool EqualFold(std::string_view in, std::string_view key) {
  size_t i = 0, j = 0;
  while (i < in.size() && j < key.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    unsigned char folded;
    if (c < 0x80) {
      folded = foldASCII(c);
      ++i;
    } else if (in.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded = 'k';
      i += 3;
    } else if (in.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != foldASCII(static_cast<unsigned char>(key[j]))) return false;
    ++j;
  }
  return i == in.size() && j == key.size();
}

// ---- Node --------------------------------------------------------------------

Node::Kind Node::kind() const {
  switch (V(v_).kind()) {
    case bj::kind::null:
      return Kind::kNull;
    case bj::kind::bool_:
      return Kind::kBool;
    case bj::kind::int64:
      return Kind::kInt64;
    case bj::kind::uint64:
      return Kind::kUint64;
    case bj::kind::double_:
      return Kind::kDouble;
    case bj::kind::string:
      return Kind::kString;
    case bj::kind::array:
      return Kind::kArray;
    case bj::kind::object:
      return Kind::kObject;
  }
  return Kind::kNull;
}

bool Node::boolean() const { return V(v_).is_bool() && V(v_).get_bool(); }

int64_t Node::int64() const { return V(v_).is_int64() ? V(v_).get_int64() : 0; }

uint64_t Node::uint64() const { return V(v_).is_uint64() ? V(v_).get_uint64() : 0; }

double Node::number() const {
  const bj::value& v = V(v_);
  switch (v.kind()) {
    case bj::kind::int64:
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case bj::kind::double_:
      return v.get_double();
    default:
      return 0;
  }
}

std::string Node::str() const {
  if (!V(v_).is_string()) return {};
  const auto& s = V(v_).get_string();
  return std::string(s.data(), s.size());
}

size_t Node::size() const {
  const bj::value& v = V(v_);
  if (v.is_array()) return v.get_array().size();
  if (v.is_object()) return v.get_object().size();
  return 0;
}

Node Node::element(size_t i) const { return Node(&V(v_).get_array()[i]); }

std::string_view Node::key(size_t i) const {
  const auto k = V(v_).get_object().begin()[i].key();
  return std::string_view(k.data(), k.size());
}

Node Node::member(size_t i) const { return Node(&V(v_).get_object().begin()[i].value()); }

std::string Node::text() const {
  std::string out;
  Writer w(out, 0);
  writeTree(w, V(v_));
  return out;
}

// ---- Writer ------------------------------------------------------------------

void Writer::newline(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth * indent_), ' ');
}

void Writer::key(std::string_view k, bool& first) {
  if (!first) out_.push_back(',');
  first = false;
  if (indent_ > 0) newline(depth_);
  AppendString(out_, k);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
}

void Writer::endObject(bool empty) {
  --depth_;
  if (indent_ > 0 && !empty) newline(depth_);
  out_.push_back('}');
}

void Writer::element(bool& first) {
  if (!first) out_.push_back(',');
  first = false;
  if (indent_ > 0) newline(depth_);
}

void Writer::endArray(bool empty) {
  --depth_;
  if (indent_ > 0 && !empty) newline(depth_);
  out_.push_back(']');
}

void Writer::string(std::string_view s) { AppendString(out_, s); }

void Writer::integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) { AppendNumber(out_, v); }

// raw writes embedded JSON text without its blanks, or re-indented at the
// current depth: a newline and indentation after "{", "[" and ",", ": "
// after keys, empty objects and arrays kept as "{}" and "[]".
void Writer::raw(std::string_view json) {
  out_.reserve(out_.size() + json.size());
  bool inString = false, escaped = false, open = false;
  int depth = depth_;
  for (char c : json) {
    if (inString) {
      out_.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (indent_ == 0) {
      out_.push_back(c);
      if (c == '"') inString = true;
      continue;
    }
    if (open) {
      open = false;
      if (c == '}' || c == ']') {
        --depth;
        out_.push_back(c);
        continue;
      }
      newline(depth);
    }
    switch (c) {
      case '{':
      case '[':
        out_.push_back(c);
        ++depth;
        open = true;
        break;
      case '}':
      case ']':
        --depth;
        newline(depth);
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(c);
        newline(depth);
        break;
      case ':':
        out_.append(": ");
        break;
      case '"':
        inString = true;
        out_.push_back(c);
        break;
      default:
        out_.push_back(c);
    }
  }
}

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = decodeRune(s, i, &rune);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush(i);
      out.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");  // JSON has no NaN or infinities
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // "1e-07" becomes "1e-7"; "1e+21" stays.
  const size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.append(s.substr(0, n - 2));
    out.push_back(s[n - 1]);
    return;
  }
  out.append(s);
}

// ---- decoding helpers ----------------------------------------------------------

namespace detail {

Error typeError(Node n, const Path* path, std::string_view type) {
  if (path == nullptr) {
    return Error(Format("json: cannot unmarshal %s into value of type %s", kindName(n), type));
  }
  std::vector<std::string_view> keys;
  for (const Path* p = path; p != nullptr; p = p->parent) keys.push_back(p->key);
  std::string name;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!name.empty()) name.push_back('.');
    name.append(*it);
  }
  return Error(Format("json: cannot unmarshal %s into field %q of type %s", kindName(n), name, type));
}

int findKey(const std::string_view* keys, size_t n, std::string_view k) {
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == k) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (EqualFold(k, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

bool integralFromDouble(double d, int64_t lo, uint64_t hi, int64_t* si, uint64_t* ui) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (d < 0) {
    // A double at -2^63 came from a literal beyond the int64 range (or with a
    // fraction) that rounded onto the bound.
    if (d <= -9223372036854775808.0) return false;
    const auto v = static_cast<int64_t>(d);
    if (v < lo) return false;
    *si = v;
    return true;
  }
  if (d >= 18446744073709551616.0) return false;
  const auto v = static_cast<uint64_t>(d);
  if (v > hi) return false;
  *ui = v;
  *si = static_cast<int64_t>(v);  // used only when v <= hi fits the signed target
  return true;
}

namespace {

// wipingResource hands out heap memory and overwrites it when it is given
// back: what a decoder held (a host password in a control message, say)
// does not stay behind in freed memory.
// Each block keeps its own size in front of it: Boost.JSON's monotonic
// resource gives blocks back with a size other than the one it asked for.
class wipingResource final : public bj::memory_resource {
  static size_t headerSize(size_t align) { return std::max(align, alignof(std::max_align_t)); }
  void* do_allocate(size_t n, size_t align) override {
    const size_t h = headerSize(align);
    auto* block = static_cast<unsigned char*>(::operator new(h + n, std::align_val_t(h)));
    const size_t total = h + n;
    memcpy(block, &total, sizeof total);
    return block + h;
  }
  void do_deallocate(void* p, size_t, size_t align) override {
    const size_t h = headerSize(align);
    auto* block = static_cast<unsigned char*>(p) - h;
    size_t total = 0;
    memcpy(&total, block, sizeof total);
    explicit_bzero(block, total);
    ::operator delete(block, std::align_val_t(h));
  }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
};

// How much stack below parse's frame the parser and the decoding use at
// most (a few KiB), with room for a sanitizer build's larger frames.
constexpr size_t kCalleeStack = 32 * 1024;

bj::memory_resource* wiping() {
  static wipingResource r;
  return &r;
}

}  // namespace

Status parse(std::string_view text, RootFn fn, void* target) {
  // Every buffer of the parse is wiped when it ends: the parser's stack, the
  // parsed tree (its first block here, further blocks on the heap) and the
  // frames of the functions called, which held pieces of text.
  unsigned char scratch[2048];  // the parser's own stack
  unsigned char store[4096];    // first block of the parsed tree
  auto wipe = Defer([&] {
    explicit_bzero(scratch, sizeof scratch);
    explicit_bzero(store, sizeof store);
    WipeStack(kCalleeStack);
  });
  bj::monotonic_resource mr(store, sizeof store, bj::storage_ptr(wiping()));
  bj::parse_options opt;
  opt.max_depth = 256;
  // Invalid UTF-8 is a syntax error (WebSocket text messages are UTF-8
  // anyway), so every decoded text is valid UTF-8.
  try {
    bj::basic_parser<treeHandler> p(opt, scratch, sizeof scratch, bj::storage_ptr(wiping()));
    p.handler().st.reset(&mr);
    bj::error_code ec;
    const size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec == bj::error::incomplete) return Fail(Error("json: unexpected end of JSON input"));
    if (ec) return Fail(Error("json: invalid JSON: " + ec.message()));
    for (size_t i = n; i < text.size(); ++i) {
      if (!isSpace(text[i])) {
        return Fail(Error("json: invalid character " + quoteChar(text[i]) + " after top-level value"));
      }
    }
    bj::value root = p.handler().st.release();
    return fn(target, Node(&root));
  } catch (const std::exception& e) {
    return Fail(Error(std::string("json: ") + e.what()));
  }
}

}  // namespace detail
}  // namespace quillowmar::base::json
