// Host password hashes: Argon2id strings of one fixed form,
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<key>", salt and key in standard
// Base64 without padding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace quillowmar::password {

inline constexpr uint32_t kMemoryKiB = 19456;
inline constexpr uint32_t kPasses = 2;
inline constexpr uint32_t kLanes = 1;
inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kMinLen = 12;    // bytes
inline constexpr size_t kMaxLen = 1024;  // bytes

// Hash derives a new hash string for a password of 12 to 1024 bytes, with a
// fresh random salt.
base::Result<std::string> Hash(std::string_view password);

// Verify reports whether the password matches the hash string. A malformed or
// unsupported string is an error; a wrong password is false without error.
// A password over 1024 bytes never matches and derives nothing.
base::Result<bool> Verify(std::string_view password, std::string_view hash);

// ValidHash reports whether the string has the one accepted form (it derives
// once, with the empty password).
bool ValidHash(std::string_view hash);

// hashWithSalt formats the hash string of a password with the given salt;
// Hash draws the salt, tests use fixed ones.
base::Result<std::string> hashWithSalt(std::string_view password, const std::array<uint8_t, kSaltLen>& salt);

// deriveKey is the raw derivation with the fixed parameters.
base::Status deriveKey(std::string_view password, const uint8_t* salt, std::array<uint8_t, kKeyLen>& key);

}  // namespace quillowmar::password
