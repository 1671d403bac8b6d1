// The topics one endpoint is subscribed to.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ipc {

// daemonTopicFilter: a set of topic names behind its own lock; any thread may
// call any method. A new filter is empty, and an empty filter matches nothing.
// Names are not validated here (the subscription methods refuse unsupported
// ones first); each given topic is trimmed and blank ones are skipped.
class daemonTopicFilter {
 public:
  // Set: replaces the whole set; returns the accepted topics sorted in byte order.
  std::vector<std::string> Set(const std::vector<std::string>& topics);
  // Add / Remove: change the set; return it sorted. Removing an absent topic
  // changes nothing.
  std::vector<std::string> Add(const std::vector<std::string>& topics);
  std::vector<std::string> Remove(const std::vector<std::string>& topics);
  // Current: the set sorted in byte order (empty, never absent, when none).
  std::vector<std::string> Current() const;
  // Match: exact, case-sensitive membership of the untrimmed topic.
  bool Match(std::string_view topic) const;

 private:
  // REQUIRES: mu_ held.
  std::vector<std::string> currentLocked() const;

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> topics_;  // guarded by mu_
};

}  // namespace vesk::ipc
