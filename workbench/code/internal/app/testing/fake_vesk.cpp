// A fake tavik-vesk for the daemon child's tests: it takes the daemon's
// command line and misbehaves in the ways the real daemon cannot be made to.
// Put on PATH as "tavik-vesk"; TAVIK_FAKE_VESK_MODE chooses:
//
//   silent    never creates its socket; ignores SIGTERM
//   stubborn  listens, answers every request with {"ok":true} and goes on
//             serving, "vesk.stop" included; ignores SIGTERM
//   serve     a minimal daemon: "vesk.getStatus" names the --project path as
//             given, "vesk.getCapabilities" lists "vesk.analyze", other
//             methods succeed; "vesk.stop" answers and exits 0
//   exit      writes $TAVIK_FAKE_VESK_STDERR (when set) to standard error and
//             exits with status $TAVIK_FAKE_VESK_EXIT
//
// Every mode first appends its arguments, one JSON list per line, to
// $TAVIK_FAKE_VESK_ARGS when that is set. The listening modes serve each
// connection on a thread of its own, and append each request they read to
// $TAVIK_FAKE_VESK_REQUESTS (when set) as {"id":...,"method":...,"pid":<own pid>}. With
// $TAVIK_FAKE_VESK_LOCK set, "serve" takes the package's lock as the daemon
// does (metadata/.tavik-vesk.daemon.lock, naming its pid, under its flock;
// exit status 5 when another holds it) and removes it at "vesk.stop". A "serve" fake that gets SIGTERM
// creates the file $TAVIK_FAKE_VESK_SIGNALLED names (when set) as it ends. With $TAVIK_FAKE_VESK_LISTEN_AFTER_MS
// the listening modes bind their socket, then wait that long before they
// listen: connects in between are refused, as they may be with the daemon.
// With $TAVIK_FAKE_VESK_LISTEN_GATE they bind, then listen only once that
// file exists (a daemon slow to start for as long as a test needs). A
// listener that cannot bind exits with status 3 and "Error: failed to
// create UDS listener: <error>", as the daemon does. Whatever happens, it
// ends by itself after 60 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unixsock.h"

namespace {

void say(int fd, const std::string& text) { (void)base::fd::WriteAll(fd, text, ""); }

std::string argAfter(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

// serveOne: answers the requests of one connection, one line each; true when
// the daemon should stop.
bool serveOne(base::Fd conn, const std::string& mode, const std::string& project) {
  const std::string requests = base::env::Get("TAVIK_FAKE_VESK_REQUESTS");
  std::string buffered;
  char buf[4096];
  for (;;) {
    size_t nl = buffered.find('\n');
    if (nl == std::string::npos) {
      base::Result<size_t> n = base::fd::Read(conn.get(), buf, "");
      if (!n || *n == 0) return false;
      buffered.append(buf, *n);
      continue;
    }
    std::string line = buffered.substr(0, nl);
    buffered.erase(0, nl + 1);
    base::Result<nlohmann::json> req = base::json::Parse(line);
    std::string method = req && req->is_object() ? req->value("method", "") : "";
    if (!requests.empty()) {
      nlohmann::json id = req && req->is_object() ? req->value("id", nlohmann::json()) : nlohmann::json();
      (void)base::files::AppendLine(
          requests, nlohmann::json{{"id", id}, {"method", method}, {"pid", ::getpid()}}.dump());
    }
    nlohmann::json result = nlohmann::json::object();
    if (mode == "serve" && method == "vesk.getStatus") result["project"] = project;
    if (mode == "serve" && method == "vesk.getCapabilities") {
      result["methods"] = {"vesk.ping", "vesk.getStatus", "vesk.analyze", "vesk.stop"};
    }
    if (method == "vesk.stop") result["stopping"] = true;
    nlohmann::json res = {{"v", 1}, {"type", "res"}, {"ok", true}, {"result", result}};
    if (req && req->is_object() && req->contains("id")) res["id"] = (*req)["id"];
    (void)base::unixsock::SendAll(conn.get(), base::json::Encode(res) + "\n");
    if (mode == "serve" && method == "vesk.stop") return true;
  }
}

// bindThenListen: a socket bound at `path` that listens only after `wait`,
// and once the file `gate` exists when one is named.
base::Result<base::Fd> bindThenListen(const std::string& path, std::chrono::milliseconds wait,
                                      const std::string& gate) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Error::FromErrno("socket", path, errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Error::FromErrno("bind", path, errno);
  }
  std::this_thread::sleep_for(wait);
  while (!gate.empty() && !base::files::Exists(gate)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::listen(fd.get(), 16) != 0) return base::Error::FromErrno("listen", path, errno);
  return fd;
}

// The file a SIGTERM creates ("" for none), set before the handler is.
char gSignalledPath[4096];

// A signal handler may make only async-signal-safe calls, so it opens the
// marker with the system call itself rather than through base's wrappers.
void onTerm(int) {
  if (gSignalledPath[0] != '\0') {
    const int fd = ::open(gSignalledPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  ::_exit(128 + SIGTERM);
}

// takeLock: the package's lock as the daemon takes it; its descriptor, held
// for the process's life, or -1 when another holds it.
int takeLock(const std::string& project) {
  const std::string dir = project + "/metadata";
  (void)base::files::MkdirAll(dir);
  const std::string path = dir + "/.tavik-vesk.daemon.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return -1;
  if (::fchmod(fd, 0600) != 0) return -1;
  const std::string line =
      "{\"pid\":" + std::to_string(::getpid()) + ",\"startedAt\":\"2026-01-01T00:00:00Z\"}\n";
  if (::ftruncate(fd, 0) != 0) return -1;
  say(fd, line);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = base::env::Get("TAVIK_FAKE_VESK_MODE");
  if (std::string log = base::env::Get("TAVIK_FAKE_VESK_ARGS"); !log.empty()) {
    (void)base::files::AppendLine(log, nlohmann::json(args).dump());
  }
  // Whatever a test does, this process does not linger.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(9);
  }).detach();

  if (mode == "exit") {
    if (auto text = base::env::Lookup("TAVIK_FAKE_VESK_STDERR")) say(2, *text);
    return std::atoi(base::env::Get("TAVIK_FAKE_VESK_EXIT").c_str());
  }
  if (mode == "silent" || mode == "stubborn") ::signal(SIGTERM, SIG_IGN);
  if (mode == "serve") {
    const std::string signalled = base::env::Get("TAVIK_FAKE_VESK_SIGNALLED");
    if (!signalled.empty() && signalled.size() < sizeof(gSignalledPath)) {
      std::memcpy(gSignalledPath, signalled.c_str(), signalled.size() + 1);
      ::signal(SIGTERM, onTerm);
    }
  }
  if (mode == "silent") {
    for (;;) ::pause();
  }

  const std::string socketPath = argAfter(args, "-ipc-addr");
  const std::string listenAfter = base::env::Get("TAVIK_FAKE_VESK_LISTEN_AFTER_MS");
  const std::string gate = base::env::Get("TAVIK_FAKE_VESK_LISTEN_GATE");
  base::Result<base::Fd> listener =
      listenAfter.empty() && gate.empty()
          ? base::unixsock::Listen(socketPath)
          : bindThenListen(socketPath, std::chrono::milliseconds(std::atoi(listenAfter.c_str())),
                           gate);
  if (!listener) {
    say(2, "Error: failed to create UDS listener: " + listener.error().Text() + "\n");
    return 3;
  }
  const std::string project = argAfter(args, "--project");
  const bool locks = mode == "serve" && !base::env::Get("TAVIK_FAKE_VESK_LOCK").empty();
  if (locks && takeLock(project) < 0) {
    say(2, "Error: project is already locked by another daemon\n");
    return 5;
  }
  for (;;) {
    base::Result<base::Fd> conn = base::unixsock::Accept(listener->get(), socketPath);
    if (!conn) return 1;
    // Each connection apart: the workbench keeps one open for its events
    // while it sends others.
    std::thread([conn = std::make_shared<base::Fd>(std::move(*conn)), mode, project, socketPath,
                 locks]() mutable {
      if (!serveOne(std::move(*conn), mode, project)) return;
      (void)base::files::Remove(socketPath);
      if (locks) (void)base::files::Remove(project + "/metadata/.tavik-vesk.daemon.lock");
      std::_Exit(0);
    }).detach();
  }
}
