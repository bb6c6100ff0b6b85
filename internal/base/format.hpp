// Go-style formatting for the program's texts: %s %d %v %q %w %x %#x %t %%,
// with optional width and the 0 and - flags. Texts are written exactly as
// the messages read, e.g. Format("unbekannter Befehl %q", name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.hpp"

namespace quillowmar::base {

class FmtArg {
 public:
  enum class Type { kString, kInt, kUint, kBool, kDouble, kError };

  FmtArg(std::string_view s) : type_(Type::kString), s_(s) {}  // NOLINT
  FmtArg(const std::string& s) : type_(Type::kString), s_(s) {}  // NOLINT
  FmtArg(const char* s) : type_(Type::kString), s_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : type_(Type::kBool), u_(b) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  FmtArg(I i) : type_(Type::kInt), i_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  FmtArg(I i) : type_(Type::kUint), u_(static_cast<uint64_t>(i)) {}  // NOLINT
  template <class E>
    requires std::is_enum_v<E>
  FmtArg(E e) : type_(Type::kInt), i_(static_cast<int64_t>(e)) {}  // NOLINT
  FmtArg(double d) : type_(Type::kDouble), d_(d) {}  // NOLINT
  FmtArg(const Error& e) : type_(Type::kError), s_(e.Message()), err_(&e) {}  // NOLINT

  Type type() const { return type_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error* err() const { return err_; }

 private:
  Type type_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
};

// FormatArgs formats with an array of arguments; Format is the variadic front.
std::string FormatArgs(std::string_view fmt, const FmtArg* args, size_t n, const Error** wrapped = nullptr);

template <class... A>
std::string Format(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, nullptr, 0);
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return FormatArgs(fmt, args, sizeof...(A));
  }
}

// Errorf formats an error message; the error given to %w is wrapped, so that
// Is() still finds its kind.
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  const Error* wrapped = nullptr;
  std::string msg;
  if constexpr (sizeof...(A) == 0) {
    msg = FormatArgs(fmt, nullptr, 0, &wrapped);
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    msg = FormatArgs(fmt, args, sizeof...(A), &wrapped);
  }
  if (wrapped) return Error(std::move(msg), ErrorKind::kNone, *wrapped);
  return Error(std::move(msg));
}

// Quote returns s as a double-quoted string with Go-style escapes (%q):
// \a \b \f \n \r \t \v \\ \", other control and non-printable characters as
// \xNN (invalid UTF-8 bytes), \uNNNN or \UNNNNNNNN; printable Unicode unchanged.
std::string Quote(std::string_view s);

// ValidUTF8 reports whether s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// ToValidUTF8 is s with every byte that begins no well-formed sequence
// replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// AppendRune appends code point r as UTF-8.
void AppendRune(std::string& out, char32_t r);
// RuneCount counts code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

}  // namespace quillowmar::base
