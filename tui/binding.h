// Key bindings: the keys that trigger an action and the text that explains
// them in a help line.
#pragma once

#include <string>
#include <vector>

#include "tui/runtime.h"

namespace tui {

// Binding: an action's keys (by the runtime's key names, see KeyMsg) and its
// help: a short key label ("↑/k") and a description ("up"). A disabled
// binding matches nothing and is left out of help lines.
struct Binding {
  std::vector<std::string> Keys;
  std::string HelpKey;
  std::string HelpDesc;
  bool Enabled = true;

  // Matches: whether the binding is enabled and `key` is one of its keys.
  bool Matches(const KeyMsg& key) const;
  bool Matches(const std::string& key) const;
};

// NewBinding: a binding of `keys` with help text; the key label defaults to
// the first key's name.
Binding NewBinding(std::vector<std::string> keys, std::string helpDesc, std::string helpKey = "");

}  // namespace tui
