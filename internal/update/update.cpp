/*
 * Turns the updater's JSON into a Status and that into two lines of German text. ReadStatus bounds
 * the input and hands it to DecodeStatus, which checks the time text with ParseRFC3339 and stores
 * it as checkedAt. Status::Lines works from checkedAt, not from the CheckedAt text, and leaves the
 * time zone to the Zone function it is given. Version, Latest and Error pass through clean before
 * they are shown, since the file may hold text of any length with control characters.
 */
#include "internal/update/update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::update {

using base::Error;
using base::Fail;

namespace {

// days counts the days from 1970-01-01 to the civil date.
int64_t days(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts a leap day last in its
  // year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 gives y = -1 and era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 era is 4, yoe 369 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at pos, without sign or blank. On failure out may hold a partial
// value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// decodeRune reads one code point at s[i]; an invalid byte is U+FFFD of length 1.
uint32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto [r, n] = base::DecodeRune(s, i);
  len = n;
  return r;
}

std::string twoDigits(int v) { return base::Format("%02d", v); }

}  // namespace

base::Result<std::pair<int64_t, int>> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(base::Errorf("parsing time %q as RFC 3339: cannot parse", std::string(s))); };
  int y, mo, d, h, mi, se;
  // The shortest valid text has 20 characters, 19 up to the seconds and a "Z", so the size test
  // must come before the fixed positions are indexed.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes the table. A leap second (60) is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h > 23 || mi > 59 ||
      se > 59) {
    return bad();
  }
  size_t pos = 19;
  int nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500000000. After nine digits
    // scale is 0 and further digits add nothing.
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time is UTC plus the offset, so the offset is subtracted: 08:09:00+01:00 becomes
  // 07:09:00 UTC.
  const int64_t secs = days(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                       se - offset;
  return std::pair{secs, nanos};
}

std::string clean(std::string_view text, size_t max) {
  std::string s;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    uint32_t r = decodeRune(text, i, len);
    // Control characters turn into blanks before the trimming, so a text made of nothing else ends
    // up empty.
    if (r < 0x20 || r == 0x7F) r = ' ';
    base::AppendRune(s, r);
    i += len;
  }
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  s = s.substr(b, s.find_last_not_of(' ') - b + 1);
  size_t runes = 0;
  size_t cut = 0;  // byte length of the first max - 1 runes
  for (size_t i = 0; i < s.size();) {
    size_t len;
    (void)decodeRune(s, i, len);
    ++runes;
    i += len;
    // cut is a byte position on a character boundary, so the cut never splits a UTF-8 sequence.
    // With max 6, "äöüäöüx" is cut after five characters, at byte 10.
    if (runes + 1 == max) cut = i;
  }
  if (runes <= max) return s;
  if (max == 0) return {};
  return s.substr(0, max == 1 ? 0 : cut) + "…";
}

base::Result<Status> DecodeStatus(std::string_view data) {
  auto st = base::json::Decode<Status>(data);
  if (!st) return Fail(st.error());
  if (!st->CheckedAt.empty()) {
    auto t = ParseRFC3339(st->CheckedAt);
    if (!t) return Fail(t.error());
    // The zero time leaves checkedAt unset, so Lines shows no time for it. An unreadable time
    // fails the whole decode.
    if (!(t->first == kZeroTime && t->second == 0)) st->checkedAt = t->first;
  }
  return st;
}

base::Result<Status> ReadStatus(const std::string& path) {
  auto opened = base::OpenRegularFile(path);
  if (!opened) return Fail(std::move(opened.error()));
  base::UniqueFd fd = std::move(*opened);
  // The one byte beyond the limit tells a file of exactly kMaxStatusSize bytes from a longer one.
  std::string buf(kMaxStatusSize + 1, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the end of the file or
  // a full buffer.
  while (got < buf.size()) {
    ssize_t n = ::read(fd.Get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::FromErrno(errno, "read", path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxStatusSize) return Fail(Error("update status too large"));
  buf.resize(got);
  return DecodeStatus(buf);
}

Status::Zone LocalZone() {
  return [](std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
  };
}

Status::Zone FixedZone(int offsetSeconds) {
  return [offsetSeconds](std::time_t t) {
    // Shifting the time and breaking it down as UTC gives the wall clock of the offset, whatever
    // zone the system uses.
    std::time_t shifted = t + offsetSeconds;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    return tm;
  };
}

std::pair<std::string, std::string> Status::Lines(const Zone& zone) const {
  const std::string base = "Version " + clean(Version, 32);
  std::string when;
  if (checkedAt) {
    std::tm tm = zone(static_cast<std::time_t>(*checkedAt));
    // tm_mon counts from 0, hence the + 1; the result looks like "05.03. 08:09".
    when = twoDigits(tm.tm_mday) + "." + twoDigits(tm.tm_mon + 1) + ". " + twoDigits(tm.tm_hour) + ":" +
           twoDigits(tm.tm_min);
  }
  if (State == "failed") {
    std::string second = when.empty() ? "" : "Letzter Versuch: " + when;
    const std::string err = clean(Error, 80);
    // The dash appears only between two parts, so an error without a check time stands alone.
    if (!err.empty()) second += (second.empty() ? "" : " – ") + err;
    return {base + " – Update-Prüfung fehlgeschlagen", second};
  }
  if (State == "current") return {base + " – aktuell", when.empty() ? "" : "Zuletzt geprüft: " + when};
  if (State == "checking") return {base + " – suche nach Updates …", ""};
  if (State == "disabled") return {base + " – automatische Updates deaktiviert", ""};
  if (State == "installing") return {"Update auf " + clean(Latest, 32) + " wird installiert …", "Installiert: " + base};
  // An empty or unknown State is shown as a pending check.
  return {base + " – Update-Prüfung ausstehend", ""};
}

}  // namespace quillowmar::update
