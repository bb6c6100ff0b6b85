// The one-time move of an earlier build's folder into this system's
// folders: file by file, never replacing a file, nothing lost when the
// process dies at any point.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/winsvc/config.hpp"

namespace quillowmar::winsvc {

// MigrationReport says what a migration did, as log lines.
struct MigrationReport {
  int moved = 0;                   // files now in the new folders
  bool legacyRemoved = false;      // the old folder is gone
  std::vector<std::string> lines;  // one per file left behind or folder refused, and a summary
};

// MigrationHooks are for tests: before is called before every change to
// the file system (a test ends the process there); copyAcross takes the path
// a move between two file systems takes.
struct MigrationHooks {
  std::function<void()> before;
  bool copyAcross = false;
};

// migrateFolder moves the files an earlier build kept in legacy into to:
// agent.json, host-password.hash and update-status.json into to.config,
// helper.log, helper.log.1 and host.log into to.logs (each folder made with
// ProtectDir). Each file is moved on its own in one step (a rename or a
// hard link that never replaces; across file systems a synced copy linked
// into place), then the old name goes. A name that exists in both places
// with the same content (a move cut short) loses the old name; with other
// content both stay and a line says so. Files of another user, links and
// unknown names stay where they are. An emptied legacy folder is removed,
// and so are its parents "Application Support" and "Library" when that
// leaves them empty. A legacy folder that is missing does nothing; one that
// is a link or another user's is left alone with a line.
MigrationReport migrateFolder(const std::string& legacy, const Dirs& to, const MigrationHooks& hooks = {});

// MigrateLegacyFolder runs migrateFolder from legacyDirFor(homeDir()) to
// this system's folders; on the Mac, whose folder has not moved, it does
// nothing.
MigrationReport MigrateLegacyFolder();

}  // namespace quillowmar::winsvc
