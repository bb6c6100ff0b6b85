// Web and SSH answers of scanned devices: the response parser, the title,
// Server and realm extraction and the SSH version take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/netscan/device_text.hpp"
#include "agent/internal/netscan/http_get.hpp"
#include "agent/internal/netscan/identify.hpp"
#include "agent/internal/netscan/ssh_probe.hpp"
#include "agent/internal/netscan/web_probe.hpp"
#include "internal/base/format.hpp"

// Feeds one input to the readers of device text in turn and traps when a checked result breaks its
// bound: the body by bytes, the texts by valid UTF-8 and rune count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = netscan::parseHTTPResponse(in);
  if (r.body.size() > netscan::kBodyLimit) __builtin_trap();
  // When r.ok is false the raw input stands in for the body, so the extraction also runs on bytes
  // that form no usable response.
  auto w = netscan::webInfoOf(r.server, r.wwwAuthenticate, r.ok ? std::string_view(r.body) : in);
  if (!base::ValidUTF8(w.title) || base::RuneCount(w.title) > 80) __builtin_trap();
  if (!base::ValidUTF8(w.server) || base::RuneCount(w.server) > 60) __builtin_trap();
  if (!base::ValidUTF8(w.realm) || base::RuneCount(w.realm) > 60) __builtin_trap();
  // The limit counts runes, not bytes: 240 two-byte characters fill 480 bytes and still pass.
  std::string c = netscan::clean(in, 240);
  if (!base::ValidUTF8(c) || base::RuneCount(c) > 240) __builtin_trap();
  std::string ssh = netscan::sshVersionOf(in);
  if (!base::ValidUTF8(ssh) || base::RuneCount(ssh) > 60) __builtin_trap();
  (void)netscan::hostLike(in);
  (void)netscan::guessVendor(in);
  return 0;
}
