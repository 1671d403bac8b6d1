#include "base/env.h"

#include <stdlib.h>

extern char** environ;

namespace base::env {
namespace {

// Never destroyed: a thread may still start a child while the program exits.
std::shared_mutex& Mutex() {
  static std::shared_mutex* mu = new std::shared_mutex;
  return *mu;
}

std::optional<std::string> LookupUnlocked(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Locked::Locked() : lock_(Mutex()) {}

Reading::Reading() : lock_(Mutex()) {}

std::optional<std::string> Locked::Lookup(const char* name) const { return LookupUnlocked(name); }

std::string Locked::Get(const char* name) const { return LookupUnlocked(name).value_or(""); }

void Locked::Set(const char* name, std::string_view value) {
  ::setenv(name, std::string(value).c_str(), 1);
}

void Locked::Unset(const char* name) { ::unsetenv(name); }

// A read needs the lock only against changes: reads and child starts go on
// side by side. Taken exclusively, a read waited until no child was in its
// exec window, which with tools starting one after another could be long
// (the lock lets readers in ahead of a waiting writer): a view that reads a
// variable for each frame stalled while its tools started.
std::optional<std::string> Lookup(const char* name) {
  Reading hold;
  return LookupUnlocked(name);
}

std::string Get(const char* name) { return Lookup(name).value_or(""); }

void Set(const char* name, std::string_view value) { Locked().Set(name, value); }

void Unset(const char* name) { Locked().Unset(name); }

std::vector<std::string> Environ() {
  Reading hold;
  std::vector<std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars.emplace_back(*e);
  return vars;
}

}  // namespace base::env
