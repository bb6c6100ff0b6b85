// Argon2id through libsodium. The hash string is built and parsed here by
// hand, since its form is fixed byte by byte.
#include "internal/password/password.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "internal/base/format.hpp"

namespace quillowmar::password {

using base::Error;
using base::Fail;

namespace {

// sodiumReady initialises libsodium once; later calls see the first result.
bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

const std::string& paramField() {
  static const std::string f = base::Format("m=%d,t=%d,p=%d", kMemoryKiB, kPasses, kLanes);
  return f;
}

std::string encode64(const uint8_t* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// decode64 decodes standard Base64 without padding into exactly want bytes.
// Padding, other characters and nonzero unused trailing bits are refused.
bool decode64(std::string_view text, uint8_t* out, size_t want) {
  std::vector<uint8_t> buf(text.size() * 3 / 4 + 3);
  size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return false;
  }
  if (end != text.data() + text.size() || n != want) return false;
  std::copy_n(buf.begin(), want, out);
  return true;
}

// split cuts s at every '$'.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto i = s.find('$');
    fields.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return fields;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

base::Status deriveKey(std::string_view password, const uint8_t* salt, std::array<uint8_t, kKeyLen>& key) {
  sodiumReady();
  if (crypto_pwhash_argon2id(key.data(), key.size(), password.data(), password.size(), salt, kPasses,
                             size_t{kMemoryKiB} * 1024, crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
    return Fail(Error("derive password key: out of memory"));
  }
  return base::Ok();
}

base::Result<std::string> hashWithSalt(std::string_view password, const std::array<uint8_t, kSaltLen>& salt) {
  std::array<uint8_t, kKeyLen> key{};
  if (auto st = deriveKey(password, salt.data(), key); !st) return Fail(st.error());
  std::string out = "$argon2id$v=19$" + paramField() + "$" + encode64(salt.data(), salt.size()) + "$" +
                    encode64(key.data(), key.size());
  sodium_memzero(key.data(), key.size());
  return out;
}

base::Result<std::string> Hash(std::string_view password) {
  if (password.size() < kMinLen || password.size() > kMaxLen) {
    return Fail(Error("password must be 12 to 1024 bytes"));
  }
  if (!sodiumReady()) {
    return Fail(base::Errorf("generate password salt: %w", Error("the random source could not be initialised")));
  }
  std::array<uint8_t, kSaltLen> salt{};
  randombytes_buf(salt.data(), salt.size());
  return hashWithSalt(password, salt);
}

base::Result<bool> Verify(std::string_view password, std::string_view hash) {
  if (password.size() > kMaxLen) return false;
  auto f = split(hash);
  if (f.size() != 6 || !f[0].empty() || f[1] != "argon2id" || f[2] != "v=19") {
    return Fail(Error("invalid password hash"));
  }
  if (f[3] != paramField()) return Fail(Error("unsupported password hash parameters"));
  std::array<uint8_t, kSaltLen> salt{};
  if (!decode64(f[4], salt.data(), salt.size())) return Fail(Error("invalid password salt"));
  std::array<uint8_t, kKeyLen> want{};
  if (!decode64(f[5], want.data(), want.size())) return Fail(Error("invalid password key"));
  std::array<uint8_t, kKeyLen> got{};
  if (auto st = deriveKey(password, salt.data(), got); !st) return Fail(st.error());
  bool match = sodium_memcmp(got.data(), want.data(), kKeyLen) == 0;
  sodium_memzero(got.data(), got.size());
  return match;
}

bool ValidHash(std::string_view hash) { return Verify("", hash).has_value(); }

}  // namespace quillowmar::password
