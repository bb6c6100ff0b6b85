// The user's folders as every desktop of this platform family finds them:
// the home folder, folders made with their parents, and the roots of the
// file browser (the home folders, then the entries of the volume folders).
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.hpp"

namespace quillowmar::protocol {
struct Entry;
}

namespace quillowmar::platform {

bool IsDir(const std::string& path);
// Join puts name below dir with one slash between.
std::string Join(const std::string& dir, const std::string& name);
// PasswdEntry looks up the account of the real user: its home folder and name.
bool PasswdEntry(std::string* home, std::string* name);
// HomeDir is $HOME, or the home folder of the user's account when $HOME is
// not set.
base::Result<std::string> HomeDir();
// MakeDirs creates the folder and its missing parents with the mode.
base::Status MakeDirs(const std::string& path, unsigned mode);
// UserRoots lists Desktop, Documents and Downloads below home and home
// itself, those that are folders, then the entries of each volume folder in
// byte order (a volume folder that cannot be read is left out).
std::vector<protocol::Entry> UserRoots(const std::string& home, const std::vector<std::string>& volumeDirs);

}  // namespace quillowmar::platform
