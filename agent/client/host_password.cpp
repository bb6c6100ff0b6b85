#include "agent/client/host_password.hpp"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/winsvc/config.hpp"
#include "internal/base/file.hpp"
#include "internal/base/format.hpp"
#include "internal/password/password.hpp"

namespace quillowmar::client {

using base::Error;
using base::Fail;

base::Status CheckHostPasswordEntry(std::string_view password) {
  if (password.empty()) return Fail(Error("Bitte ein neues Host-Kennwort eingeben."));
  if (base::RuneCount(password) < 12) return Fail(Error("Das Host-Kennwort muss mindestens 12 Zeichen lang sein."));
  if (password.size() > password::kMaxLen) return Fail(Error("Das Host-Kennwort ist zu lang (höchstens 1024 Bytes)."));
  return base::Ok();
}

base::Status SaveHostPassword(const std::string& path, std::string_view password) {
  if (base::RuneCount(password) < 12 || password.size() > password::kMaxLen) {
    return Fail(Error("das Host-Kennwort muss mindestens 12 Zeichen und höchstens 1024 Bytes lang sein"));
  }
  auto h = password::Hash(password);
  if (!h) return Fail(h.error());
  return winsvc::savePrivateFile(path, *h);
}

base::Status SaveInitialHostPasswordHash(const std::string& path, std::string_view hash) {
  if (!password::ValidHash(hash)) return Fail(Error("ungültiger Hash des Host-Kennworts"));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return base::Ok();
  if (errno != ENOENT) return Fail(base::FromErrno(errno, "lstat", path));
  return winsvc::savePrivateFile(path, hash);
}

base::Result<std::string> readHostPasswordHash(const std::string& path) {
  // Only a hash in a folder and file of this user's own is trusted.
  auto text = winsvc::ReadPrivateFile(path);
  if (!text) return text;
  // One line break at the end (as tools and editors write it) is not part
  // of the hash; anything else that is not the hash string stays and fails.
  if (text->ends_with("\r\n")) {
    text->resize(text->size() - 2);
  } else if (text->ends_with('\n')) {
    text->pop_back();
  }
  return text;
}

void blankSecret(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace quillowmar::client
