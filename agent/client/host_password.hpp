// The host password file: the rules for a new password, saving it as a hash,
// and storing a provisioned hash. Used by the control connection and the
// command line.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace quillowmar::client {

// CheckHostPasswordEntry checks a new password as typed; the error carries
// the German text to show.
base::Status CheckHostPasswordEntry(std::string_view password);

// SaveHostPassword hashes the password and stores the hash at path (0600,
// replaced atomically).
base::Status SaveHostPassword(const std::string& path, std::string_view password);

// SaveInitialHostPasswordHash stores a provisioned hash string at path unless
// a file exists there already (an existing password always wins).
base::Status SaveInitialHostPasswordHash(const std::string& path, std::string_view hash);

// readHostPasswordHash returns the hash in the file (ReadPrivateFile: a
// folder or file not of this user's own is refused), without one line break
// at its end, which tools write); a missing file
// is an error of kind kNotExist.
base::Result<std::string> readHostPasswordHash(const std::string& path);

// blankSecret overwrites the text's bytes and empties it.
void blankSecret(std::string& s);

}  // namespace quillowmar::client
