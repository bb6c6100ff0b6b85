// CapturedLog is a logger writing into a pipe the test reads: Text is all
// that was logged so far, Wait polls until a text shows up in it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/logger.hpp"
#include "internal/testsupport/eventually.hpp"

namespace quillowmar::testsupport {

class CapturedLog {
 public:
  CapturedLog() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      ::fcntl(p[0], F_SETFL, O_NONBLOCK);
      rd_ = p[0];
      log = std::make_shared<base::Logger>(p[1], true);
    } else {
      log = base::Logger::Discard();
    }
  }
  ~CapturedLog() {
    if (rd_ >= 0) ::close(rd_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Text is everything logged until now.
  std::string Text() {
    char buf[4096];
    for (ssize_t n; rd_ >= 0 && (n = ::read(rd_, buf, sizeof buf)) > 0;) all_.append(buf, static_cast<size_t>(n));
    return all_;
  }
  // Wait reports whether the log holds the text within the limit.
  bool Wait(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually([&] { return Text().find(text) != std::string::npos; }, limit, std::chrono::milliseconds(2));
  }

  base::LoggerPtr log;

 private:
  int rd_ = -1;
  std::string all_;
};

}  // namespace quillowmar::testsupport
