// The web probe: one GET of "/" over HTTP or HTTPS, evaluated for the page
// title, the Server header, the realm of a login and (HTTPS) the names in
// the certificate.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/netscan/http_get.hpp"
#include "agent/internal/netscan/probe_io.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"

typedef struct x509_st X509;

namespace quillowmar::netscan {

struct webInfo {
  std::string title, server, realm, certName, certOrg;
};

// webInfoOf evaluates a response (without the certificate fields).
webInfo webInfoOf(std::string_view server, std::string_view wwwAuthenticate, std::string_view body);
// certNames is a certificate's host name (the common name, else the first
// DNS name that looks like one) and its organisation.
std::pair<std::string, std::string> certNames(X509* certificate);

// webProber is the exchange with one web port, driven by runProbes.
class webProber : public probe {
 public:
  // scheme is "http" or "https"; any other finishes at once with nothing.
  webProber(const base::Ctx& ctx, const std::string& scheme, const std::string& ip, int port, base::Duration limit);
  bool step() override;
  void stop() override;
  webInfo info;

 private:
  void finish();
  bool opened_ = false;
  httpGet get_;
};

webInfo webProbe(const base::Ctx& ctx, const std::string& scheme, const std::string& ip, int port,
                 base::Duration limit = base::seconds(3));

}  // namespace quillowmar::netscan
