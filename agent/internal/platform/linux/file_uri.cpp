#include "agent/internal/platform/linux/file_uri.hpp"

#include "internal/base/format.hpp"

namespace quillowmar::platform {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

base::Error BadURI(std::string_view uri) {
  // Long garbage is cut so the message stays readable.
  constexpr size_t kShown = 200;
  std::string shown(uri.substr(0, kShown));
  if (uri.size() > kShown) shown += "…";
  return base::Errorf("ungültige Dateiadresse in der Zwischenablage: %q", shown);
}

// Lines splits at LF, dropping a CR before it.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

base::Result<std::vector<std::string>> ParseURILines(const std::vector<std::string_view>& lines, size_t first) {
  std::vector<std::string> out;
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto path = PathOfFileURI(line);
    if (!path) return base::Fail(path.error());
    if (!path->empty()) out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace

std::string FileURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> PathOfFileURI(std::string_view uri) {
  if (!StartsWithNoCase(uri, "file:")) return std::string();
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return base::Fail(BadURI(uri));
    std::string_view host = rest.substr(0, slash);
    const bool local = host.empty() || (host.size() == 9 && StartsWithNoCase(host, "localhost"));
    if (!local) return std::string();  // another machine's file
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return base::Fail(BadURI(uri));
  // A query or fragment has no place in a file's address.
  if (rest.find_first_of("?#") != std::string_view::npos) return base::Fail(BadURI(uri));
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      if (i + 2 >= rest.size()) return base::Fail(BadURI(uri));
      int hi = HexValue(rest[i + 1]), lo = HexValue(rest[i + 2]);
      if (hi < 0 || lo < 0) return base::Fail(BadURI(uri));
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail(BadURI(uri));
    }
    if (c == '\0') return base::Fail(BadURI(uri));
    path += c;
  }
  return path;
}

base::Result<std::vector<std::string>> ParseURIList(std::string_view text) { return ParseURILines(Lines(text), 0); }

base::Result<std::vector<std::string>> ParseGnomeCopiedFiles(std::string_view text) {
  auto lines = Lines(text);
  if (lines.empty() || (lines[0] != "copy" && lines[0] != "cut")) {
    return base::Fail(base::Error("ungültige Dateiliste in der Zwischenablage"));
  }
  return ParseURILines(lines, 1);
}

std::string FormatURIList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += FileURI(p);
    out += "\r\n";
  }
  return out;
}

std::string FormatGnomeCopiedFiles(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    out += '\n';
    out += FileURI(p);
  }
  return out;
}

}  // namespace quillowmar::platform
