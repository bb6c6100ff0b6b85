#include "internal/provision/provision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "internal/base/file.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/format.hpp"
#include "internal/password/password.hpp"

namespace quillowmar::provision {

using base::Error;
using base::Fail;

namespace {

constexpr int64_t kLengthField = 4;
constexpr auto kMagicSize = static_cast<int64_t>(kMagic.size());

Error noTrailer() { return Error("keine Mandantenzuordnung im Installer"); }
Error invalid() { return Error("ungültige Mandantenzuordnung im Installer"); }

// serverOrigin checks the server rule and returns "https://host[:port]".
std::optional<std::string> serverOrigin(std::string_view server) {
  auto u = boost::urls::parse_uri(server);
  if (!u || u->scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (u->encoded_host().empty() || u->has_userinfo()) return std::nullopt;
  // A bare "?" or "#" carries nothing and is dropped with the rest.
  if (!u->encoded_query().empty() || !u->encoded_fragment().empty()) return std::nullopt;
  const std::string_view path = u->encoded_path();
  if (!path.empty() && path != "/") return std::nullopt;
  return "https://" + std::string(u->encoded_host_and_port());
}

}  // namespace

bool Has(const ReadAt& readAt, int64_t size) {
  if (size < kMagicSize) return false;
  char buf[kMagic.size()];
  if (!readAt(size - kMagicSize, buf, sizeof buf)) return false;
  return std::string_view(buf, sizeof buf) == kMagic;
}

base::Result<Payload> ReadFrom(const ReadAt& readAt, int64_t size) {
  if (!Has(readAt, size) || size < kMagicSize + kLengthField) return Fail(noTrailer());
  unsigned char len[kLengthField];
  if (auto st = readAt(size - kMagicSize - kLengthField, reinterpret_cast<char*>(len), sizeof len); !st) {
    return Fail(st.error());
  }
  const uint32_t l = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | uint32_t{len[3]};
  if (l < 1 || l > kMaxPayload || static_cast<int64_t>(l) > size - kMagicSize - kLengthField) return Fail(invalid());
  std::string json(l, '\0');
  if (auto st = readAt(size - kMagicSize - kLengthField - l, json.data(), l); !st) return Fail(st.error());
  auto p = base::json::Decode<Payload>(json);
  if (!p) return Fail(invalid());
  auto origin = serverOrigin(p->Server);
  if (!origin || p->Key.empty()) return Fail(invalid());
  if (!p->PasswordHash.empty() && !password::ValidHash(p->PasswordHash)) return Fail(invalid());
  p->Server = *origin;
  return std::move(*p);
}

base::Result<Payload> Read(const std::string& path) {
  auto opened = base::OpenRegularFile(path);
  if (!opened) return Fail(std::move(opened.error()));
  base::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::FromErrno(errno, "stat", path));
  ReadAt readAt = [&](int64_t off, char* buf, size_t n) -> base::Status {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd.Get(), buf + done, n - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(base::FromErrno(errno, "read", path));
      if (r == 0) return Fail(base::Errorf("read %s: unexpected %w", path, base::ErrEOF()));
      done += static_cast<size_t>(r);
    }
    return base::Ok();
  };
  return ReadFrom(readAt, static_cast<int64_t>(st.st_size));
}

base::Result<Payload> Parse(std::string_view file) {
  ReadAt readAt = [file](int64_t off, char* buf, size_t n) -> base::Status {
    if (off < 0 || static_cast<size_t>(off) + n > file.size()) return Fail(base::ErrEOF());
    std::memcpy(buf, file.data() + off, n);
    return base::Ok();
  };
  return ReadFrom(readAt, static_cast<int64_t>(file.size()));
}

std::string Trailer(std::string_view json) {
  std::string out(json);
  const auto l = static_cast<uint32_t>(json.size());
  out.push_back(static_cast<char>(l >> 24));
  out.push_back(static_cast<char>(l >> 16));
  out.push_back(static_cast<char>(l >> 8));
  out.push_back(static_cast<char>(l));
  out += kMagic;
  return out;
}

}  // namespace quillowmar::provision
