// Error values: a message, the kind that callers test for, and an optional
// wrapped cause. Errors travel as values (Result/Status); nothing throws
// across a task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quillowmar::base {

enum class ErrorKind {
  kNone,                 // an ordinary error that callers do not test for
  kNotExist,             // the system's does-not-exist error (ENOENT)
  kCancelled,            // the context was cancelled
  kDeadline,             // the context's deadline passed
  kEOF,                  // end of input / peer closed
  kAborted,              // a dialog was cancelled by the user ("abgebrochen")
  kCredentialsRejected,  // "device credentials rejected"
  kNotSupported,         // "not supported on this platform"
  kClosed,               // the connection was closed (WebSocket close frame)
  kUpgradeDeclined,      // the server refused a WebSocket upgrade (Code(): the HTTP status)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : msg_(std::move(message)), kind_(kind) {}
  Error(std::string message, ErrorKind kind, Error cause)
      : msg_(std::move(message)), kind_(kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Message() const { return msg_; }
  // What() is the message; %v of an error prints it.
  const std::string& What() const { return msg_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // Extra integer detail (an errno, a WebSocket close code, an HTTP status).
  int Code() const { return code_; }
  Error& WithCode(int c) {
    code_ = c;
    return *this;
  }

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
};

// Is reports whether err or any error it wraps has the kind.
bool Is(const Error& err, ErrorKind kind);
// FindKind returns the first error in the chain with the kind, or nullptr.
const Error* FindKind(const Error& err, ErrorKind kind);

// The errors with fixed texts that callers test for.
Error ErrNotSupported();         // "not supported on this platform"
Error ErrCredentialsRejected();  // "device credentials rejected"
Error ErrAborted();              // "abgebrochen"
Error ErrCancelled();            // "context canceled"
Error ErrDeadline();             // "context deadline exceeded"
Error ErrEOF();                  // "EOF"

// FromErrno builds the system's message for a failed call, Go style:
// "<op> <path>: <strerror>", with kNotExist for ENOENT. op or path may be empty.
Error FromErrno(int errnum, std::string_view op, std::string_view path = {});

}  // namespace quillowmar::base
