// The analysis client against a stand-in daemon in the test process: the
// connection settings, the checks before a submission, the request bytes, the
// reading of replies and the peer check.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/testing/process_helpers.h"
#include "base/unixsock.h"
#include "internal/cli/adapter.h"
#include "internal/cli/vesk_socket.h"
#include "testing/files.h"

namespace workbench::cli {
namespace {

using base::testing::ScopedEnv;
using std::chrono::milliseconds;

// Reply: what the stand-in answers to one request: a raw reply (sent as is,
// so it must carry its own "\n"), or nothing at all while the client waits.
struct Reply {
  std::string Raw;
  bool Silent = false;
};

// Wraps result, which must already be JSON text, into a successful reply line.
Reply Ok(const std::string& result) {
  return {"{\"v\":1,\"type\":\"res\",\"ok\":true,\"result\":" + result + "}\n"};
}
// code and message are pasted in without escaping, so they must not contain quotes or backslashes.
Reply Fail(const std::string& code, const std::string& message) {
  return {"{\"v\":1,\"type\":\"res\",\"ok\":false,\"error\":{\"code\":\"" + code +
          "\",\"message\":\"" + message + "\"}}\n"};
}

// StandIn: a daemon in the test process, one request per connection. Every
// request line is kept; the answer comes from the reply table by method.
class StandIn {
 public:
  // Every method starts with a reply that passes all three session checks and accepts an analysis;
  // tests change one method at a time with Answer. The serving thread starts last, once the table
  // is filled.
  explicit StandIn(std::string path) : path_(std::move(path)) {
    base::Result<base::Fd> l = base::unixsock::Listen(path_);
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
    replies_["vesk.ping"] = Ok("{\"pong\":true}");
    replies_["vesk.getStatus"] = Ok("{\"project\":\"\"}");
    replies_["vesk.getCapabilities"] = Ok("{\"methods\":[\"vesk.ping\",\"vesk.analyze\"]}");
    replies_["vesk.analyze"] = Ok("{\"queued\":true,\"queueDepth\":0,\"trigger\":\"ipc\"}");
    thread_ = std::jthread([this] { serve(); });
  }
  // serve returns once Accept fails, so the listener is shut down before the thread is joined.
  ~StandIn() {
    base::unixsock::Shutdown(listener_.get());
    thread_.join();
  }

  void Answer(const std::string& method, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(reply);
  }
  // Returns a copy taken under the lock, so the test can read it while serve keeps appending.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Methods: the method of every request so far, in order.
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      // Each stored line is parsed again, and a request without a "method" key shows as "?".
      out.push_back(base::json::Parse(line)->value("method", "?"));
    }
    return out;
  }

 private:
  void serve() {
    for (;;) {
      // Connections are served one at a time, each for exactly one request.
      base::Result<base::Fd> conn = base::unixsock::Accept(listener_.get(), path_);
      if (!conn) return;
      std::string line;
      char c;
      bool complete = false;
      for (;;) {
        // Reads one byte at a time, so nothing after the first "\n" is consumed.
        base::Result<size_t> n = base::fd::Read(conn->get(), std::span<char>(&c, 1), "");
        if (!n || *n == 0) break;
        if (c == '\n') {
          complete = true;
          break;
        }
        line += c;
      }
      // A client that hung up without a request (it refused us) is no request.
      if (!complete && line.empty()) continue;
      Reply reply;
      {
        std::lock_guard lock(mu_);
        // The line is stored with its "\n" put back, so Lines holds the exact bytes the client
        // sent.
        lines_.push_back(line + "\n");
        base::Result<nlohmann::json> req = base::json::Parse(line);
        // An unparsable line or an unknown method gets a METHOD_NOT_FOUND failure.
        auto it = replies_.find(req ? req->value("method", "") : "");
        // The reply is copied while the lock is held, so the test thread may call Answer while a
        // reply is being sent.
        reply = it == replies_.end() ? Fail("METHOD_NOT_FOUND", "unknown method") : it->second;
      }
      if (reply.Silent) {
        // Hold the connection until the client gives up on it.
        char buf[64];
        while (true) {
          base::Result<size_t> n = base::fd::Read(conn->get(), buf, "");
          if (!n || *n == 0) break;
        }
        continue;
      }
      (void)base::unixsock::SendAll(conn->get(), reply.Raw);
    }
  }

  std::string path_;
  base::Fd listener_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;  // guarded by mu_
  std::vector<std::string> lines_;        // guarded by mu_
  std::jthread thread_;
};

// Both overloads render success as "<ok>", so one string comparison covers success and every error
// text.
std::string errorText(const base::Status& s) { return s.ok() ? "<ok>" : s.error().Text(); }
template <class T>
std::string errorText(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().Text();
}

// withoutID: the request line with its id, checked to be "tui-" and decimal
// digits, replaced by "ID".
std::string withoutID(const std::string& line) {
  const std::string head = "{\"id\":\"tui-";
  // rfind at position 0 works as a prefix test.
  if (line.rfind(head, 0) != 0) return "bad head: " + line;
  size_t end = line.find('"', head.size());
  std::string digits = line.substr(head.size(), end - head.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return "bad id: " + line;
  }
  // For example, {"id":"tui-123","method":... becomes {"id":"ID","method":..., with the rest
  // unchanged.
  return "{\"id\":\"ID" + line.substr(end);
}

class VeskClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh socket path and package directory. The client is pointed at that
    // socket with trusted pid 0, under which the StandIn running in this same process is accepted.
    socket_ = dir_.Sub("d.sock");
    pkg_ = dir_.Sub("Tide.zezi");
    testkit::MakeDir(pkg_);
    PublishVeskDaemon(socket_, 0);
  }
  // Clearing in TearDown keeps the published socket from carrying over into the next test.
  void TearDown() override { ClearVeskDaemon(); }

  testkit::TempDir dir_;
  std::string socket_, pkg_;
  // adapter_ has no provider configured, so its requests carry no provider key, as RequestLines
  // shows.
  Adapter adapter_{"/nonexistent/tavik-tools", "", ""};
};

TEST(VeskConnectionTest, SettingsFromTheEnvironment) {
  struct Case {
    const char* socket;   // nullptr: unset
    const char* network;  // nullptr: unset
    std::string want;     // the address, or the error
  };
  // Only the socket variable is required, and a blank one counts as unset; spaces around it are
  // trimmed. The network may be unset, empty, "unix" or "uds" after trimming and is always
  // reported as "unix"; any other value, even "UNIX", is refused and quoted trimmed.
  const Case cases[] = {
      {nullptr, nullptr, "tavik-vesk socket is not configured; set TAVIK_VESK_SOCKET"},
      {" \t", "unix", "tavik-vesk socket is not configured; set TAVIK_VESK_SOCKET"},
      {" /tmp/d.sock\n", nullptr, "/tmp/d.sock"},
      {"/tmp/d.sock", "", "/tmp/d.sock"},
      {"/tmp/d.sock", " uds ", "/tmp/d.sock"},
      {"/tmp/d.sock", "unix", "/tmp/d.sock"},
      {"/tmp/d.sock", "tcp", "unsupported TAVIK_VESK_NETWORK \"tcp\" (expected unix)"},
      {"/tmp/d.sock", " UNIX ", "unsupported TAVIK_VESK_NETWORK \"UNIX\" (expected unix)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "<unset>") + " / " +
                 (c.network ? c.network : "<unset>"));
    std::optional<ScopedEnv> socket, network;
    if (c.socket) {
      socket.emplace(kVeskSocketVar, c.socket);
    } else {
      socket.emplace(kVeskSocketVar, nullptr);
    }
    if (c.network) {
      network.emplace(kVeskNetworkVar, c.network);
    } else {
      network.emplace(kVeskNetworkVar, nullptr);
    }
    base::Result<VeskConnection> got = veskConnectionFromEnv();
    if (got) {
      EXPECT_EQ(got->Address, c.want);
      EXPECT_EQ(got->Network, "unix");
      EXPECT_EQ(got->TrustedPid, 0);
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Publish sets the socket, the network and the pid together. Clear removes both variables, after
// which the client reports that no socket is configured.
TEST(VeskConnectionTest, PublishAndClearChangeAllTogether) {
  PublishVeskDaemon("/tmp/x.sock", 4242);
  EXPECT_EQ(base::env::Get(kVeskSocketVar), "/tmp/x.sock");
  EXPECT_EQ(base::env::Get(kVeskNetworkVar), "unix");
  base::Result<VeskConnection> got = veskConnectionFromEnv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->TrustedPid, 4242);
  ClearVeskDaemon();
  EXPECT_EQ(base::env::Lookup(kVeskSocketVar), std::nullopt);
  EXPECT_EQ(base::env::Lookup(kVeskNetworkVar), std::nullopt);
  EXPECT_EQ(errorText(veskConnectionFromEnv()),
            "tavik-vesk socket is not configured; set TAVIK_VESK_SOCKET");
}

TEST_F(VeskClientTest, ArgumentChecksComeFirstAndConnectNowhere) {
  StandIn daemon(socket_);
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string want;
  };
  // Every case fails before any connection, which the empty Lines after the loop confirms. These
  // errors carry no kErrCLI because submit returns them without wrapping.
  const Case cases[] = {
      {"scene, both empty", [&] { return adapter_.AnalyzeScene({}, "", ""); },
       "zezi path is required"},
      {"scene id", [&] { return adapter_.AnalyzeScene({}, pkg_, ""); }, "scene id is required"},
      {"character id", [&] { return adapter_.AnalyzeCharacter({}, pkg_, ""); },
       "character id is required"},
      {"location id", [&] { return adapter_.AnalyzeLocation({}, pkg_, ""); },
       "location id is required"},
      {"character path", [&] { return adapter_.AnalyzeCharacter({}, "", "c1"); },
       "zezi path is required"},
      {"all scenes", [&] { return adapter_.AnalyzeAllScenes({}, ""); }, "zezi path is required"},
      {"all characters", [&] { return adapter_.AnalyzeAllCharacters({}, ""); },
       "zezi path is required"},
      {"all locations", [&] { return adapter_.AnalyzeAllLocations({}, ""); },
       "zezi path is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status s = c.call();
    EXPECT_EQ(errorText(s), c.want);
    if (!s.ok()) {
      EXPECT_FALSE(s.error().Is(&kErrCLI)) << "a plain error";
    }
  }
  EXPECT_TRUE(daemon.Lines().empty());

  // Blanks are not empty: they are submitted as they are.
  EXPECT_EQ(errorText(adapter_.AnalyzeLocation({}, pkg_, " ")), "<ok>");
  std::vector<std::string> lines = daemon.Lines();
  // Four lines: the three session checks, then the analyze request as the fourth, carrying the
  // blank id.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("\"locationId\":\" \""), std::string::npos) << lines[3];
}

TEST_F(VeskClientTest, NoDaemonConfiguredOrReachable) {
  ClearVeskDaemon();
  base::Status s = adapter_.AnalyzeScene({}, pkg_, "s1");
  EXPECT_EQ(errorText(s),
            "VESKSession: failed daemon bootstrap checks: tavik-vesk socket is not configured; "
            "set TAVIK_VESK_SOCKET");
  // Configuration errors come back wrapped as VESKSession and marked with kErrCLI.
  EXPECT_TRUE(s.error().Is(&kErrCLI));

  ScopedEnv socket(kVeskSocketVar, socket_);
  ScopedEnv network(kVeskNetworkVar, "tcp");
  EXPECT_EQ(errorText(adapter_.AnalyzeAllScenes({}, pkg_)),
            "VESKSession: failed daemon bootstrap checks: unsupported TAVIK_VESK_NETWORK \"tcp\" "
            "(expected unix)");

  // Nobody listens at the socket.
  PublishVeskDaemon(socket_, 0);
  // The variables are published, but no StandIn is listening, so the dial fails before any request
  // is sent.
  EXPECT_EQ(errorText(adapter_.AnalyzeAllScenes({}, pkg_)),
            "VESKSession: failed daemon bootstrap checks: dial daemon: dial unix " + socket_ +
                ": connect: no such file or directory");
}

// The bytes of the four requests of one submission, with and without a
// configured provider.
TEST_F(VeskClientTest, RequestLines) {
  StandIn daemon(socket_);
  // The provider " ollama " reaches the request as "ollama".
  Adapter withProvider("/nonexistent/tavik-tools", " ollama ", "llama3");
  ASSERT_EQ(errorText(withProvider.AnalyzeScene({}, pkg_, "s1")), "<ok>");
  ASSERT_EQ(errorText(adapter_.AnalyzeAllCharacters({}, pkg_)), "<ok>");
  std::vector<std::string> lines = daemon.Lines();
  // Two submissions of four requests each: ping, status, capabilities, then vesk.analyze.
  ASSERT_EQ(lines.size(), 8u);
  std::vector<std::string> got;
  for (const std::string& l : lines) got.push_back(withoutID(l));
  // The params keys come out sorted. analyzeScene carries provider and sceneId, which analyzeAll
  // lacks.
  const std::string analyzeScene =
      "{\"id\":\"ID\",\"method\":\"vesk.analyze\",\"params\":{\"logFormat\":\"logfmt\","
      "\"logLevel\":\"debug\",\"operation\":\"analyze-scene\",\"projectPath\":\"" +
      pkg_ +
      "\",\"provider\":\"ollama\",\"sceneId\":\"s1\",\"verbose\":true,\"wait\":false},"
      "\"type\":\"req\",\"v\":1}\n";
  const std::string analyzeAll =
      "{\"id\":\"ID\",\"method\":\"vesk.analyze\",\"params\":{\"logFormat\":\"logfmt\","
      "\"logLevel\":\"debug\",\"operation\":\"analyze-all-characters\",\"projectPath\":\"" +
      pkg_ + "\",\"verbose\":true,\"wait\":false},\"type\":\"req\",\"v\":1}\n";
  // The three session requests send null params, which go out as {}.
  auto check = [](const std::string& method) {
    return "{\"id\":\"ID\",\"method\":\"" + method + "\",\"params\":{},\"type\":\"req\",\"v\":1}\n";
  };
  EXPECT_EQ(got, (std::vector<std::string>{check("vesk.ping"), check("vesk.getStatus"),
                                           check("vesk.getCapabilities"), analyzeScene,
                                           check("vesk.ping"), check("vesk.getStatus"),
                                           check("vesk.getCapabilities"), analyzeAll}));
}

TEST_F(VeskClientTest, OperationsAndTheirIds) {
  StandIn daemon(socket_);
  struct Case {
    std::function<base::Status()> call;
    std::string operation, idKey;
  };
  const Case cases[] = {
      {[&] { return adapter_.AnalyzeScene({}, pkg_, "s9"); }, "analyze-scene", "sceneId"},
      {[&] { return adapter_.AnalyzeAllScenes({}, pkg_); }, "analyze-all-scenes", ""},
      {[&] { return adapter_.AnalyzeAllCharacters({}, pkg_); }, "analyze-all-characters", ""},
      {[&] { return adapter_.AnalyzeAllLocations({}, pkg_); }, "analyze-all-locations", ""},
      {[&] { return adapter_.AnalyzeCharacter({}, pkg_, "c9"); }, "analyze-character",
       "characterId"},
      {[&] { return adapter_.AnalyzeLocation({}, pkg_, "l9"); }, "analyze-location",
       "locationId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ASSERT_EQ(errorText(c.call()), "<ok>");
    // The last recorded line is this case's vesk.analyze request.
    nlohmann::json params = (*base::json::Parse(daemon.Lines().back()))["params"];
    EXPECT_EQ(params["operation"], c.operation);
    // Six base params, plus the id key for the three per-item operations; adapter_ adds no
    // provider.
    EXPECT_EQ(params.size(), c.idKey.empty() ? 6u : 7u) << params.dump();
    if (!c.idKey.empty()) {
      EXPECT_TRUE(params[c.idKey].is_string()) << params.dump();
    }
  }
}

// The same-project test on the status's "project".
TEST_F(VeskClientTest, StatusProjectMustBeThePackage) {
  StandIn daemon(socket_);
  ASSERT_EQ(::symlink(pkg_.c_str(), dir_.Sub("link.zezi").c_str()), 0);
  testkit::WriteFile(dir_.Sub("file"), "");
  struct Case {
    std::string name;
    nlohmann::json status;
    std::string package;
    std::string want;
  };
  // The parent of missing does not exist, so this case depends on comparing paths that cannot be
  // fully resolved.
  const std::string missing = dir_.Sub("gone/Old.zezi");
  // A link, a trailing "/" or "/.", and a missing or non-text project all pass. A different
  // directory is a mismatch, and a path through a regular file cannot be resolved.
  const Case cases[] = {
      {"a link to the package", {{"project", dir_.Sub("link.zezi")}}, pkg_, "<ok>"},
      {"a trailing separator", {{"project", pkg_}}, pkg_ + "/", "<ok>"},
      {"no project", {{"pid", 1}}, pkg_, "<ok>"},
      {"a project that is not a text", {{"project", 7}}, pkg_, "<ok>"},
      {"a missing path, by its absolute form", {{"project", missing}}, missing + "/.", "<ok>"},
      {"another project",
       {{"project", dir_.Sub("Other.zezi")}},
       pkg_,
       "VESKSession: failed daemon bootstrap checks: daemon project mismatch: daemon=" +
           dir_.Sub("Other.zezi") + " requested=" + pkg_},
      {"an unresolvable path",
       {{"project", dir_.Sub("file/x")}},
       pkg_,
       "VESKSession: failed daemon bootstrap checks: failed to compare daemon project path: "
       "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answer replaces only the status reply; ping and capabilities keep their passing defaults.
    daemon.Answer("vesk.getStatus", Ok(c.status.dump()));
    size_t before = daemon.Lines().size();
    EXPECT_EQ(errorText(adapter_.AnalyzeAllScenes({}, c.package)), c.want);
    // A mismatch submits nothing.
    EXPECT_EQ(daemon.Lines().size() - before, c.want == "<ok>" ? 4u : 2u);
  }
}

TEST_F(VeskClientTest, CapabilitiesMustOfferAnalyze) {
  StandIn daemon(socket_);
  const std::string refused =
      "VESKSession: failed daemon bootstrap checks: daemon does not advertise required method "
      "'vesk.analyze'";
  // Only an array holding the exact text passes. A plain string, null or the wrong case does not,
  // and a mixed array passes as long as the text is among its elements.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", refused},
      {"{\"methods\":\"vesk.analyze\"}", refused},
      {"{\"methods\":[\"VESK.ANALYZE\"]}", refused},
      {"{\"methods\":null}", refused},
      {"{\"methods\":[1,null,{\"m\":\"vesk.analyze\"},\"vesk.analyze\"]}", "<ok>"},
  };
  for (const auto& [caps, want] : cases) {
    SCOPED_TRACE(caps);
    daemon.Answer("vesk.getCapabilities", Ok(caps));
    EXPECT_EQ(errorText(adapter_.AnalyzeAllLocations({}, pkg_)), want);
  }
}

// How a reply line is read, whatever the method.
TEST_F(VeskClientTest, Replies) {
  StandIn daemon(socket_);
  const std::string longText(10000, 'x');
  struct Case {
    std::string raw;
    std::string want;  // the error, or the result
  };
  // Covers reply shapes on success (a result that is missing or not an object gives {}), error
  // shapes with trimming, and read failures: no "\n" gives EOF, and invalid JSON or a non-object
  // reply fails in parsing.
  const Case cases[] = {
      {"{\"ok\":\"true\"}\n", "daemon request failed"},
      {"{\"ok\":true,\"result\":[1]}\n", "{}"},
      {"{\"ok\":true}\n", "{}"},
      {"{\"ok\":true,\"result\":{\"queued\":true}}\n", "{\"queued\":true}"},
      {"{\"ok\":true,\"result\":{\"t\":\"" + longText + "\"}}\n", "{\"t\":\"" + longText + "\"}"},
      {"{\"ok\":false,\"error\":{\"message\":\"msg\"}}\n", ": msg"},
      {"{\"ok\":false,\"error\":{\"code\":\" BUSY \",\"message\":\" analysis queue is busy\\n\"}}\n",
       "BUSY: analysis queue is busy"},
      {"{\"ok\":false,\"error\":\"BUSY\"}\n", "daemon request failed"},
      {"{\"ok\":false,\"error\":{\"code\":5,\"message\":[]}}\n", "daemon request failed"},
      {"null\n", "daemon request failed"},
      {"{\"ok\":true}", "read response: EOF"},
      {"", "read response: EOF"},
      {"{\"ok\":tru\n", "parse response: invalid character '\\n' in literal true (expecting 'e')"},
      {"[1]\n", "parse response: json: cannot unmarshal array into Go value of type "
                "map[string]interface {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // The raw reply is sent for ping, called directly below, so no session checks take part.
    daemon.Answer("vesk.ping", {c.raw});
    // veskCall is called with null params and no deadline, so the 10-second default applies.
    base::Result<nlohmann::json> got = Adapter::veskCall({}, "vesk.ping", nullptr);
    EXPECT_EQ(got ? got->dump() : got.error().Text(), c.want);
  }
}

TEST_F(VeskClientTest, BusyDaemonRefusesTheSubmission) {
  StandIn daemon(socket_);
  daemon.Answer("vesk.analyze", Fail("BUSY", "analysis queue is busy"));
  base::Status s = adapter_.AnalyzeScene({}, pkg_, "s1");
  EXPECT_EQ(errorText(s), "VESKAnalyze: failed to submit analysis request: BUSY: analysis queue is busy");
  EXPECT_TRUE(s.error().Is(&kErrCLI));
  EXPECT_TRUE(s.error().Is(&kErrDaemonBusy)) << "the view tells a busy daemon by its code";
  // A failing check stops before anything else is asked.
  daemon.Answer("vesk.ping", Fail("IO_ERROR", "daemon is stopping"));
  base::Status stopping = adapter_.AnalyzeScene({}, pkg_, "s1");
  EXPECT_EQ(errorText(stopping),
            "VESKSession: failed daemon bootstrap checks: IO_ERROR: daemon is stopping");
  EXPECT_FALSE(stopping.error().Is(&kErrDaemonBusy));
  std::vector<std::string> methods = daemon.Methods();
  ASSERT_EQ(methods.size(), 5u);
  EXPECT_EQ(methods.back(), "vesk.ping");
}

TEST_F(VeskClientTest, SilentDaemonMeetsTheDeadlineOrTheStop) {
  StandIn daemon(socket_);
  // Silent: the request is recorded, and the connection is then held without a reply.
  daemon.Answer("vesk.ping", {"", true});
  auto start = std::chrono::steady_clock::now();
  // A 200 ms deadline from the caller replaces the 10-second default, so the call must wait at
  // least that long.
  base::Result<nlohmann::json> got =
      Adapter::veskCall({}, "vesk.ping", nullptr, start + milliseconds(200));
  EXPECT_EQ(errorText(got), "read response: read unix " + socket_ + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));

  // The stop comes while the call waits for its answer: once the request
  // has arrived, whenever that is.
  std::stop_source stop;
  // The stopper waits until the second ping is recorded, meaning this call's request has arrived,
  // so the stop interrupts the read rather than the dial.
  std::jthread stopper([&] {
    (void)base::testing::Eventually([&] { return daemon.Methods().size() >= 2; },
                                    std::chrono::seconds(120));
    stop.request_stop();
  });
  got = Adapter::veskCall(stop.get_token(), "vesk.ping", nullptr);
  EXPECT_EQ(errorText(got), "read response: context canceled");
  EXPECT_TRUE(got.error().Is(&base::kErrCanceled));
}

// While a daemon child is held, only that process is trusted at the socket.
TEST_F(VeskClientTest, UntrustedPeerIsRefused) {
  StandIn daemon(socket_);
  // A pid other than this process's, while the peer at the socket is the StandIn running in this
  // process.
  const pid_t other = ::getpid() + 100000;
  PublishVeskDaemon(socket_, other);
  // The refusal names the peer's pid and effective uid, which here are this process's own.
  const std::string refusal = "untrusted socket peer (pid " + std::to_string(::getpid()) +
                              ", uid " + std::to_string(::geteuid()) + ")";
  base::Result<nlohmann::json> got = Adapter::veskCall({}, "vesk.ping", nullptr);
  EXPECT_EQ(errorText(got), "dial daemon: " + refusal);
  EXPECT_TRUE(got.error().Is(&kErrUntrustedPeer));
  EXPECT_EQ(errorText(adapter_.AnalyzeScene({}, pkg_, "s1")),
            "VESKSession: failed daemon bootstrap checks: dial daemon: " + refusal);
  EXPECT_TRUE(daemon.Lines().empty()) << "nothing is sent to an untrusted peer";

  // Trusting this process's own pid lets the same StandIn through.
  PublishVeskDaemon(socket_, ::getpid());
  EXPECT_EQ(errorText(Adapter::veskCall({}, "vesk.ping", nullptr)), "<ok>");
}

TEST(VeskPathsTest, SameLocation) {
  testkit::TempDir dir;
  testkit::MakeDir(dir.Sub("a"));
  ASSERT_EQ(::symlink(dir.Sub("a").c_str(), dir.Sub("l").c_str()), 0);
  // Leading and trailing spaces and a trailing "/" are dropped, and the link resolves to its
  // target.
  EXPECT_EQ(*canonicalPath(" " + dir.Sub("l") + "/ "), *canonicalPath(dir.Sub("a")));
  EXPECT_TRUE(*pathsReferToSameLocation(dir.Sub("l"), dir.Sub("a/../a/")));
  EXPECT_FALSE(*pathsReferToSameLocation(dir.Sub("a"), dir.Sub("b")));
  // Paths under a missing directory still compare, by their cleaned absolute form.
  EXPECT_TRUE(*pathsReferToSameLocation(dir.Sub("gone/x"), dir.Sub("gone/./x")));
}

}  // namespace
}  // namespace workbench::cli
