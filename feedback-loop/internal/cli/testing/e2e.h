// Helpers for end-to-end tests that run the built programs as a user would.
//
//   vesk::e2e::TempDir dir;
//   vesk::e2e::MakeProject(dir.Path());
//   vesk::e2e::RunOptions opts;
//   opts.Dir = dir.Path();
//   auto r = vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), {"doctor"}, opts);
//   EXPECT_EQ(r.Status, 0);
//   EXPECT_EQ(r.Stdout, "...");
//
// Header-only, for test binaries: failures of the helpers themselves throw
// std::runtime_error, which GoogleTest reports as a failed test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vesk::e2e {

// Program: the path of a built program, e.g. Program("tavik-vesk").
inline std::string Program(const std::string& name) {
#ifdef TAVIK_BIN_DIR
  return std::string(TAVIK_BIN_DIR) + "/" + name;
#else
  return name;
#endif
}

struct RunOptions {
  // Working directory of the child; empty keeps the test's. The child's PWD is
  // set to it too, so paths keep the spelling given here.
  std::string Dir;
  // Environment changes on top of the test's environment: "KEY=VALUE" sets,
  // "KEY" alone removes.
  std::vector<std::string> Env;
  // Written to the child's standard input, which is then closed.
  std::string Stdin;
};

struct RunResult {
  std::string Stdout;
  std::string Stderr;
  // Exit status; 128 + signal number when the child was killed by a signal.
  int Status = -1;
};

namespace internal {

inline void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline std::vector<std::string> buildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!opts.Dir.empty()) env["PWD"] = opts.Dir;
  for (const auto& kv : opts.Env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      env.erase(kv);
    } else {
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace internal

// Run: starts `program` with `args` (no shell) and collects both output
// streams separately until it ends.
inline RunResult Run(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts = {}) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(inPipe, O_CLOEXEC) != 0) {
    internal::fail("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.Dir.c_str());

  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = internal::buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with SIGPIPE at its default whatever the test set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // Feeding a child that exits early must not kill the test.
  if (!opts.Stdin.empty()) ::signal(SIGPIPE, SIG_IGN);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    errno = rc;
    internal::fail("spawn " + program);
  }

  RunResult result;
  size_t inOffset = 0;
  int inFd = inPipe[1];
  if (opts.Stdin.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  char buf[65536];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      internal::fail("poll");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = ::write(inFd, opts.Stdin.data() + inOffset, opts.Stdin.size() - inOffset);
        if (w > 0) inOffset += static_cast<size_t>(w);
        if (w < 0 && errno == EAGAIN) continue;
        if (w < 0 || inOffset == opts.Stdin.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      int& fd = fds[i].fd == outFd ? outFd : errFd;
      std::string& sink = fds[i].fd == outFd ? result.Stdout : result.Stderr;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) internal::fail("waitpid");
  }
  if (WIFEXITED(status)) {
    result.Status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Status = 128 + WTERMSIG(status);
  }
  return result;
}

// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with everything
// in it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/tavik-e2e-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) internal::fail("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Sub: the path of `rel` inside the directory (not created).
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// WriteFile: writes `content` to `path`, creating missing parent directories.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) internal::fail("open " + path);
  f << content;
  if (!f.flush()) internal::fail("write " + path);
}

// ReadFile: the whole file, or throws.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) internal::fail("open " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// MakeDir: creates `path` with missing parents.
inline void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }

// CopyTree: copies the directory `from` (e.g. a fixture under testdata/) to
// `to`, recursively.
inline void CopyTree(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

// A minimal story graph and screenplay that make a directory a project.
inline constexpr const char* kMinimalStoryJSON = R"({"schemaVersion": "1.0.0"})";
inline constexpr const char* kMinimalFountain = "INT. ROOM - DAY\n\nA room.\n";

// MakeProject: the two marker files in `root`, with the given content.
inline void MakeProject(const std::string& root, const std::string& storyJSON = kMinimalStoryJSON,
                        const std::string& fountain = kMinimalFountain) {
  WriteFile(root + "/story/story.json", storyJSON);
  WriteFile(root + "/text.fountain", fountain);
}

}  // namespace vesk::e2e
