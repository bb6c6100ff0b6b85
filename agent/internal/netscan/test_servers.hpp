// Small loopback servers for the probe tests: TCP (optionally TLS with a
// certificate made on the spot) and UDP, each on its own owned thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace quillowmar::netscan::testing {

// testCert is a self-signed certificate with its key.
struct testCert {
  testCert(const std::string& commonName, const std::string& org, const std::vector<std::string>& dnsNames);
  ~testCert();
  testCert(const testCert&) = delete;
  testCert& operator=(const testCert&) = delete;
  // writePEM stores the certificate and the key as PEM files.
  bool writePEM(const std::string& certPath, const std::string& keyPath) const;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

// stream is one accepted connection, plain or TLS, with blocking I/O.
class stream {
 public:
  stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~stream();
  // read reads up to max bytes once (empty at the end or on error).
  std::string read(size_t max);
  // readExactly reads n bytes (fewer at the end of the stream).
  std::string readExactly(size_t n);
  // readUntil reads until the data ends with the delimiter.
  std::string readUntil(const std::string& delim, size_t max = 65536);
  bool write(const std::string& data);
  // startTLS runs a server handshake with the certificate.
  bool startTLS(const testCert& c);
  int fd() const { return fd_.Get(); }

 private:
  base::UniqueFd fd_;
  SSL* ssl_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
};

// tcpServer listens on 127.0.0.1 (or the given loopback address) on a free
// port and hands each connection to the handler, one after the other. With
// a certificate the connection is TLS from the start.
class tcpServer {
 public:
  explicit tcpServer(std::function<void(stream&)> handler, const testCert* tlsCert = nullptr,
                     const std::string& ip = "127.0.0.1");
  ~tcpServer();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void loop();
  std::function<void(stream&)> handler_;
  const testCert* cert_;
  base::UniqueFd listen_, stop_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread th_;
};

// udpServer answers each datagram with what the handler returns (nothing
// for nullopt).
class udpServer {
 public:
  explicit udpServer(std::function<std::optional<std::string>(const std::string&)> handler);
  // A reply sent from a fresh socket on `from` (an address; port chosen by
  // the system) instead of the server's own socket when `from` is set, as
  // some UPnP stacks answer.
  struct reply {
    std::string from;
    std::string data;
  };
  explicit udpServer(std::function<std::vector<reply>(const std::string&)> replies);
  ~udpServer();
  int port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  void loop();
  std::function<std::vector<reply>(const std::string&)> handler_;
  base::UniqueFd sock_, stop_;
  int port_ = 0;
  std::atomic<int> received_{0};
  std::thread th_;
};

// guarded is a value that a server's handler and the test share.
template <class T>
class guarded {
 public:
  void set(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }
  T get() const {
    std::lock_guard lock(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);  // spaces ignored

}  // namespace quillowmar::netscan::testing
