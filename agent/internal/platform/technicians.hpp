// technicians keeps the sessions an interface shows in its banner: the
// technician of each session in start order, with the callback that
// disconnects it. Not synchronised: its owner guards it with its own lock.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillowmar::platform {

class technicians {
 public:
  // Started adds a session at the end of the order, or replaces the
  // technician and callback of a known one in its place.
  void Started(const std::string& sessionID, std::string technician, std::function<void()> disconnect) {
    if (!sessions_.contains(sessionID)) order_.push_back(sessionID);
    sessions_[sessionID] = entry{std::move(technician), std::move(disconnect)};
  }
  void Ended(const std::string& sessionID) {
    sessions_.erase(sessionID);
    if (auto it = std::find(order_.begin(), order_.end(), sessionID); it != order_.end()) order_.erase(it);
  }
  // Names is the technicians in start order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& id : order_) {
      if (auto it = sessions_.find(id); it != sessions_.end()) names.push_back(it->second.technician);
    }
    return names;
  }
  // Disconnects is every session's callback that is set.
  std::vector<std::function<void()>> Disconnects() const {
    std::vector<std::function<void()>> fns;
    for (const auto& [id, s] : sessions_) {
      if (s.disconnect) fns.push_back(s.disconnect);
    }
    return fns;
  }
  const std::vector<std::string>& Order() const { return order_; }

 private:
  struct entry {
    std::string technician;
    std::function<void()> disconnect;
  };
  std::vector<std::string> order_;
  std::map<std::string, entry> sessions_;
};

}  // namespace quillowmar::platform
