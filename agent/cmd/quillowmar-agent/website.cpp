#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/internal/winsvc/build_info.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::cmd {

using base::Error;
using base::Fail;
using base::Status;

bool isEnrollmentAddress(std::string_view address) {
  static const re2::RE2 pattern(
      "^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?/host-enrollment#enroll=[A-Za-z0-9_-]{43}$");
  return re2::RE2::FullMatch(re2::StringPiece(address.data(), address.size()), pattern);
}

Status openBrowser(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || (u->scheme_id() != boost::urls::scheme::https && u->scheme_id() != boost::urls::scheme::http) ||
      u->encoded_host().empty()) {
    return Fail(Error("ungültige Adresse"));
  }
  base::Command cmd;
  cmd.argv = {kOpenCommand, url};
  // The opener may leave the browser running with its output: wait for the
  // opener only, never for (or against) the browser.
  cmd.discard_output = true;
  return base::StatusOf(base::Run(base::Background(), cmd));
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
