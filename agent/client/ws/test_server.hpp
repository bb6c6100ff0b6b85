// In-process WebSocket server for tests: plain ws on 127.0.0.1 at a random
// port. It records every upgrade request, can refuse upgrades with an HTTP
// status, and hands each accepted connection to the test as a ws::Conn.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/client/ws/websocket.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::testsupport {

struct UpgradeRequest {
  std::string target;               // path and query as requested
  std::vector<ws::Header> headers;  // in the order received
  // Header is the first value of the named header (any letter case), or "".
  std::string Header(std::string_view name) const;
};

class WsTestServer {
 public:
  WsTestServer();
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int Port() const;
  // URL is the server URL as the agent is configured with: "http://127.0.0.1:<port>".
  std::string URL() const;
  // WsURL is "ws://127.0.0.1:<port>" followed by path (path starts with "/").
  std::string WsURL(std::string_view path = "/") const;

  // RejectWith makes the following upgrades end with this HTTP status instead
  // of 101; 0 accepts again.
  void RejectWith(int http_status);

  // StallMidFrame makes the following upgrades whose target starts with
  // target_prefix (empty: none) stall: each is answered with 101, then gets
  // the first bytes of a text frame that announces more, and nothing after;
  // the server neither reads nor writes on it again until it is destroyed.
  // Such connections are not handed to Accept; Requests lists them.
  void StallMidFrame(std::string target_prefix);

  // Accept waits for the next accepted WebSocket (any path) and returns it
  // with its request.
  base::Result<std::pair<std::unique_ptr<ws::Conn>, UpgradeRequest>> Accept(const base::Ctx& ctx);

  // Requests lists every upgrade request seen, accepted or not.
  std::vector<UpgradeRequest> Requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillowmar::testsupport
