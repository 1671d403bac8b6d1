/*
 * Turns the words after the program name into an Invocation: positional words in order, value
 * flags into a map and boolean flags into a set, checked against two fixed name tables that cover
 * every command. CheckFlags then narrows an already scanned Invocation to one command's allowed
 * names, so ScanArgs must run first.
 */
#include "tools/tavik-tools/args.h"

namespace standin {

namespace {

// Allocated once and never freed, so the returned reference stays valid even during static
// destruction.
const std::set<std::string>& valueFlags() {
  static const auto* flags = new std::set<std::string>{
      "output",    "format",        "threshold",       "type",      "scene-id",  "scene",
      "sort",      "limit",         "offset",          "filter-char", "filter-location",
      "id",        "provider",      "api-key",         "config",    "log-level", "log-format",
      "log-file",  "character-id",  "location-id"};
  return *flags;
}

const std::set<std::string>& boolFlags() {
  static const auto* flags =
      new std::set<std::string>{"json", "no-consolidate", "verbose", "save", "force", "help"};
  return *flags;
}

}  // namespace

base::Result<Invocation> ScanArgs(const std::vector<std::string>& args) {
  Invocation inv;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Everything after a lone "--" is positional, even words that start with a dash; the "--"
    // itself is dropped.
    if (word == "--") {
      inv.words.insert(inv.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" or any word not starting with a dash is a positional word.
    if (word.size() < 2 || word[0] != '-') {
      inv.words.push_back(word);
      continue;
    }
    // One or two leading dashes count alike, so "-type" and "--type" both give the name "type".
    std::string name = word.substr(word[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // An "=" splits name from value, e.g. "--format=json" gives name "format" and value "json",
    // and a value flag then takes no next word.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (valueFlags().count(name) > 0) {
      if (!hasValue) {
        if (i + 1 >= args.size()) return base::Error("flag needs an argument: -" + name);
        // The next word is taken whatever it looks like, so "--filter-char -x" stores the value
        // "-x".
        value = args[++i];
      }
      // A repeated value flag overwrites the earlier one.
      inv.values[name] = value;
    } else if (boolFlags().count(name) > 0) {
      // A bare flag, "true" or "1" turns the switch on; "false" or "0" removes one set earlier on
      // the line, so "--json --json=false" leaves it off.
      if (!hasValue || value == "true" || value == "1") {
        inv.switches.insert(name);
      } else if (value == "false" || value == "0") {
        inv.switches.erase(name);
      } else {
        return base::Error("invalid boolean value \"" + value + "\" for -" + name);
      }
    } else {
      return base::Error("flag provided but not defined: -" + name);
    }
  }
  return inv;
}

base::Status CheckFlags(const Invocation& inv, const std::set<std::string>& allowed) {
  for (const auto& [name, value] : inv.values) {
    if (allowed.count(name) == 0) return base::Error("flag provided but not defined: -" + name);
  }
  for (const auto& name : inv.switches) {
    // "help" passes for every command, so any command can be asked for help.
    if (allowed.count(name) == 0 && name != "help") {
      return base::Error("flag provided but not defined: -" + name);
    }
  }
  return base::Status::Ok();
}

}  // namespace standin
