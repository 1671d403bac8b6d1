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

std::optional<std::string> Lookup(const char* name) { return Locked().Lookup(name); }

std::string Get(const char* name) { return Locked().Get(name); }

void Set(const char* name, std::string_view value) { Locked().Set(name, value); }

void Unset(const char* name) { Locked().Unset(name); }

std::vector<std::string> Environ() {
  Reading hold;
  std::vector<std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars.emplace_back(*e);
  return vars;
}

}  // namespace base::env
