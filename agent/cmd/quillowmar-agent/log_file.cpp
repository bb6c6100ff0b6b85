#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "agent/cmd/quillowmar-agent/modes.hpp"

namespace quillowmar::cmd {

base::LoggerPtr openLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogSize) {
    std::string old = path + ".1";
    (void)std::rename(path.c_str(), old.c_str());  // replaces an older ".1"
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Logger::Discard();
  return std::make_shared<base::Logger>(fd, true);
}

}  // namespace quillowmar::cmd
