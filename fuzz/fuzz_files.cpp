// The agent's own files can be damaged or edited by hand: agent.json and the
// host password hash must be refused with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/winsvc/config.hpp"
#include "internal/base/json.hpp"
#include "internal/password/password.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto cfg = base::json::Decode<winsvc::Config>(in)) {
    auto [server, changed] = winsvc::migrateServer(cfg->Server);
    if (!changed && server != cfg->Server) __builtin_trap();
    (void)winsvc::WSURL(server, "/ws/agent");
  }
  // Only malformed hashes: a well-formed one would run a full derivation.
  if (!password::ValidHash(in)) {
    auto r = password::Verify("correct horse battery", in);
    if (r.has_value()) __builtin_trap();
  }
  return 0;
}
