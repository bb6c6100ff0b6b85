#include "internal/inventory/inventory.hpp"

namespace quillowmar::inventory {

bool Active(const std::string& state) {
  return state == "searching" || state == "downloading" || state == "installing";
}

UpdateRun NewRun(const std::string& action, const std::string& technician, int64_t nowUnix) {
  UpdateRun r;
  r.Action = action;
  r.State = "searching";  // an install starts with a search too
  r.Message = "Suche nach Updates \u2026";
  r.Technician = technician;
  r.StartedAt = nowUnix;
  return r;
}

}  // namespace quillowmar::inventory
