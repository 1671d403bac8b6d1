// The fixture of the daemon's end-to-end tests: a temporary project, the
// built `tavik-vesk daemon` started on it with the offline stand-in of
// tavik-tools as its tool, and protocol clients on its socket. Every wait has
// a deadline; a daemon still running when its handle goes is killed and
// reaped.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testing/process_helpers.h"
#include "internal/cli/testing/e2e.h"
#include "internal/ipc/testing/client.h"

namespace vesk::e2e {

class DaemonFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using Args = std::vector<std::string>;
  using Client = vesk::ipc::testing::Client;

  static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(60);

  void SetUp() override {
    root_ = dir_.Path();
    MakeProject(root_, R"({"scenes":[{"id":"s1"},{"id":"s2"}]})");
    lock_ = root_ + "/metadata/.tavik-vesk.daemon.lock";
    socket_ = root_ + "/metadata/tavik-vesk.sock";
  }

  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  testkit::RunOptions options(const Args& env) const {
    testkit::RunOptions o;
    o.Dir = root_;
    o.Env = {"TAVIK_TOOLS_PATH=" + testkit::Program("tavik-tools")};
    o.Env.insert(o.Env.end(), env.begin(), env.end());
    o.Timeout = kWait;
    return o;
  }
  Args daemonArgs(const Args& flags) const {
    Args args{"daemon", "--project", root_};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  }
  testkit::RunResult run(const Args& flags, const Args& env = {}) {
    return testkit::Run(testkit::Program("tavik-vesk"), daemonArgs(flags), options(env));
  }
  std::unique_ptr<testkit::Running> start(const Args& flags, const Args& env = {}) {
    return testkit::Start(testkit::Program("tavik-vesk"), daemonArgs(flags), options(env));
  }
  // startSocket: a daemon on the default socket, once it has announced its
  // start (on standard error, so not with --quiet).
  std::unique_ptr<testkit::Running> startSocket(const Args& flags, const Args& env = {}) {
    Args all{"-ipc", "uds"};
    all.insert(all.end(), flags.begin(), flags.end());
    auto d = start(all, env);
    EXPECT_TRUE(d->WaitForOutput("[daemon] daemon.started: ", kWait, true)) << d->Stderr();
    return d;
  }
  // startQuietSocket: a daemon on the default socket with --quiet, once its
  // socket accepts a connection.
  std::unique_ptr<testkit::Running> startQuietSocket(const Args& flags, const Args& env = {}) {
    Args all{"--quiet", "-ipc", "uds"};
    all.insert(all.end(), flags.begin(), flags.end());
    auto d = start(all, env);
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return Client::Connect(socket_, std::chrono::milliseconds(100)).ok(); }, kWait))
        << d->Stderr();
    return d;
  }

  Client connect() {
    base::Result<Client> c = Client::Connect(socket_);
    if (!c.ok()) throw std::runtime_error(c.error().Text());
    return std::move(*c);
  }
  static json call(Client& c, const std::string& method, const json& params = json::object()) {
    base::Result<json> r = c.Call(method, params, kWait);
    if (!r.ok()) throw std::runtime_error(method + ": " + r.error().Text());
    return *r;
  }
  static void subscribe(Client& c, const std::vector<std::string>& topics) {
    json r = call(c, "vesk.subscribe", {{"topics", topics}});
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
  static json event(Client& c, const std::string& topic) {
    base::Result<json> e = c.Event(topic, kWait);
    if (!e.ok()) throw std::runtime_error(topic + ": " + e.error().Text());
    return (*e)["data"];
  }

  // threads: how many threads the process has now.
  static int64_t threads(int pid) {
    std::error_code ec;
    int64_t n = 0;
    for (std::filesystem::directory_iterator
             it("/proc/" + std::to_string(pid) + "/task", ec),
         end;
         !ec && it != end; it.increment(ec)) {
      ++n;
    }
    return n;
  }
  // statusKB: a "<field>: <n> kB" line of /proc/<pid>/status (VmHWM, VmRSS).
  static std::optional<int64_t> statusKB(int pid, const std::string& field) {
    base::Result<std::string> status =
        base::files::ReadFile("/proc/" + std::to_string(pid) + "/status");
    if (!status.ok()) return std::nullopt;
    size_t at = status->find("\n" + field + ":");
    if (at == std::string::npos) return std::nullopt;
    return std::stoll(status->substr(at + field.size() + 2));
  }
  // withToolOnPath: the stand-in as "tavik-tools" first on the search path,
  // where graph queries and writes find their tool; the PATH setting to
  // start the daemon with.
  std::string withToolOnPath() {
    const std::string bin = dir_.Sub("bin");
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(testkit::Program("tavik-tools"), bin + "/tavik-tools");
    const char* path = ::getenv("PATH");
    return "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin");
  }
  // toolsLeft: the stand-in processes still running on this project.
  std::vector<base::testing::LiveProcess> toolsLeft() const {
    std::vector<base::testing::LiveProcess> left;
    for (auto& p : base::testing::LiveProcesses()) {
      if (p.CommandLine.find("tavik-tools") != std::string::npos &&
          p.CommandLine.find(root_) != std::string::npos) {
        left.push_back(std::move(p));
      }
    }
    return left;
  }

  TempDir dir_;
  std::string root_;
  std::string lock_;
  std::string socket_;
};

}  // namespace vesk::e2e
