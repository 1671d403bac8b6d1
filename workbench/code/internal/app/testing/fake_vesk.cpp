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
// $TAVIK_FAKE_VESK_ARGS when that is set. A listener that cannot bind exits
// with status 3 and "Error: failed to create UDS listener: <error>", as the
// daemon does. Whatever happens, it ends by itself after 60 s.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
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
  if (mode == "silent") {
    for (;;) ::pause();
  }

  const std::string socketPath = argAfter(args, "-ipc-addr");
  base::Result<base::Fd> listener = base::unixsock::Listen(socketPath);
  if (!listener) {
    say(2, "Error: failed to create UDS listener: " + listener.error().Text() + "\n");
    return 3;
  }
  const std::string project = argAfter(args, "--project");
  for (;;) {
    base::Result<base::Fd> conn = base::unixsock::Accept(listener->get(), socketPath);
    if (!conn) return 1;
    if (serveOne(std::move(*conn), mode, project)) {
      (void)base::files::Remove(socketPath);
      return 0;
    }
  }
}
