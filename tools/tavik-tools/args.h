// The stand-in's command-line scanner. Flags may come anywhere on the line and
// in any order; a value flag takes the next word whatever it looks like (a
// character named "-x" is a value, not a flag); "--name=value" works too.
// Words that are not flags are the positional words, in order.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"

namespace standin {

struct Invocation {
  std::vector<std::string> words;                // positional words, command first
  std::map<std::string, std::string> values;     // value flags (last one wins)
  std::set<std::string> switches;                // boolean flags that were given

  bool Has(const std::string& name) const { return values.count(name) > 0 || switches.count(name) > 0; }
  std::string Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
};

// ScanArgs: the arguments after the program name. Errors (Go's flag texts):
// "flag provided but not defined: -x", "flag needs an argument: -x",
// "invalid boolean value \"v\" for -x".
base::Result<Invocation> ScanArgs(const std::vector<std::string>& args);

// The flags a command accepts; ScanArgs knows every flag of every command.
base::Status CheckFlags(const Invocation& inv, const std::set<std::string>& allowed);

}  // namespace standin
