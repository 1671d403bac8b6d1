/*
 * Matches a key name against a binding's key list only while it is enabled, and builds bindings
 * whose help label falls back to the first key name.
 */
#include "tui/binding.h"

#include <algorithm>

namespace tui {

bool Binding::Matches(const std::string& key) const {
  return Enabled && std::find(Keys.begin(), Keys.end(), key) != Keys.end();
}

bool Binding::Matches(const KeyMsg& key) const { return Matches(key.Key); }

Binding NewBinding(std::vector<std::string> keys, std::string helpDesc, std::string helpKey) {
  Binding b;
  if (helpKey.empty() && !keys.empty()) helpKey = keys.front();
  b.Keys = std::move(keys);
  b.HelpKey = std::move(helpKey);
  b.HelpDesc = std::move(helpDesc);
  return b;
}

}  // namespace tui
