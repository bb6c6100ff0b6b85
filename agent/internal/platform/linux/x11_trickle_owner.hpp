// A test's own X client that owns CLIPBOARD and answers every request with
// INCR, one byte per piece, each piece `every` after the requestor took the
// last, until it is stopped, `pieces` went out or another client takes the
// clipboard. It stands for a slow or stuck clipboard owner on the display.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

struct _XDisplay;

namespace quillowmar::platform {

class TrickleOwner {
 public:
  // event, when given, is told "owner" once the clipboard is ours,
  // "request" at each request, "piece <n>" after each piece and "lost" when
  // another client took the clipboard; it runs on the owner's thread.
  TrickleOwner(const std::string& display, std::chrono::milliseconds every, int pieces,
               std::function<void(const std::string&)> event = nullptr);
  ~TrickleOwner();
  TrickleOwner(const TrickleOwner&) = delete;
  TrickleOwner& operator=(const TrickleOwner&) = delete;

  // Stop ends the answers; call it before the requestors' windows go.
  void Stop();
  bool Ok() const { return dpy_ != nullptr; }
  int Sent() const { return sent_.load(); }
  bool Lost() const { return lost_.load(); }

 private:
  void Serve();

  _XDisplay* dpy_ = nullptr;
  unsigned long win_ = 0;
  const std::chrono::milliseconds every_;
  const int pieces_;
  std::function<void(const std::string&)> event_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::atomic<int> sent_{0};
  std::thread th_;
};

}  // namespace quillowmar::platform
