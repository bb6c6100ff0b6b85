#include "internal/base/error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace quillowmar::base {

const Error* FindKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return e;
  }
  return nullptr;
}

bool Is(const Error& err, ErrorKind kind) { return FindKind(err, kind) != nullptr; }

Error ErrNotSupported() { return Error("not supported on this platform", ErrorKind::kNotSupported); }
Error ErrCredentialsRejected() { return Error("device credentials rejected", ErrorKind::kCredentialsRejected); }
Error ErrAborted() { return Error("abgebrochen", ErrorKind::kAborted); }
Error ErrCancelled() { return Error("context canceled", ErrorKind::kCancelled); }
Error ErrDeadline() { return Error("context deadline exceeded", ErrorKind::kDeadline); }
Error ErrEOF() { return Error("EOF", ErrorKind::kEOF); }

namespace {

// strerror_r returns the text with glibc (the GNU form) and 0 or an error
// number elsewhere (the POSIX form, as on the Mac, text in the buffer).
[[maybe_unused]] const char* ErrnoText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* ErrnoText(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }

}  // namespace

Error FromErrno(int errnum, std::string_view op, std::string_view path) {
  char buf[256] = {};
  const char* text = ErrnoText(strerror_r(errnum, buf, sizeof buf), buf);
  std::string sys(text);
  if (!sys.empty()) sys[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sys[0])));
  std::string msg;
  if (!op.empty()) {
    msg.append(op);
    msg.push_back(' ');
  }
  if (!path.empty()) {
    msg.append(path);
  }
  if (!msg.empty()) {
    if (msg.back() == ' ') msg.pop_back();
    msg.append(": ");
  }
  msg.append(sys);
  ErrorKind kind = errnum == ENOENT ? ErrorKind::kNotExist : ErrorKind::kNone;
  Error e(std::move(msg), kind);
  e.WithCode(errnum);
  return e;
}

}  // namespace quillowmar::base
