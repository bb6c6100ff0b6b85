/*
 * Turns the text of system files and package tools into plain values. The parsers share a few
 * helpers: lines hands over one line at a time, fields splits it, and toInt and unescapeOctal
 * convert the pieces. A return inside a parser's lambda skips just that line, so odd input costs
 * an entry and not the whole result. The helpers pass views into the caller's text, while the
 * results own copies, so the text may go once a parser has returned. PseudoFileSystem stands apart
 * as a lookup by type name.
 */
#include "agent/internal/sysinfo/parse.hpp"

#include <cstdio>
#include <set>
#include <utility>

namespace quillowmar::sysinfo {
namespace {

// Also drops "\r", so lines that end in "\r\n" read the same. The result is a view into s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// lines calls fn for every line of text (without its line break).
template <class Fn>
void lines(std::string_view text, Fn fn) {
  // A final line break does not give an extra empty line: "a\nb\n" calls fn twice. Empty lines in
  // between are passed on, which ParseCPUInfo needs to see where a processor ends.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The two modes differ. With ' ' any run of blanks and tabs is one separator and no field is
// empty. With another separator each one counts: "a\t\tb" split at tabs gives "a", "" and "b", so
// columns keep their positions. An empty line gives no field in the first mode and one empty field
// in the second.
std::vector<std::string_view> fields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    if (sep == ' ') {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.empty()) break;
      size_t end = line.find_first_of(" \t");
      out.push_back(line.substr(0, end));
      if (end == std::string_view::npos) break;
      line.remove_prefix(end);
    } else {
      size_t end = line.find(sep);
      out.push_back(line.substr(0, end));
      if (end == std::string_view::npos) break;
      line.remove_prefix(end + 1);
    }
  }
  return out;
}

// Takes plain digits only, no sign or blanks. At most 18 digits are allowed, as the largest such
// number is below the int64 limit of about 9.2e18, so v cannot overflow. *out is left alone on
// failure, so callers keep their default.
bool toInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// unescapeOctal decodes the \ooo escapes the kernel writes for blanks and
// other bytes in paths.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // All three digits must be there; otherwise the backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // Each digit gives three bits: for \040 that is 0, 4 << 3 and 0, together 32, a blank.
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  lines(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string_view key = line.substr(0, eq);
    for (char c : key) {
      // Leaves the lambda and so drops the whole line: a key with a lower-case letter or a blank
      // before "=" is not taken.
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return;
    }
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char q = raw.front();
      size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == q) {
          closed = true;
          break;
        }
        // Only these four characters lose their backslash, and only in double quotes; any other
        // pair, such as \n, keeps both characters.
        if (q == '"' && c == '\\' && i + 1 < raw.size()) {
          char n = raw[i + 1];
          if (n == '"' || n == '\\' || n == '$' || n == '`') {
            value.push_back(n);
            ++i;
            continue;
          }
        }
        value.push_back(c);
      }
      // A value whose quote is not closed on its line is dropped. Text after the closing quote is
      // ignored.
      if (!closed) return;
    } else {
      value = std::string(raw);
    }
    // A key that comes twice keeps its last value.
    out[std::string(key)] = std::move(value);
  });
  return out;
}

CPUInfo ParseCPUInfo(std::string_view text) {
  CPUInfo info;
  // Core ids start again in each package, so a core is known only by the pair of package and core
  // id. With two packages of four cores and two threads each there are 16 blocks but 8 different
  // pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::set<std::string> packages;
  int64_t coresPerPackage = 0;
  std::string physical, core;
  // The two ids stand on separate lines of a processor's block, so they are gathered first and
  // stored when the block ends. Clearing them keeps one processor's ids from being counted for the
  // next.
  const auto endBlock = [&] {
    if (!core.empty()) cores.insert({physical, core});
    if (!physical.empty()) packages.insert(physical);
    physical.clear();
    core.clear();
  };
  lines(text, [&](std::string_view line) {
    if (trim(line).empty()) {
      endBlock();
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      ++info.threads;
    } else if (key == "model name" && info.model.empty()) {
      info.model = std::string(value);
    } else if (key == "cpu MHz" && info.mhz == 0) {
      int64_t mhz = 0;
      // The value has decimals, which are cut off: "2400.123" gives 2400.
      if (toInt(value.substr(0, value.find('.')), &mhz)) info.mhz = mhz;
    } else if (key == "physical id") {
      physical = std::string(value);
    } else if (key == "core id") {
      core = std::string(value);
    } else if (key == "cpu cores" && coresPerPackage == 0) {
      (void)toInt(value, &coresPerPackage);
    }
  });
  // The last block may end without an empty line; its core would be missing otherwise.
  endBlock();
  // From the most exact source to the least: counted pairs, then cores per package times the
  // packages seen (at least one, as the text may name none), then the number of threads. "cpu
  // cores : 4" without any ids gives 4 * 1.
  if (!cores.empty()) {
    info.cores = static_cast<int64_t>(cores.size());
  } else if (coresPerPackage > 0) {
    info.cores = coresPerPackage * std::max<int64_t>(1, static_cast<int64_t>(packages.size()));
  } else {
    info.cores = info.threads;
  }
  return info;
}

int64_t ParseMemTotal(std::string_view text) {
  int64_t bytes = 0;
  lines(text, [&](std::string_view line) {
    // The 9 used below is the length of this prefix.
    if (!line.starts_with("MemTotal:")) return;
    auto f = fields(line.substr(9), ' ');
    int64_t v = 0;
    if (f.empty() || !toInt(f[0], &v)) return;
    const int64_t unit = f.size() > 1 && f[1] == "kB" ? 1024 : 1;
    // Divides instead of multiplying, so the check itself cannot overflow; a value too large is
    // ignored.
    if (v <= INT64_MAX / unit) bytes = v * unit;
  });
  return bytes;
}

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  lines(text, [&](std::string_view line) {
    auto f = fields(line, ' ');
    if (f.size() < 7) return;
    // Six fields come first, then any number of optional ones such as "shared:1", then "-". The
    // type and source are therefore found from the dash and not by a fixed position: with one
    // optional field the dash is at 7 and the type at 8.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) return;
    Mount m;
    m.device = std::string(f[2]);
    m.root = unescapeOctal(f[3]);
    m.mountPoint = unescapeOctal(f[4]);
    m.fsType = std::string(f[dash + 1]);
    m.source = dash + 2 < f.size() ? unescapeOctal(f[dash + 2]) : std::string();
    out.push_back(std::move(m));
  });
  return out;
}

bool PseudoFileSystem(std::string_view fsType) {
  // Built once, on the first call. Names must match in full, so a network file system such as
  // "fuse.sshfs" still counts as a volume.
  static const std::set<std::string_view> kPseudo = {
      "autofs",  "binfmt_misc", "bpf",      "cgroup",   "cgroup2",  "configfs", "debugfs",    "devpts",
      "devtmpfs", "efivarfs",   "fusectl",  "hugetlbfs", "mqueue",  "nsfs",     "overlay",    "proc",
      "pstore",  "ramfs",       "rpc_pipefs", "securityfs", "selinuxfs", "squashfs", "sysfs", "tmpfs",
      "tracefs", "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs", "nfsd", "rootfs", "aufs", "zram"};
  return kPseudo.contains(fsType);
}

std::map<std::string, std::string> ParseDefaultGateways(std::string_view text) {
  std::map<std::string, std::string> out;
  bool header = true;
  lines(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    auto f = fields(line, ' ');
    // A destination of zeros is the default route. The "f.size() < 3" test also keeps the reads of
    // f[1] and f[2] in range.
    if (f.size() < 3 || f[1] != "00000000") return;
    std::string_view gw = f[2];
    if (gw.size() != 8) return;
    uint32_t v = 0;
    for (char c : gw) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    // A default route can have no gateway, as on a point-to-point link; the interface then gets no
    // entry from it.
    if (v == 0) return;
    // The kernel writes the address in host order; on this little-endian
    // machine the first octet is the lowest byte.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
    // emplace keeps the first gateway of an interface when it has several default routes.
    out.emplace(std::string(f[0]), buf);
  });
  return out;
}

std::vector<inventory::Pending> ParseAptUpgradable(std::string_view text) {
  std::vector<inventory::Pending> out;
  lines(text, [&](std::string_view line) {
    auto f = fields(line, ' ');
    if (f.size() < 3) return;
    const size_t slash = f[0].find('/');
    // Together with the field count this drops lines that are no package: the name must be
    // followed by a slash and must not be empty.
    if (slash == 0 || slash == std::string_view::npos || f[1].empty()) return;
    inventory::Pending p;
    p.Title = std::string(f[0].substr(0, slash)) + " " + std::string(f[1]);
    p.Category = "update";
    // One matching suite is enough and later ones do not undo it: "stable-security,stable" gives
    // "security".
    for (std::string_view suites = f[0].substr(slash + 1); !suites.empty();) {
      const size_t comma = suites.find(',');
      const std::string_view suite = suites.substr(0, comma);
      if (suite.ends_with("-security")) p.Category = "security";
      suites = comma == std::string_view::npos ? std::string_view() : suites.substr(comma + 1);
    }
    out.push_back(std::move(p));
  });
  return out;
}

std::vector<inventory::Software> ParseDpkgQuery(std::string_view text) {
  std::vector<inventory::Software> out;
  lines(text, [&](std::string_view line) {
    auto f = fields(line, '\t');
    // The tab mode of fields leaves the padding in the status, "ii ", and keeps an empty
    // maintainer as a field of its own.
    if (f.size() < 3 || !trim(f[0]).starts_with("ii") || f[1].empty()) return;
    inventory::Software s;
    s.Name = std::string(f[1]);
    s.Version = std::string(f[2]);
    if (f.size() > 3) {
      std::string_view m = f[3];
      // Without a "<" find gives npos and the whole text becomes the publisher.
      s.Publisher = std::string(trim(m.substr(0, m.find('<'))));
    }
    out.push_back(std::move(s));
  });
  return out;
}

std::string ParseDMIDate(std::string_view text) {
  text = trim(text);
  int64_t mm = 0, dd = 0, yyyy = 0;
  // The length is checked first, so the indexing and substr calls after it stay in range.
  // "02/03/2021" gives month 2, day 3 and year 2021, written below as 2021-02-03T00:00:00Z.
  if (text.size() != 10 || text[2] != '/' || text[5] != '/' || !toInt(text.substr(0, 2), &mm) ||
      !toInt(text.substr(3, 2), &dd) || !toInt(text.substr(6, 4), &yyyy) || mm < 1 || mm > 12 || dd < 1 || dd > 31) {
    return {};
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT00:00:00Z", static_cast<int>(yyyy), static_cast<int>(mm),
                static_cast<int>(dd));
  return buf;
}

}  // namespace quillowmar::sysinfo
