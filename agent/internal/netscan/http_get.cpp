#include "agent/internal/netscan/http_get.hpp"

#include <sys/socket.h>

#include <charconv>
#include <optional>

namespace quillowmar::netscan {

namespace {

// Headers larger than this make the response unusable; the raw body kept
// while de-chunking is bounded as well.
constexpr size_t kHeaderLimit = 65536;
constexpr size_t kRawBodyLimit = 262144;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool icontains(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Lines end with LF, with or without a CR before it: old embedded servers
// send bare LF, and HTTP clients commonly accept it.

// takeLine moves the next line of s (without its line end) to line; false
// when no complete line has arrived yet.
bool takeLine(std::string_view& s, std::string_view& line) {
  const size_t lf = s.find('\n');
  if (lf == std::string_view::npos) return false;
  line = s.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  s.remove_prefix(lf + 1);
  return true;
}

// headEnd finds the empty line that ends the header block: the offset where
// the head's last line ends, and where the body starts.
bool headEnd(std::string_view raw, size_t& headSize, size_t& bodyStart) {
  for (size_t lf = raw.find('\n'); lf != std::string_view::npos; lf = raw.find('\n', lf + 1)) {
    if (lf + 1 < raw.size() && raw[lf + 1] == '\n') {
      headSize = lf;
      bodyStart = lf + 2;
      return true;
    }
    if (lf + 2 < raw.size() && raw[lf + 1] == '\r' && raw[lf + 2] == '\n') {
      headSize = lf;
      bodyStart = lf + 3;
      return true;
    }
  }
  return false;
}

// dechunk decodes a chunked body; it reports whether the last chunk arrived.
bool dechunk(std::string_view raw, size_t limit, std::string& out) {
  while (out.size() < limit) {
    std::string_view line;
    if (!takeLine(raw, line)) return false;
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    line = trimOWS(line);
    uint64_t size = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || p != line.data() + line.size() || line.empty()) return true;  // malformed: stop here
    if (size == 0) return true;
    size_t have = std::min<uint64_t>(size, raw.size());
    out.append(raw.substr(0, std::min(have, limit - out.size())));
    if (have < size) return false;
    raw.remove_prefix(have);
    // The line end after the chunk's data.
    if (raw.empty() || (raw[0] == '\r' && raw.size() < 2)) return false;
    raw.remove_prefix(raw[0] == '\r' ? 2 : 1);
  }
  return true;
}

}  // namespace

httpResponse parseHTTPResponse(std::string_view raw, size_t bodyLimit) {
  httpResponse r;
  for (;;) {
    size_t headSize = 0, bodyStart = 0;
    if (!headEnd(raw, headSize, bodyStart)) return r;
    std::string_view lines = raw.substr(0, headSize + 1);  // every line with its LF
    std::string_view rest = raw.substr(bodyStart);
    std::string_view statusLine;
    takeLine(lines, statusLine);
    // "HTTP/1.1 200 OK"
    if (statusLine.substr(0, 5) != "HTTP/") return r;
    size_t sp = statusLine.find(' ');
    if (sp == std::string_view::npos || statusLine.size() < sp + 4) return r;
    int status = 0;
    auto code = statusLine.substr(sp + 1, 3);
    auto [p, ec] = std::from_chars(code.data(), code.data() + 3, status);
    if (ec != std::errc() || p != code.data() + 3 || status < 100) return r;
    if (status < 200 && status != 101) {  // interim answer: the real one follows
      raw = rest;
      continue;
    }
    r = httpResponse{};
    r.status = status;
    bool haveServer = false, haveAuth = false, chunked = false;
    std::optional<uint64_t> length;
    std::string_view line;
    while (takeLine(lines, line)) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = trimOWS(line.substr(0, colon));
      std::string_view value = trimOWS(line.substr(colon + 1));
      if (iequals(name, "server") && !haveServer) {
        r.server = value;
        haveServer = true;
      } else if (iequals(name, "www-authenticate") && !haveAuth) {
        r.wwwAuthenticate = value;
        haveAuth = true;
      } else if (iequals(name, "transfer-encoding") && icontains(value, "chunked")) {
        chunked = true;
      } else if (iequals(name, "content-length")) {
        uint64_t n = 0;
        auto [q, e2] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (e2 == std::errc() && q == value.data() + value.size()) length = n;
      }
    }
    r.ok = true;
    if (status == 204 || status == 304) {
      r.complete = true;
    } else if (chunked) {
      r.complete = dechunk(rest, bodyLimit, r.body) || rest.size() >= kRawBodyLimit;
    } else if (length) {
      r.body = rest.substr(0, std::min<uint64_t>({*length, bodyLimit, rest.size()}));
      r.complete = r.body.size() >= std::min<uint64_t>(*length, bodyLimit);
    } else {
      r.body = rest.substr(0, std::min(bodyLimit, rest.size()));
      r.complete = r.body.size() >= bodyLimit;
    }
    return r;
  }
}

bool httpGet::start(conn& c, const std::string& ip, int port, bool tls, std::string hostHeader,
                    std::string target) {
  tls_ = tls;
  phase_ = phase::kConnect;
  raw_.clear();
  request_ = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
             "\r\nUser-Agent: Quillowmar\r\nConnection: close\r\n\r\n";
  return c.open(ip, port, SOCK_STREAM);
}

io httpGet::step(conn& c) {
  io st = io::kDone;
  switch (phase_) {
    case phase::kConnect:
      if ((st = c.connect()) != io::kDone) return st;
      phase_ = tls_ ? phase::kHandshake : phase::kSend;
      [[fallthrough]];
    case phase::kHandshake:
      if (phase_ == phase::kHandshake) {
        if ((st = c.handshake()) != io::kDone) return st;
        phase_ = phase::kSend;
      }
      [[fallthrough]];
    case phase::kSend:
      if ((st = c.write(request_)) != io::kDone) return st;
      phase_ = phase::kRead;
      [[fallthrough]];
    case phase::kRead:
      for (;;) {
        st = c.readSome(raw_, 16384);
        if (st == io::kFail) return raw_.empty() ? io::kFail : io::kDone;
        if (st == io::kWait) return st;
        if (c.eof()) return io::kDone;
        // Whatever does not start like a response never becomes one.
        size_t k = std::min<size_t>(raw_.size(), 5);
        if (raw_.compare(0, k, "HTTP/", k) != 0) return io::kFail;
        if (raw_.size() > kHeaderLimit + kRawBodyLimit) return io::kDone;
        httpResponse r = parseHTTPResponse(raw_);
        if (r.complete) return io::kDone;
        if (!r.ok && raw_.size() > kHeaderLimit) return io::kFail;
      }
  }
  return io::kFail;
}

}  // namespace quillowmar::netscan
