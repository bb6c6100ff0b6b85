#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quillowmar::base {
namespace {

// decodeRune reads one UTF-8 code point at s[i]; returns the rune and its
// length, or (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto [r, n] = DecodeRune(s, i);
  if (r == kReplacementRune && n == 1) return {-1, 1};
  return {static_cast<int32_t>(r), n};
}

// isPrint approximates Unicode's printable set: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD) return false;           // no-break space, soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;        // spaces and format controls
  if (r >= 0x2028 && r <= 0x202F) return false;        // separators, bidi controls
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;        // private use
  if (r == 0xFFFE || r == 0xFFFF || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return r <= 0x10FFFF;
}

void appendHex(std::string& out, uint64_t v, int width, char prefix) {
  static const char* digits = "0123456789abcdef";
  char buf[17];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out.push_back('\\');
  out.push_back(prefix);
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

void pad(std::string& out, std::string_view s, int width, bool left, bool zero) {
  int n = static_cast<int>(RuneCount(s));
  if (width <= n) {
    out.append(s);
    return;
  }
  std::string fill(static_cast<size_t>(width - n), zero && !left ? '0' : ' ');
  if (left) {
    out.append(s);
    out.append(fill);
  } else if (zero && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    out.push_back(s[0]);
    out.append(fill);
    out.append(s.substr(1));
  } else {
    out.append(fill);
    out.append(s);
  }
}

std::string valueText(const FmtArg& a) {
  switch (a.type()) {
    case FmtArg::Type::kString:
    case FmtArg::Type::kError:
      return std::string(a.str());
    case FmtArg::Type::kInt:
      return std::to_string(a.i());
    case FmtArg::Type::kUint:
      return std::to_string(a.u());
    case FmtArg::Type::kBool:
      return a.u() ? "true" : "false";
    case FmtArg::Type::kDouble:
      return formatDouble(a.d());
  }
  return {};
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      out.append("\xef\xbf\xbd");
      i += 1;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += decodeRune(s, i).second;
  return count;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      appendHex(out, static_cast<unsigned char>(s[i]), 2, 'x');
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (isPrint(r)) {
      AppendRune(out, static_cast<char32_t>(r));
    } else if (r < 0x20 || r == 0x7F) {
      appendHex(out, static_cast<uint64_t>(r), 2, 'x');
    } else if (r < 0x10000) {
      appendHex(out, static_cast<uint64_t>(r), 4, 'u');
    } else {
      appendHex(out, static_cast<uint64_t>(r), 8, 'U');
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// fmtVerb is one "%…" of a format: its flags, width and verb letter.
struct fmtVerb {
  bool sharp = false, zero = false, left = false, plus = false;
  int width = 0;
  char verb = 0;
};

// parseVerb reads the verb whose '%' is fmt[i] into v; it returns the index
// of the verb letter, npos when the format ends before one.
size_t parseVerb(std::string_view fmt, size_t i, fmtVerb& v) {
  size_t j = i + 1;
  for (; j < fmt.size(); ++j) {
    if (fmt[j] == '#') v.sharp = true;
    else if (fmt[j] == '0') v.zero = true;
    else if (fmt[j] == '-') v.left = true;
    else if (fmt[j] == '+') v.plus = true;
    else break;
  }
  while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') v.width = v.width * 10 + (fmt[j++] - '0');
  if (j >= fmt.size()) return std::string_view::npos;
  v.verb = fmt[j];
  return j;
}

// hexText is %x and %X: a number in hexadecimal, a text as the hexadecimal
// of its bytes.
std::string hexText(const fmtVerb& v, const FmtArg& a) {
  uint64_t u = 0;
  bool neg = false;
  if (a.type() == FmtArg::Type::kInt) {
    neg = a.i() < 0;
    u = neg ? static_cast<uint64_t>(-(a.i() + 1)) + 1 : static_cast<uint64_t>(a.i());
  } else if (a.type() == FmtArg::Type::kUint) {
    u = a.u();
  } else {
    static const char* hexd = "0123456789abcdef";
    std::string piece;
    for (unsigned char ch : a.str()) {
      piece.push_back(hexd[ch >> 4]);
      piece.push_back(hexd[ch & 15]);
    }
    if (v.sharp) piece = "0x" + piece;
    return piece;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, u, 16);
  std::string digits(buf, res.ptr);
  if (v.verb == 'X') {
    for (auto& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return std::string(neg ? "-" : "") + (v.sharp ? (v.verb == 'X' ? "0X" : "0x") : "") + digits;
}

// argText is one argument as its verb shows it (before padding); %w also
// hands out the first error argument through wrapped.
std::string argText(const fmtVerb& v, const FmtArg& a, const Error** wrapped) {
  std::string piece;
  switch (v.verb) {
    case 'v':
    case 's':
      piece = valueText(a);
      if (v.plus && a.type() == FmtArg::Type::kInt && a.i() >= 0) piece = "+" + piece;
      return piece;
    case 'w':
      if (a.type() == FmtArg::Type::kError && wrapped && *wrapped == nullptr) *wrapped = a.err();
      return valueText(a);
    case 'q':
      return Quote(valueText(a));
    case 't':
      return valueText(a);
    case 'd':
      if (a.type() != FmtArg::Type::kInt && a.type() != FmtArg::Type::kUint) return "%!d(" + valueText(a) + ")";
      piece = valueText(a);
      if (v.plus && a.type() == FmtArg::Type::kInt && a.i() >= 0) piece = "+" + piece;
      return piece;
    case 'x':
    case 'X':
      return hexText(v, a);
    default:
      return std::string("%!") + v.verb + "(" + valueText(a) + ")";
  }
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const FmtArg* args, size_t n, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    fmtVerb v;
    const size_t j = parseVerb(fmt, i, v);
    if (j == std::string_view::npos) {
      out.append("%!(NOVERB)");
      break;
    }
    i = j;
    if (v.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= n) {
      out.append("%!");
      out.push_back(v.verb);
      out.append("(MISSING)");
      continue;
    }
    std::string piece = argText(v, args[argi++], wrapped);
    pad(out, piece, v.width, v.left, v.zero && v.verb != 's' && v.verb != 'q' && v.verb != 'v');
  }
  if (argi < n) {
    out.append("%!(EXTRA ");
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out.append(", ");
      out.append(valueText(args[k]));
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace quillowmar::base
