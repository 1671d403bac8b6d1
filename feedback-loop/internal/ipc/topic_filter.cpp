/*
 * Keeps one endpoint's topic set: every public method holds mu_ for its whole body, trims each
 * given name and skips blank ones, and Set, Add, Remove and Current return a sorted copy taken by
 * currentLocked before the lock is released.
 */
#include "internal/ipc/topic_filter.h"

#include "base/text.h"

namespace vesk::ipc {

std::vector<std::string> daemonTopicFilter::Set(const std::vector<std::string>& topics) {
  std::lock_guard lock(mu_);
  // Clearing first makes the set exactly these topics: {" a ", "", "a"} leaves just {"a"}.
  topics_.clear();
  for (const std::string& t : topics) {
    std::string_view name = base::text::TrimSpace(t);
    if (!name.empty()) topics_.emplace(name);
  }
  return currentLocked();
}

std::vector<std::string> daemonTopicFilter::Add(const std::vector<std::string>& topics) {
  std::lock_guard lock(mu_);
  for (const std::string& t : topics) {
    std::string_view name = base::text::TrimSpace(t);
    if (!name.empty()) topics_.emplace(name);
  }
  return currentLocked();
}

std::vector<std::string> daemonTopicFilter::Remove(const std::vector<std::string>& topics) {
  std::lock_guard lock(mu_);
  for (const std::string& t : topics) {
    std::string_view name = base::text::TrimSpace(t);
    if (name.empty()) continue;
    // The std::less<> comparator lets find take the string_view directly, with no temporary
    // string.
    auto it = topics_.find(name);
    if (it != topics_.end()) topics_.erase(it);
  }
  return currentLocked();
}

std::vector<std::string> daemonTopicFilter::Current() const {
  std::lock_guard lock(mu_);
  return currentLocked();
}

bool daemonTopicFilter::Match(std::string_view topic) const {
  std::lock_guard lock(mu_);
  return topics_.find(topic) != topics_.end();
}

std::vector<std::string> daemonTopicFilter::currentLocked() const {
  // The set iterates in byte order, so the copy is already sorted.
  return std::vector<std::string>(topics_.begin(), topics_.end());
}

}  // namespace vesk::ipc
