#include <string>
#include <vector>

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/build_info.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::cmd {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

bool isEnrollmentAddress(std::string_view address) {
  static const re2::RE2 pattern(
      "^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?/host-enrollment#enroll=[A-Za-z0-9_-]{43}$");
  return re2::RE2::FullMatch(re2::StringPiece(address.data(), address.size()), pattern);
}

namespace {

// kOpenerTextLimit bounds what of the open command's words goes into an error.
constexpr size_t kOpenerTextLimit = 300;

// openerText is what the open command said on failing, its lines joined
// into one, control characters dropped. Launchers conclude on their last
// line (xdg-open first reports each browser it tried), so a longer text
// keeps its end: whole lines where they fit, else the end of the last one,
// after "… ".
std::string openerText(std::string_view err) {
  std::vector<std::string> lines;
  std::string line;
  const auto endLine = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
  };
  for (char c : err) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      endLine();
    } else if (c == '\t' || c == ' ') {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else if (u >= 0x20 && u != 0x7f) {
      line.push_back(c);
    }
  }
  endLine();
  if (lines.empty()) return {};
  size_t first = lines.size(), size = 0;
  while (first > 0 && size + lines[first - 1].size() + (size > 0 ? 1 : 0) <= kOpenerTextLimit) {
    size += lines[first - 1].size() + (size > 0 ? 1 : 0);
    --first;
  }
  if (first == lines.size()) {
    const std::string& last = lines.back();
    size_t at = last.size() - kOpenerTextLimit;
    while (at < last.size() && (static_cast<unsigned char>(last[at]) & 0xC0) == 0x80) ++at;  // a whole character
    return "… " + last.substr(at);
  }
  std::string out = first > 0 ? "… " : "";
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back(' ');
    out += lines[i];
  }
  return out;
}

}  // namespace

Status openBrowserWithin(const std::string& url, base::Duration moment) {
  auto u = boost::urls::parse_uri(url);
  if (!u || (u->scheme_id() != boost::urls::scheme::https && u->scheme_id() != boost::urls::scheme::http) ||
      u->encoded_host().empty()) {
    return Fail(Error("ungültige Adresse"));
  }
  base::Command cmd;
  cmd.argv = {kOpenCommand, url};
  // Some openers stay in the foreground as long as the browser they started:
  // one still running after the moment is left to run, never waited for.
  base::BriefRun r = base::StartBriefly(base::Background(), cmd, moment);
  if (r.status) return r.status;
  const std::string said = openerText(r.err);
  if (said.empty()) return r.status;
  return Fail(Error(base::Format("%s: %s", r.status.error().Message(), said), base::ErrorKind::kNone, r.status.error()));
}

Status openBrowser(const std::string& url) { return openBrowserWithin(url, kOpenerMoment); }

std::function<Status(const std::string&)> confirmationOpener(const ModeDeps& deps) {
  return [&deps](const std::string& url) -> Status {
    Status st = deps.openURL(url);
    if (deps.terminal == nullptr) return st;
    std::ostream& out = *deps.terminal;
    out << "Bitte diese Adresse im Browser öffnen (auch auf einem anderen Gerät möglich):\n" << url << "\n";
    if (!st) out << "Browser konnte nicht geöffnet werden: " << st.error().Message() << "\n";
    out.flush();
    return Ok();
  };
}

Status openWebsite(const std::vector<std::string>& args) {
  if (args.empty()) return openBrowser(std::string(winsvc::DefaultPortalURL()) + "/");
  if (args.size() == 1 && isEnrollmentAddress(args[0])) return openBrowser(args[0]);
  return Fail(Error("open-website erwartet keine Argumente oder eine Bestätigungsadresse"));
}

Status OpenHostWebsite(const std::string& exe, const std::string& address) {
  if (address.empty()) return startSelf(exe, {"open-website"});
  return startSelf(exe, {"open-website", address});
}

}  // namespace quillowmar::cmd
