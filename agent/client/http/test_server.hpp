// A small HTTP/1.1 server on loopback for the tests of everything that calls
// the server's API: plain or TLS (a fresh self-signed certificate for
// 127.0.0.1, whose file the client is told to trust), one connection at a
// time, answers made by the test's handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/client/http/http.hpp"

namespace quillowmar::http::testing {

struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body{};
  std::vector<Header> headers{};
  // Hold: no answer; the connection stays open until the server ends.
  bool hold = false;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const Received&)>;
  explicit TestServer(Handler handler, bool tls = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // URL is "http://127.0.0.1:<port>" (https with TLS); empty if it failed to start.
  std::string URL() const;
  int Port() const;
  // CAFile is the certificate to trust (TLS only).
  std::string CAFile() const;
  // Requests returns what arrived so far.
  std::vector<Received> Requests() const;
  size_t Count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// MakeCertificate writes a self-signed certificate for 127.0.0.1 and its key
// into dir (cert.pem, key.pem) with the openssl tool; false on failure.
bool MakeCertificate(const std::string& dir);

}  // namespace quillowmar::http::testing
