// Driving models in tests with keys, as the program would.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/runtime.h"

namespace tui::testing {

// Key: a key as the program sends it. A printable key (one character: "a",
// " ", "é", "日") types itself; a named key ("up", "ctrl+d", "enter") types
// nothing.
inline KeyMsg Key(const std::string& name) {
  size_t len = 0;
  if (!name.empty()) {
    auto lead = static_cast<unsigned char>(name[0]);
    len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  }
  bool printable = len != 0 && len == name.size() && static_cast<unsigned char>(name[0]) >= 0x20 &&
                   name[0] != 0x7f;
  return KeyMsg{name, printable ? name : ""};
}

// Press: sends the keys to `model` in order (anything with Update(const Msg&)
// returning a Cmd) and returns the commands it answered with, empty ones
// dropped.
template <class M>
std::vector<Cmd> Press(M& model, const std::vector<std::string>& keys) {
  std::vector<Cmd> cmds;
  for (const std::string& k : keys) {
    if (Cmd c = model.Update(Key(k))) cmds.push_back(std::move(c));
  }
  return cmds;
}

// PressQuietly: Press for widgets that answer keys with no command; a test
// failure names the key that returned one.
template <class M>
void PressQuietly(M& model, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) EXPECT_FALSE(model.Update(Key(k))) << "key " << k;
}

}  // namespace tui::testing
