// quillowmar-agent: the endpoint agent.
#include <string>
#include <vector>

#include "agent/cmd/quillowmar-agent/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = quillowmar::cmd::run(args);
  if (!st) {
    quillowmar::cmd::reportFailure(st.error());
    return 1;
  }
  return 0;
}
