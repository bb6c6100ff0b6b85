#include "agent/internal/netscan/test_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>

namespace quillowmar::netscan::testing {

namespace {
// As in the agent, a write to a closed connection is an error, not a signal
// (TLS libraries write on their own, e.g. session tickets).
const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

testCert::testCert(const std::string& commonName, const std::string& org, const std::vector<std::string>& dnsNames) {
  key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!commonName.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
  if (!org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                               0);
  X509_set_issuer_name(cert, name);
  if (!dnsNames.empty()) {
    std::string san;
    for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + n;  // "DNS:x" or "IP:y"
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(cert, key, EVP_sha256());
}

testCert::~testCert() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

bool testCert::writePEM(const std::string& certPath, const std::string& keyPath) const {
  FILE* c = std::fopen(certPath.c_str(), "w");
  FILE* k = std::fopen(keyPath.c_str(), "w");
  bool ok = c && k && PEM_write_X509(c, cert) == 1 &&
            PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  return ok;
}

stream::~stream() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (ctx_) SSL_CTX_free(ctx_);
}

bool stream::startTLS(const testCert& c) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate(ctx_, c.cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, c.key) != 1) return false;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_.Get());
  bool ok = SSL_accept(ssl_) == 1;
  ERR_clear_error();
  return ok;
}

std::string stream::read(size_t max) {
  std::string b(max, '\0');
  ssize_t n = ssl_ ? SSL_read(ssl_, b.data(), static_cast<int>(max)) : ::recv(fd_.Get(), b.data(), max, 0);
  if (n <= 0) return {};
  b.resize(static_cast<size_t>(n));
  return b;
}

std::string stream::readExactly(size_t n) {
  std::string out;
  while (out.size() < n) {
    std::string part = read(n - out.size());
    if (part.empty()) break;
    out += part;
  }
  return out;
}

std::string stream::readUntil(const std::string& delim, size_t max) {
  std::string out;
  while (out.size() < max) {
    std::string part = read(1);
    if (part.empty()) break;
    out += part;
    if (out.size() >= delim.size() && out.compare(out.size() - delim.size(), delim.size(), delim) == 0) break;
  }
  return out;
}

bool stream::write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ssl_ ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                     : ::send(fd_.Get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {

int bindLoopback(int type, const std::string& ip, int& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void signal(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
}

}  // namespace

tcpServer::tcpServer(std::function<void(stream&)> handler, const testCert* tlsCert, const std::string& ip)
    : handler_(std::move(handler)), cert_(tlsCert) {
  listen_.Reset(bindLoopback(SOCK_STREAM, ip, port_));
  if (listen_) ::listen(listen_.Get(), 16);
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  th_ = std::thread([this] { loop(); });
}

tcpServer::~tcpServer() {
  signal(stop_.Get());
  th_.join();
}

void tcpServer::loop() {
  for (;;) {
    pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return;
    if (p[1].revents) return;
    int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    // A handler that waits for the peer gives up after a few seconds.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    stream s(fd, nullptr);
    if (cert_ && !s.startTLS(*cert_)) continue;
    handler_(s);
  }
}

udpServer::udpServer(std::function<std::optional<std::string>(const std::string&)> handler)
    : udpServer(std::function<std::vector<reply>(const std::string&)>(
          [h = std::move(handler)](const std::string& req) -> std::vector<reply> {
            auto r = h(req);
            if (!r) return {};
            return {reply{"", std::move(*r)}};
          })) {}

udpServer::udpServer(std::function<std::vector<reply>(const std::string&)> replies) : handler_(std::move(replies)) {
  sock_.Reset(bindLoopback(SOCK_DGRAM, "127.0.0.1", port_));
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  th_ = std::thread([this] { loop(); });
}

udpServer::~udpServer() {
  signal(stop_.Get());
  th_.join();
}

void udpServer::loop() {
  for (;;) {
    pollfd p[2] = {{sock_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return;
    if (p[1].revents) return;
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(sock_.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    buf.resize(static_cast<size_t>(n));
    ++received_;
    for (const reply& r : handler_(buf)) {
      if (r.from.empty()) {
        ::sendto(sock_.Get(), r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        continue;
      }
      int port = 0;
      base::UniqueFd other(bindLoopback(SOCK_DGRAM, r.from, port));
      if (other) ::sendto(other.Get(), r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

}  // namespace quillowmar::netscan::testing
