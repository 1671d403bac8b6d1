// The process environment, read and changed under one lock.
//
// getenv(3) and setenv(3) are not safe against each other on different
// threads, and a child started while a variable changes could copy a torn
// environment. Code that changes variables while threads run (the workbench
// publishes its daemon's socket this way) goes through here, and
// base::process starts every child under the same lock, held for reading so
// that children start side by side. The variables are set with setenv(3),
// not kept in a private copy, so children inherit them.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base::env {

// Lookup: the variable's value; nullopt when it is unset (an empty value is
// set). Go: os.LookupEnv.
std::optional<std::string> Lookup(const char* name);

// Get: the value, or "" when unset. Go: os.Getenv.
std::string Get(const char* name);

// Set / Unset: setenv(3) / unsetenv(3) under the lock. Go: os.Setenv,
// os.Unsetenv.
void Set(const char* name, std::string_view value);
void Unset(const char* name);

// Environ: a copy of the whole environment as "KEY=VALUE" entries, in the
// order the process holds them, taken while no variable changes; what a
// child is given with additions of its own. Go: os.Environ.
std::vector<std::string> Environ();

// Locked: holds the lock for reads and changes that belong together, so no
// other thread sees some of them done and others not. While one is alive on a
// thread, that thread must use its methods, not the functions above (the lock
// is not recursive).
//
//   env::Locked vars;
//   vars.Set("TAVIK_VESK_SOCKET", path);
//   vars.Set("TAVIK_VESK_NETWORK", "unix");
class Locked {
 public:
  Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  std::optional<std::string> Lookup(const char* name) const;
  std::string Get(const char* name) const;
  void Set(const char* name, std::string_view value);
  void Unset(const char* name);

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Reading: holds the lock for reading only, while a child copies the
// environment: no variable changes meanwhile, but any number of threads may
// hold a Reading at once. Starting a child waits for its exec, a few
// milliseconds on a busy machine, so one start at a time would bound how
// many tools a second a program can run. Like Locked, not recursive.
class Reading {
 public:
  Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace base::env
