// Xvfb runs one X server for a test or benchmark: it picks a free display
// number and reports it through -displayfd once it accepts clients.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace quillowmar::testsupport {

class Xvfb {
 public:
  // Start returns nullptr when Xvfb is missing or does not come up.
  static std::unique_ptr<Xvfb> Start(const std::string& size = "1920x1080x24");
  ~Xvfb() { Kill(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& Display() const { return display_; }
  void Kill();

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace quillowmar::testsupport
