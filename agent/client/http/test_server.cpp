#include "agent/client/http/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/base/fd.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"
#include "internal/base/task.hpp"

namespace quillowmar::http::testing {

bool MakeCertificate(const std::string& dir) {
  base::Command cmd;
  cmd.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"};
  cmd.combined_output = true;
  return base::Exec(base::Background(), cmd).status.has_value();
}

struct TestServer::Impl {
  Handler handler;
  bool tls = false;
  std::string dir;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  mutable std::mutex mu;
  std::vector<Received> requests;
  std::vector<int> held;
  base::TaskGroup tasks;

  ~Impl() {
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    tasks.Wait();
    for (int fd : held) ::close(fd);
    if (listenFd >= 0) ::close(listenFd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    if (ctx) SSL_CTX_free(ctx);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // I/O on one accepted connection, plain or TLS.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    ssize_t Read(char* p, size_t n) {
      if (ssl) return SSL_read(ssl, p, static_cast<int>(n));
      return ::read(fd, p, n);
    }
    bool WriteAll(const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        ssize_t n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                        : ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    }
  };

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  bool ReadRequest(Conn& c, Received& r) {
    std::string data;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = c.Read(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > (1 << 20)) return false;
    }
    std::string head = data.substr(0, headerEnd);
    std::string rest = data.substr(headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers[Lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    size_t length = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::strtoul(it->second.c_str(), nullptr, 10);
    while (rest.size() < length) {
      ssize_t n = c.Read(buf, sizeof buf);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    r.body = rest.substr(0, length);
    return true;
  }

  void Serve(int fd) {
    Conn c{fd};
    if (tls) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        ::close(fd);
        return;
      }
    }
    Received r;
    bool keep = false;
    if (ReadRequest(c, r)) {
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      Reply reply = handler(r);
      if (reply.hold) {
        keep = true;
      } else {
        std::string out = base::Format("HTTP/1.1 %d Status\r\n", reply.status);
        bool hasType = false;
        for (const Header& h : reply.headers) {
          out += h.name + ": " + h.value + "\r\n";
          hasType = hasType || Lower(h.name) == "content-type";
        }
        if (!hasType && !reply.body.empty()) out += "Content-Type: application/json\r\n";
        out += base::Format("Content-Length: %d\r\nConnection: close\r\n\r\n", reply.body.size());
        out += reply.body;
        (void)c.WriteAll(out);
      }
    }
    if (c.ssl) {
      if (!keep) SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    if (keep) {
      std::lock_guard lock(mu);
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }

  void Loop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents) {
        int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd >= 0) {
          ::fcntl(fd, F_SETFD, FD_CLOEXEC);
          Serve(fd);
        }
      }
    }
  }
};

TestServer::TestServer(Handler handler, bool tls) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.handler = std::move(handler);
  s.tls = tls;
  if (tls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-https-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr || !MakeCertificate(tmpl)) return;
    s.dir = tmpl;
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(s.ctx, (tmpl + "/cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx, (tmpl + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
  }
  if (::pipe(s.wake) != 0) return;
  for (int fd : s.wake) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  s.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s.listenFd < 0) return;
  ::fcntl(s.listenFd, F_SETFD, FD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listenFd, 16) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  s.port = ntohs(addr.sin_port);
  s.tasks.Go("http-test-srv", [&s] { s.Loop(); });
}

TestServer::~TestServer() = default;

std::string TestServer::URL() const {
  if (impl_->port == 0) return {};
  return base::Format("%s://127.0.0.1:%d", impl_->tls ? "https" : "http", impl_->port);
}
int TestServer::Port() const { return impl_->port; }
std::string TestServer::CAFile() const { return impl_->dir.empty() ? std::string() : impl_->dir + "/cert.pem"; }
std::vector<Received> TestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
size_t TestServer::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

}  // namespace quillowmar::http::testing
