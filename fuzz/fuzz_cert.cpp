// Certificates presented by scanned devices (HTTPS, RDP): the names taken
// from any parsable certificate are host-like and clean.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "agent/internal/netscan/device_text.hpp"
#include "agent/internal/netscan/web_probe.hpp"
#include "internal/base/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillowmar;
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (!cert) return 0;
  auto [name, org] = netscan::certNames(cert);
  X509_free(cert);
  if (!name.empty() && !netscan::hostLike(name)) __builtin_trap();
  if (!base::ValidUTF8(org) || base::RuneCount(org) > 60) __builtin_trap();
  return 0;
}
