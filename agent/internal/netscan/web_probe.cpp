#include "agent/internal/netscan/web_probe.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "agent/internal/netscan/device_text.hpp"
#include "agent/internal/netscan/host_port.hpp"
#include "agent/internal/netscan/html_entities.hpp"

namespace quillowmar::netscan {

namespace {

std::string asn1Text(const ASN1_STRING* s) {
  if (!s) return {};
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0 || !out) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

std::string firstSubjectEntry(X509* cert, int nid) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!subject) return {};
  int idx = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (idx < 0) return {};
  return asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
}

const RE2& titleRE() {
  static const RE2 re("(?is)<title[^>]*>(.*?)</title>");
  return re;
}

}  // namespace

webInfo webInfoOf(std::string_view server, std::string_view wwwAuthenticate, std::string_view body) {
  webInfo w;
  std::string text = markInvalid(body.substr(0, std::min(body.size(), kBodyLimit)));
  re2::StringPiece title;
  if (RE2::PartialMatch(text, titleRE(), &title))
    w.title = clean(htmlUnescape(dropMarks(std::string_view(title.data(), title.size()))), 80);
  w.server = clean(server, 60);
  if (size_t at = wwwAuthenticate.find("realm="); at != std::string_view::npos) {
    std::string_view realm = wwwAuthenticate.substr(at + 6);
    realm = realm.substr(0, realm.find(','));
    while (!realm.empty() && (realm.front() == '"' || realm.front() == ' ')) realm.remove_prefix(1);
    while (!realm.empty() && (realm.back() == '"' || realm.back() == ' ')) realm.remove_suffix(1);
    w.realm = clean(realm, 60);
  }
  return w;
}

std::pair<std::string, std::string> certNames(X509* certificate) {
  std::pair<std::string, std::string> r;
  if (!certificate) return r;
  std::vector<std::string> candidates;
  candidates.push_back(firstSubjectEntry(certificate, NID_commonName));
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) candidates.push_back(asn1Text(n->d.dNSName));
    }
    GENERAL_NAMES_free(names);
  }
  for (const auto& c : candidates) {
    if (hostLike(c)) {
      r.first = c;
      break;
    }
  }
  r.second = clean(firstSubjectEntry(certificate, NID_organizationName), 60);
  return r;
}

webProber::webProber(const base::Ctx& ctx, const std::string& scheme, const std::string& ip, int port,
                     base::Duration limit) {
  deadline_ = deadlineAfter(ctx, limit);
  bool tls = scheme == "https";
  if (scheme != "http" && !tls) return;
  opened_ = get_.start(c, ip, port, tls, joinHostPort(ip, port), "/");
}

bool webProber::step() {
  if (!opened_) return true;
  io st = get_.step(c);
  if (st == io::kWait) return false;
  finish();
  return true;
}

void webProber::stop() {
  if (opened_) finish();
  c.close();
}

void webProber::finish() {
  opened_ = false;
  httpResponse r = get_.response();
  if (r.ok) {
    info = webInfoOf(r.server, r.wwwAuthenticate, r.body);
    if (c.tls()) {
      if (x509Ptr cert = c.peerCert()) std::tie(info.certName, info.certOrg) = certNames(cert.get());
    }
  }
  c.close();
}

webInfo webProbe(const base::Ctx& ctx, const std::string& scheme, const std::string& ip, int port,
                 base::Duration limit) {
  webProber p(ctx, scheme, ip, port, limit);
  runProbe(ctx, p);
  return p.info;
}

}  // namespace quillowmar::netscan
