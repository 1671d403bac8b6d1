// The daemon event stream: the reader against a stand-in daemon in the test
// process, the readers of run objects, and the view's handling of events.
#include "internal/views/project/vesk_stream.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/testing/process_helpers.h"
#include "internal/activity/activity.h"
#include "internal/cli/vesk_socket.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/testing/cmd_queue.h"
#include "internal/views/project/testing/fake_app.h"
#include "internal/views/project/testing/fake_daemon.h"
#include "testing/clock.h"
#include "testing/files.h"
#include "testing/process.h"
#include "tui/testing/keys.h"

namespace workbench::views::project {
namespace {

using base::testing::Eventually;
using base::testing::ScopedEnv;
using std::chrono::milliseconds;
using Channel = base::Channel<veskEventMsg>;

// Renders a message as its error text, or as "<event>" when it carries no error, so one EXPECT_EQ
// checks failures and events alike; "<event>" only says that err is empty, not what the topic is.
std::string errText(const veskEventMsg& m) { return m.err ? m.err->Text() : "<event>"; }

// Parses JSON text with nlohmann; bad text throws, so every literal given here must be valid JSON.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

// A package, a socket published for it, and a reader started on demand.
class StreamTest : public ::testing::Test {
 protected:
  // Makes the package directory Tide.zezi and publishes d.sock with this process's pid, so a
  // FakeDaemon listening in this process passes the reader's peer check.
  // ConnectFailuresAndThePeerCheck shows a different published pid being refused.
  void SetUp() override {
    pkg_ = dir_.Sub("Tide.zezi");
    testkit::MakeDir(pkg_);
    socket_ = dir_.Sub("d.sock");
    cli::PublishVeskDaemon(socket_, ::getpid());
  }
  // Stops the reader and joins it before the fixture's members go, because the thread uses
  // events_, stop_ and subscribed_ through `this`. It then clears the published daemon so the next
  // test starts with none.
  void TearDown() override {
    stop_.request_stop();
    if (reader_.joinable()) reader_.join();
    cli::ClearVeskDaemon();
  }

  // Start: the reader on its own thread, for `project` (the package when ""),
  // trying a refused connect again for `retry`.
  void Start(size_t slots = kLiveEventSlots, std::string project = "",
             milliseconds retry = milliseconds(300)) {
    // Each Start makes a fresh channel of `slots` places; the reader waits on a hand-over once
    // they are all taken.
    events_ = std::make_shared<Channel>(slots);
    // `project` is resolved to pkg_ here, on the test's thread, and captured by value. The stop
    // token and subscribed_ are read when the thread runs, which is why the loops below replace
    // stop_ and subscribed_ before calling Start.
    reader_ = std::thread([this, project = project.empty() ? pkg_ : project, retry] {
      streamVESKEvents(project, events_, stop_.get_token(), retry, subscribed_);
    });
  }
  // Next: the next message the reader handed over.
  std::optional<veskEventMsg> Next(milliseconds limit = milliseconds(60000)) {
    // Polls every 5 ms until `limit`, 60 s by default. A nullopt return makes the caller's ASSERT
    // fail rather than hang.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::optional<veskEventMsg> m = events_->TryReceive()) return m;
      // Once the channel is closed, one more TryReceive picks up a message sent between the first
      // try and the close. It yields nullopt when nothing is left.
      if (events_->Closed()) return events_->TryReceive();
      std::this_thread::sleep_for(milliseconds(5));
    }
    return std::nullopt;
  }
  // Closed: the reader closed the channel and nothing is left in it.
  bool Closed() { return events_->Closed() && events_->Size() == 0; }

  // Builds the daemon's answer to the status request with `project` spliced in as raw JSON, so a
  // case can pass quoted text, a number or blanks. For example, Status("\"/p\"") gives
  // ...,"result":{"project":"/p"}} followed by a newline.
  static std::string Status(const std::string& project) {
    return R"({"v":1,"id":"tui-vesk-status","type":"res","ok":true,"result":{"project":)" +
           project + "}}\n";
  }
  // Builds one event line with `data` as raw JSON. The trailing newline matters because the reader
  // splits its input on line ends.
  static std::string Event(const std::string& topic, const std::string& data) {
    return R"({"v":1,"id":"e1","type":"evt","topic":")" + topic + R"(","ts":"x","data":)" + data +
           "}\n";
  }

  // The temporary directory holds the package and the socket files; it is declared first, so it is
  // destroyed after everything that uses it.
  testkit::TempDir dir_;
  std::string pkg_, socket_;
  std::shared_ptr<Channel> events_;
  std::stop_source stop_;
  std::thread reader_;
  // Passed to every Start; the loop cases below give each run a fresh one.
  std::shared_ptr<veskSubscription> subscribed_ = std::make_shared<veskSubscription>();
};

// The four requests go out compact, with keys in sorted order (id, method, params, type, v). They
// are sent in the order ping, status, capabilities, subscribe, with one newline each.
TEST_F(StreamTest, WritesTheFourRequestsByteForByte) {
  FakeDaemon daemon(socket_);
  Start();
  const std::string want =
      R"({"id":"tui-vesk-ping","method":"vesk.ping","params":{},"type":"req","v":1})"
      "\n"
      R"({"id":"tui-vesk-status","method":"vesk.getStatus","params":{},"type":"req","v":1})"
      "\n"
      R"({"id":"tui-vesk-capabilities","method":"vesk.getCapabilities","params":{},"type":"req","v":1})"
      "\n"
      R"({"id":"tui-vesk-subscribe","method":"vesk.subscribe","params":{"topics":["vesk.analysis.started","vesk.analysis.queued","vesk.analysis.progress","vesk.analysis.active","vesk.analysis.completed","vesk.zezi.event"]},"type":"req","v":1})"
      "\n";
  // Waits until at least the expected byte count has arrived, then compares the whole buffer, so
  // any extra byte also fails.
  ASSERT_TRUE(Eventually([&] { return daemon.Received().size() >= want.size(); }));
  EXPECT_EQ(daemon.Received(), want);
}

// Only the subscription's answer (whatever it says), or the reader's end,
// settles the subscription; other answers and events do not.
TEST_F(StreamTest, TheSubscriptionIsSettledByItsAnswerOrTheReadersEnd) {
  // One case per way the subscription can end: a positive answer, a refusal, and the daemon
  // hanging up.
  struct Case {
    const char* name;
    std::string last;  // what the daemon sends last; "" hangs up
  } cases[] = {
      {"answered", R"({"v":1,"id":"tui-vesk-subscribe","type":"res","ok":true,"result":{}})"
                   "\n"},
      {"refused",
       R"({"v":1,"id":"tui-vesk-subscribe","type":"res","ok":false,"error":{"code":"INVALID_PARAMS","message":"no"}})"
       "\n"},
      {"hung up", ""},
  };
  // Each case gets its own subscription, stop source and socket, named 0.sock, 1.sock and 2.sock
  // from the case's index `&c - cases`. A leftover socket file from an earlier case therefore
  // cannot clash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    subscribed_ = std::make_shared<veskSubscription>();
    stop_ = std::stop_source();
    const std::string socket = dir_.Sub(std::to_string(&c - cases) + ".sock");
    cli::PublishVeskDaemon(socket, ::getpid());
    FakeDaemon daemon(socket);
    Start();
    // Waits for the subscribe request, so the daemon's answers always follow the requests they
    // reply to.
    ASSERT_TRUE(Eventually([&] { return daemon.Received().find("vesk.subscribe") != std::string::npos; }));
    // Answers the other three requests and sends one event. The status names pkg_, so the project
    // check passes and the stream goes on.
    daemon.Send(R"({"v":1,"id":"tui-vesk-ping","type":"res","ok":true,"result":{}})"
                "\n" +
                Status("\"" + pkg_ + "\"") +
                R"({"v":1,"id":"tui-vesk-capabilities","type":"res","ok":true,"result":{}})"
                "\n" +
                Event("vesk.analysis.queued", "{}"));
    std::optional<veskEventMsg> queued = Next();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->topic, "vesk.analysis.queued");
    // By now the ping, status and capabilities answers and an event have all been read, and none
    // of them settled the subscription.
    EXPECT_FALSE(subscribed_->Settled()) << "only the subscription's answer settles it";
    // An empty `last` means the daemon hangs up. The reader then ends, and its end settles the
    // subscription without any answer.
    if (c.last.empty()) {
      daemon.Hangup();
    } else {
      daemon.Send(c.last);
    }
    ASSERT_TRUE(Eventually([&] { return subscribed_->Settled(); }));
    subscribed_->Wait();  // returns at once now
    // Stops and joins before the next case replaces stop_ and subscribed_, which the old thread
    // would otherwise still read.
    stop_.request_stop();
    reader_.join();
  }
}

// The network setting is trimmed, then matched case-sensitively. Unset, "", " uds " and "unix" all
// connect, while "UNIX" and " tcp " are refused, quoted as trimmed. A blank socket path counts as
// unset. These errors carry no connect prefix.
TEST_F(StreamTest, SocketAndNetworkSettings) {
  struct Case {
    const char* socket;   // nullptr: the stand-in's socket
    const char* network;  // nullptr: unset
    std::string want;     // "" : connects
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
      {nullptr, " uds ", ""},
      {nullptr, "unix", ""},
      {nullptr, "UNIX", "unsupported TAVIK_VESK_NETWORK \"UNIX\""},
      {nullptr, " tcp ", "unsupported TAVIK_VESK_NETWORK \"tcp\""},
      {" \t", nullptr, "TAVIK_VESK_SOCKET is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "<socket>") + " / " +
                 (c.network ? c.network : "<unset>"));
    // Each case has its own directory and FakeDaemon, so a socket left by one case cannot serve
    // the next.
    testkit::TempDir d;
    const std::string sock = d.Sub("s.sock");
    FakeDaemon daemon(sock);
    cli::PublishVeskDaemon(c.socket ? c.socket : sock, ::getpid());
    // Holds the network variable for the case's scope; a nullptr value is the case where the
    // variable is unset.
    std::optional<ScopedEnv> net;
    if (c.network) {
      net.emplace(cli::kVeskNetworkVar, c.network);
    } else {
      net.emplace(cli::kVeskNetworkVar, nullptr);
    }
    auto events = std::make_shared<Channel>(kLiveEventSlots);
    std::stop_source stop;
    // Runs with the default retry time, kVeskConnectRetry, unlike Start's 300 ms.
    std::thread reader([&] { streamVESKEvents(pkg_, events, stop.get_token()); });
    // On success only a stop ends the reader, and a stop hands nothing over, so the channel stays
    // empty.
    if (c.want.empty()) {
      EXPECT_TRUE(Eventually([&] { return daemon.Connected(); }));
      stop.request_stop();
      reader.join();
      EXPECT_EQ(events->Size(), 0u);
    } else {
      // A settings error ends the reader by itself, so the join returns without a stop. Exactly
      // one error message waits, and no connection was made.
      reader.join();
      std::optional<veskEventMsg> m = events->TryReceive();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(errText(*m), c.want);
      EXPECT_FALSE(daemon.Connected());
    }
    // The channel is closed however the reader ended.
    EXPECT_TRUE(events->Closed());
  }
}

// The first block publishes socket_ with no listener, so the socket file is missing. The reader
// tries again for Start's 300 ms retry time, then reports the last connect error.
TEST_F(StreamTest, ConnectFailuresAndThePeerCheck) {
  {
    // Nobody listens.
    Start();
    std::optional<veskEventMsg> m = Next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(errText(*m), "failed to connect to vesk daemon: dial unix " + socket_ +
                               ": connect: no such file or directory");
    // The reader ends on its own after reporting, so the join needs no stop.
    reader_.join();
    EXPECT_TRUE(Closed());
  }
  {
    // Someone listens who is not the daemon child we trust.
    FakeDaemon daemon(socket_);
    // Publishes a pid that is not this process's. The FakeDaemon's peer, this process, then fails
    // the check, and the error names the actual peer's pid and uid.
    cli::PublishVeskDaemon(socket_, ::getpid() + 100000);
    Start();
    std::optional<veskEventMsg> m = Next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(errText(*m), "failed to connect to vesk daemon: untrusted socket peer (pid " +
                               std::to_string(::getpid()) + ", uid " +
                               std::to_string(::geteuid()) + ")");
    reader_.join();
    // The peer check comes before any write, so the untrusted listener gets nothing.
    EXPECT_EQ(daemon.Received(), "");  // not one request reached it
  }
}

// bindOnly: a socket bound at `path` that never listens, as a daemon's is
// between its bind and its listen: connects are refused.
base::Fd bindOnly(const std::string& path) {
  // A Unix stream socket; SOCK_CLOEXEC keeps it out of any child processes the tests start.
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the path with its terminating NUL, so the path must be shorter than sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Uses EXPECT rather than ASSERT because the function returns a value. A failed bind is recorded
  // with its path, and the test goes on with an unbound fd.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  return fd;
}

// The daemon's socket file exists but it does not listen yet: the reader
// keeps trying, and connects once a daemon listens there.
TEST_F(StreamTest, AConnectRefusedUntilTheDaemonListensIsTriedAgain) {
  // Held in an optional so it can be closed partway through the test.
  std::optional<base::Fd> bound = bindOnly(socket_);
  // A 20 s retry time keeps the reader trying through the half-second wait and the daemon's late
  // start.
  Start(kLiveEventSlots, "", milliseconds(20000));
  std::this_thread::sleep_for(milliseconds(500));
  // While connects are refused, nothing is handed over, not even an error. The streamed text runs
  // only when the check fails, and it shows what arrived.
  EXPECT_EQ(events_->Size(), 0u) << errText(*events_->TryReceive());
  // Closing the fd does not remove the socket file, and FakeDaemon binds the same path, so the
  // file is removed explicitly.
  bound.reset();
  ASSERT_TRUE(base::files::Remove(socket_).ok());
  FakeDaemon daemon(socket_);
  ASSERT_TRUE(Eventually([&] { return daemon.Connected(); }));
  // An event is forwarded even though no status answer has come, so events do not wait for the
  // project check.
  daemon.Send(Event("vesk.analysis.started", "{}"));
  std::optional<veskEventMsg> m = Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(errText(*m), "<event>");
  EXPECT_EQ(m->topic, "vesk.analysis.started");
}

// A socket that keeps refusing is given up after the retry time, as an
// unreachable daemon.
TEST_F(StreamTest, ASocketThatKeepsRefusingIsGivenUp) {
  // Held for the whole test, so every retry within Start's 300 ms is refused.
  base::Fd bound = bindOnly(socket_);
  Start();
  std::optional<veskEventMsg> m = Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(errText(*m),
            "failed to connect to vesk daemon: dial unix " + socket_ + ": connect: connection refused");
  // After the retry time, the refusal is reported with the kErrVeskUnreachable sentinel, the one
  // the view acts on.
  EXPECT_TRUE(m->err->Is(&kErrVeskUnreachable));
  reader_.join();
  EXPECT_TRUE(Closed());
}

TEST_F(StreamTest, ProjectCheckOfTheStatusAnswer) {
  // A plain file and a symlink to the package, used to build a path that cannot be made canonical
  // and one that reaches the package by another name.
  const std::string file = dir_.Sub("plain.txt");
  testkit::WriteFile(file, "x");
  const std::string link = dir_.Sub("link.zezi");
  ASSERT_EQ(::symlink(pkg_.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::string project;  // the JSON value of "project"; "" leaves the key out
    std::string want;     // "": the stream goes on
  };
  // A blank, missing or non-text project skips the check. The same directory reached by a link,
  // with a trailing slash, or with surrounding blanks passes. Another directory, or a path through
  // a file, ends the stream with the message shown.
  const std::vector<Case> cases = {
      {"blank", R"("  ")", ""},
      {"missing", "", ""},
      {"not text", "42", ""},
      {"same path", "\"" + pkg_ + "\"", ""},
      {"through a link", "\"" + link + "\"", ""},
      {"trailing slash and blanks", "\" " + pkg_ + "/ \"", ""},
      {"another project", "\"" + dir_.Sub("Other.zezi") + "\"",
       "daemon project mismatch: daemon=" + dir_.Sub("Other.zezi") + " requested=" + pkg_},
      {"cannot be made canonical", "\"" + file + "/sub\"",
       "failed to compare daemon project path: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new directory and socket; socket_ is reassigned so the FakeDaemon and the
    // publication agree.
    testkit::TempDir d;
    socket_ = d.Sub("s.sock");
    cli::PublishVeskDaemon(socket_, ::getpid());
    FakeDaemon daemon(socket_);
    // A fresh stop source, because the previous case already requested a stop on the old one.
    stop_ = std::stop_source();
    Start();
    ASSERT_TRUE(Eventually([&] { return daemon.Connected(); }));
    if (c.project.empty()) {
      daemon.Send(R"({"v":1,"id":"tui-vesk-status","type":"res","ok":true,"result":{}})"
                  "\n");
    } else {
      daemon.Send(Status(c.project));
    }
    // The event is sent after the status answer. It arrives only if the check passed; otherwise
    // the reader has already ended, and the first message is the mismatch.
    daemon.Send(Event("vesk.analysis.started", "{}"));
    std::optional<veskEventMsg> m = Next();
    ASSERT_TRUE(m.has_value());
    if (c.want.empty()) {
      EXPECT_EQ(errText(*m), "<event>");
      EXPECT_EQ(m->topic, "vesk.analysis.started");
    } else {
      EXPECT_EQ(errText(*m), c.want);
      // A failed check ends the reader by itself: the channel closes and the daemon sees its
      // client go.
      reader_.join();
      EXPECT_TRUE(Closed());
      EXPECT_TRUE(Eventually([&] { return daemon.ClientGone(); }));
    }
    stop_.request_stop();
    if (reader_.joinable()) reader_.join();
  }
}

// A res line with ok not exactly true is reported, even when ok is the text "true". The detail "
// (code): message" appears only when the message is text, with empty parentheses for an empty
// code. Lines that are not objects, not JSON or of an unknown type are skipped.
TEST_F(StreamTest, LinesAreToldApartByType) {
  FakeDaemon daemon(socket_);
  Start();
  ASSERT_TRUE(Eventually([&] { return daemon.Connected(); }));
  daemon.Send(
      // Successful answers other than the status say nothing.
      R"({"v":1,"id":"tui-vesk-ping","type":"res","ok":true,"result":{"pong":true}})"
      "\n"
      // Error answers are reported and the reader goes on.
      R"({"v":1,"id":"tui-vesk-subscribe","type":"res","ok":false,"error":{"code":"INVALID_PARAMS","message":"unknown topic"}})"
      "\n"
      R"({"v":1,"id":"x","type":"res","ok":false})"
      "\n"
      R"({"v":1,"id":"x","type":"res","ok":"true","error":{"code":" ","message":7}})"
      "\n"
      R"({"v":1,"id":"x","type":"res","ok":false,"error":{"code":"","message":"only words"}})"
      "\n"
      // Not an object, not JSON, an unknown type: skipped.
      "[1,2]\n"
      "{oops\n"
      R"({"type":"ping"})"
      "\n"
      // Events: data only when it is an object; the topic only when text.
      R"({"v":1,"type":"evt","topic":"vesk.analysis.queued","data":{"runId":"r1"}})"
      "\n"
      R"({"v":1,"type":"evt","topic":7,"data":[1]})"
      "\n");
  // The four failures, in the order sent. The successful ping answer and the three skipped lines
  // add nothing between them.
  const std::vector<std::string> want = {
      "vesk request failed (INVALID_PARAMS): unknown topic",
      "vesk request failed",
      "vesk request failed",
      "vesk request failed (): only words",
  };
  for (const std::string& w : want) {
    std::optional<veskEventMsg> m = Next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(errText(*m), w);
  }
  std::optional<veskEventMsg> queued = Next();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->topic, "vesk.analysis.queued");
  ASSERT_TRUE(queued->data.has_value());
  EXPECT_EQ(*queued->data, J(R"({"runId":"r1"})"));
  // An event whose topic is not text and whose data is not an object still comes through, with an
  // empty topic, no data and no error.
  std::optional<veskEventMsg> odd = Next();
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->topic, "");
  EXPECT_FALSE(odd->data.has_value());
  EXPECT_FALSE(odd->err.has_value());
}

// A hang-up is read as EOF and reported under kErrVeskStreamBroken's text, after which the reader
// ends.
TEST_F(StreamTest, TheDaemonHangsUp) {
  FakeDaemon daemon(socket_);
  Start();
  ASSERT_TRUE(Eventually([&] { return daemon.Connected(); }));
  daemon.Hangup();
  std::optional<veskEventMsg> m = Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(errText(*m), "vesk stream read failed: EOF");
  reader_.join();
  EXPECT_TRUE(Closed());
}

// A stop while the reader waits for input ends it without any message. It closes the connection
// and the channel.
TEST_F(StreamTest, AStopWhileTheReaderWaitsEndsItSoon) {
  FakeDaemon daemon(socket_);
  Start();
  // Waits until the requests arrive, so the stop lands while the reader is reading, not while it
  // is connecting.
  ASSERT_TRUE(Eventually([&] { return daemon.Received().size() > 0; }));
  stop_.request_stop();
  EXPECT_TRUE(Eventually([&] { return Closed(); }));
  EXPECT_TRUE(Eventually([&] { return daemon.ClientGone(); }));
  EXPECT_EQ(events_->Size(), 0u);
}

TEST_F(StreamTest, AStopWithAFullChannelNobodyPollsEndsItSoon) {
  FakeDaemon daemon(socket_);
  Start();
  ASSERT_TRUE(Eventually([&] { return daemon.Connected(); }));
  std::string many;
  // Three hundred events, more than the channel holds, so the reader blocks on a hand-over.
  for (int i = 0; i < 300; ++i) many += Event("vesk.analysis.queued", "{}");
  daemon.Send(many);
  // The channel is full, and the reader is stuck offering the next event.
  ASSERT_TRUE(Eventually([&] { return events_->Size() == kLiveEventSlots; }));
  // The reader now waits to hand over the 257th event.
  stop_.request_stop();
  EXPECT_TRUE(Eventually([&] { return events_->Closed(); }));
  EXPECT_TRUE(Eventually([&] { return daemon.ClientGone(); }));
  // The queued events stay for a poll to take. The event being offered is dropped, and nothing
  // more is added after the stop.
  EXPECT_EQ(events_->Size(), kLiveEventSlots);
}

// The line is cut after 20 bytes, inside its JSON. The reader must keep the partial bytes across a
// read that times out, then join them to the rest.
TEST_F(StreamTest, ALineSplitAcrossTheReadDeadlineIsKept) {
  FakeDaemon daemon(socket_);
  Start();
  ASSERT_TRUE(Eventually([&] { return daemon.Connected(); }));
  const std::string line = Event("vesk.analysis.started", R"({"runId":"r9"})");
  daemon.Send(line.substr(0, 20));
  std::this_thread::sleep_for(milliseconds(1500));  // past one read deadline
  daemon.Send(line.substr(20));
  std::optional<veskEventMsg> m = Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->topic, "vesk.analysis.started");
  ASSERT_TRUE(m->data.has_value());
  EXPECT_EQ(*m->data, J(R"({"runId":"r9"})"));
}

// ---- value readers ---------------------------------------------------------------

TEST(VeskValuesTest, AsIntAndAsString) {
  struct Case {
    const char* json;
    int64_t i;
    std::string s;
  };
  const Case cases[] = {
      {"62.9", 62, ""},
      {"-1.5", -1, ""},
      {"7", 7, ""},
      {"-7", -7, ""},
      {"1e300", INT64_MAX, ""},
      {"-1e300", INT64_MIN, ""},
      {"18446744073709551615", INT64_MAX, ""},
      {"null", 0, ""},
      {"\"12\"", 0, "12"},
      {"\"  run 1 \\n\"", 0, "run 1"},
      {"true", 0, ""},
      {"[1]", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    nlohmann::json v = J(c.json);
    EXPECT_EQ(asInt(&v), c.i);
    EXPECT_EQ(asString(&v), c.s);
  }
  // A null pointer, the result of member() for an absent key, reads as 0 and "".
  EXPECT_EQ(asInt(nullptr), 0);
  EXPECT_EQ(asString(nullptr), "");
}

TEST(VeskValuesTest, RunStatusAndRunObjects) {
  // Status matching trims and ignores case, so " Completed " is finished. "done" is not on the
  // list and counts as active, as does "".
  for (const char* s : {"error", "failed", "canceled", "cancelled", "completed", " Completed "}) {
    EXPECT_FALSE(veskRunStatusActive(s)) << s;
  }
  for (const char* s : {"", "running", "queued", "done"}) EXPECT_TRUE(veskRunStatusActive(s)) << s;

  // The run ID comes from the nested "run"."runId" because no top-level one is given. The op is
  // trimmed, and a percent of 25.7 is truncated to 25.
  std::optional<veskActiveRun> run = veskActiveRunFromMap(
      J(R"({"run":{"runId":"r2"},"op":" analyze-scene ","status":"running","completed":1,)"
        R"("total":4,"percent":25.7,"target":{"kind":"scene","id":"s1"}})"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, (veskActiveRun{"r2", "analyze-scene", "running", 1, 4, 25, "scene", "s1"}));
  // A blank top-level runId counts as none. The nested object has "id" but no "runId", so there is
  // no run.
  EXPECT_FALSE(veskActiveRunFromMap(J(R"({"runId":"  ","run":{"id":"x"}})")).has_value());
  // A "target" that is text rather than an object leaves the kind empty, and an absent percent
  // reads as 0.
  std::optional<veskActiveRun> bare = veskActiveRunFromMap(J(R"({"runId":"r3","target":"scene"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->targetKind, "");
  EXPECT_EQ(bare->percent, 0);
}

TEST(VeskValuesTest, ShouldLogProgress) {
  struct Case {
    int64_t completed, total, percent;
    bool want;
  };
  // Some traced cases. 1/3 at 33% is false: 33 is not a multiple of 25, and completed is below
  // total. 3/3 is true because completed equals total. 0/0 is false whatever the percent, as total
  // is not above 0. 0, -25 and 125 are multiples of 25, so no range check applies.
  const Case cases[] = {
      {1, 4, 25, true},  {3, 4, 75, true},   {1, 3, 33, false}, {3, 3, 100, true},
      {0, 0, 0, false},  {0, 0, 100, false}, {0, 4, 0, true},   {2, 4, -25, true},
      {2, 4, 125, true}, {2, 3, 66, false},
  };
  for (const Case& c : cases) {
    // A default-built run with only the three fields the rule reads set.
    veskActiveRun run;
    run.completed = c.completed;
    run.total = c.total;
    run.percent = c.percent;
    EXPECT_EQ(shouldLogProgress(run), c.want) << c.completed << "/" << c.total << " " << c.percent;
  }
}

// ---- the view's handling ---------------------------------------------------------

class VeskModelTest : public ::testing::Test {
 protected:
  // The package directory must exist before New builds the model for it.
  VeskModelTest() {
    proj_.Path = dir_.Sub("Tide.zezi");
    testkit::MakeDir(proj_.Path);
    model_ = New(app_, proj_);
  }
  // Builds an event message and hands it straight to the model, with no channel or reader
  // involved. A nullptr `data` leaves data empty, and the command the model returns is passed
  // back.
  tui::Cmd Event(const std::string& topic, const char* data) {
    veskEventMsg m;
    m.topic = topic;
    if (data != nullptr) m.data = J(data);
    return model_->handleVESKEvent(m);
  }

  testkit::TempDir dir_;
  FakeApp app_;
  domain::Project proj_;
  // Declared last, so it is destroyed first, before the app and project it was built from.
  std::unique_ptr<Model> model_;
};

TEST_F(VeskModelTest, ActiveRunsAndProgress) {
  Model& m = *model_;
  struct Step {
    const char* name;
    std::string topic;
    const char* data;  // nullptr: no data
    std::vector<std::string> runs;  // the run IDs shown afterwards
  };
  // The steps run in order against one model, each seeing the runs the previous ones left. The
  // last list of each step is the set of run IDs afterwards, in the order the map iterates.
  const std::vector<Step> steps = {
      {"a progress event stores its run", "vesk.analysis.progress",
       R"({"runId":"r1","status":"running","percent":62.9,"total":4,"target":{"kind":"scene","id":"s1"}})",
       {"r1"}},
      {"the run ID may sit in run", "vesk.analysis.progress",
       R"({"run":{"runId":"r2"},"status":"","percent":null,"target":{"kind":"location","id":"l1"}})",
       {"r1", "r2"}},
      {"without any run ID nothing changes", "vesk.analysis.progress",
       R"({"status":"running","target":{"kind":"scene","id":"s9"}})", {"r1", "r2"}},
      {"a finished status removes the run", "vesk.analysis.progress",
       R"({"runId":"r1","status":" Completed ","percent":100,"target":{"kind":"scene","id":"s1"}})",
       {"r2"}},
      {"active replaces the map", "vesk.analysis.active",
       R"({"active":[{"runId":"a","status":"running","percent":10,"target":{"kind":"character","id":"c1"}},)"
       R"({"runId":"b","status":"failed"},7,{"status":"running"},)"
       R"({"runId":"a","status":"queued","percent":20,"target":{"kind":"character","id":"c1"}}]})",
       {"a"}},
      {"active without a list empties it", "vesk.analysis.active", R"({"active":null})", {}},
      {"active fills it again", "vesk.analysis.active",
       R"({"active":[{"runId":"z","status":"running"}]})", {"z"}},
      {"any completed job ends every run", "vesk.analysis.completed", R"({"runId":"other"})", {}},
      {"active without data empties it", "vesk.analysis.active", nullptr, {}},
  };
  // Each step's expected IDs are compared after the event, so a step that changes nothing must
  // repeat the previous list.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Event(s.topic, s.data);
    std::vector<std::string> runs;
    for (const auto& [id, run] : m.veskActive) runs.push_back(id);
    EXPECT_EQ(runs, s.runs);
  }
  // A run that ends leaves its last percent behind.
  EXPECT_EQ(m.sceneProgressByID, (byID<int64_t>{{"s1", 62}}));
  EXPECT_EQ(m.locationProgressByID, (byID<int64_t>{{"l1", 0}}));
  EXPECT_EQ(m.characterProgressByID, (byID<int64_t>{{"c1", 20}}));
}

TEST_F(VeskModelTest, DispatchByTopic) {
  Model& m = *model_;
  struct Case {
    const char* name;
    std::string topic;
    const char* data;
    // Analysis loads issued: "scene:ID", "character:ID", "location:ID".
    std::vector<std::string> loads;
  };
  // Builds the data of a vesk.zezi.event. The op, status and target are nested under "event".
  auto zezi = [](const char* op, const char* status, const char* kind, const char* id) {
    return std::string(R"({"event":{"op":")") + op + R"(","status":")" + status +
           R"(","target":{"kind":")" + kind + R"(","id":")" + id + R"("}}})";
  };
  const std::string locationDone = zezi("bot.analyze.scene", "completed", "location", "l1");
  const std::string sceneDone = zezi("bot.analyze.scene", "completed", "scene", " s2 ");
  const std::string characterDone = zezi("bot.analyze.scene", "completed", "character", "c1");
  const std::string running = zezi("bot.analyze.scene", "running", "location", "l1");
  const std::string blankID = zezi("bot.analyze.scene", "completed", "location", "   ");
  const std::string optionID = zezi("bot.analyze.scene", "completed", "scene", "--help");
  const std::string otherOp = zezi("bot.analyze.character", "completed", "character", "c1");
  const std::string otherKind = zezi("bot.analyze.scene", "completed", "story", "s");
  // Only op "bot.analyze.scene" with status "completed" starts a load. The target kind must be
  // scene, character or location, and the trimmed ID must be non-blank and must not start with
  // "-". Everything else, and every other topic, loads nothing.
  const std::vector<Case> cases = {
      {"a completed location", "vesk.zezi.event", locationDone.c_str(), {"location:l1"}},
      {"a completed scene, ID trimmed", "vesk.zezi.event", sceneDone.c_str(), {"scene:s2"}},
      {"a completed character", "vesk.zezi.event", characterDone.c_str(), {"character:c1"}},
      {"still running", "vesk.zezi.event", running.c_str(), {}},
      {"a blank ID", "vesk.zezi.event", blankID.c_str(), {}},
      {"an ID that reads as an option", "vesk.zezi.event", optionID.c_str(), {}},
      {"another op", "vesk.zezi.event", otherOp.c_str(), {}},
      {"another kind", "vesk.zezi.event", otherKind.c_str(), {}},
      {"no event object", "vesk.zezi.event", R"({"event":"x"})", {}},
      {"started", "vesk.analysis.started", "{}", {}},
      {"an unknown topic", "vesk.other", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loads in flight are cleared and an earlier failure is set before each case, so each case
    // is judged alone.
    m.sceneLoadsInFlight.clear();
    m.characterLoadsInFlight.clear();
    m.locationLoadsInFlight.clear();
    m.watchLastErr = base::Error("earlier failure");
    (void)Event(c.topic, c.data);
    std::vector<std::string> loads;
    for (const auto& [id, n] : m.sceneLoadsInFlight) loads.push_back("scene:" + id);
    for (const auto& [id, n] : m.characterLoadsInFlight) loads.push_back("character:" + id);
    for (const auto& [id, n] : m.locationLoadsInFlight) loads.push_back("location:" + id);
    EXPECT_EQ(loads, c.loads);
    // Every event clears the last failure, even one with an unknown topic or one that loads
    // nothing.
    EXPECT_FALSE(m.watchLastErr.has_value()) << "an event clears the last failure";
  }
}

// A completed job clears every analyzing flag and every active run. It advances analysisIndexSeq
// by exactly one and returns the index load.
TEST_F(VeskModelTest, CompletedClearsTheFlightsAndReloads) {
  Model& m = *model_;
  m.analyzingScene = m.analyzingAll = m.analyzingAllCharacters = m.analyzingAllLocations = true;
  m.analyzingCharacter = m.analyzingLocation = true;
  m.veskActive["r1"].runID = "r1";
  const int64_t seq = m.analysisIndexSeq;
  tui::Cmd cmd = Event("vesk.analysis.completed", "{}");
  EXPECT_TRUE(cmd);  // the index load
  EXPECT_EQ(m.analysisIndexSeq, seq + 1);
  EXPECT_FALSE(m.analyzingScene || m.analyzingAll || m.analyzingAllCharacters ||
               m.analyzingAllLocations || m.analyzingCharacter || m.analyzingLocation);
  EXPECT_TRUE(m.veskActive.empty());
}

// Events the reader queued while the view was busy come in one poll, and
// are handled in the order they came.
TEST_F(VeskModelTest, OnePollHandsOverEverythingQueued) {
  Model& m = *model_;
  // The channel is set directly, with no reader, so the poll sees exactly what the test queues.
  m.veskEvents = std::make_shared<Channel>(kLiveEventSlots);
  auto queue = [&](const std::string& topic, const char* data) {
    veskEventMsg e;
    e.topic = topic;
    e.data = J(data);
    ASSERT_TRUE(m.veskEvents->TrySend(std::move(e)));
  };
  queue("vesk.analysis.progress", R"({"runId":"r1","status":"running"})");
  queue("vesk.analysis.progress", R"({"runId":"r2","status":"running"})");
  queue("vesk.analysis.progress", R"({"runId":"r1","status":"completed"})");

  // Three queued events come back as one veskEventsMsg and drain the channel. Update applies them
  // in queue order, so r1's start comes before its end.
  tui::Msg got = m.pollVESKEventCmd()();
  const auto* batch = got.As<veskEventsMsg>();
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->events.size(), 3u);
  EXPECT_EQ(m.veskEvents->Size(), 0u);
  (void)m.Update(got);
  // r1's end came after its start: only r2 is left running.
  ASSERT_EQ(m.veskActive.size(), 1u);
  EXPECT_TRUE(m.veskActive.contains("r2"));

  // A lone event comes as itself.
  queue("vesk.analysis.progress", R"({"runId":"r2","status":"completed"})");
  // A poll that finds a single event returns it as a plain veskEventMsg, not as a batch of one.
  got = m.pollVESKEventCmd()();
  ASSERT_NE(got.As<veskEventMsg>(), nullptr);
  (void)m.Update(got);
  EXPECT_TRUE(m.veskActive.empty());
}

TEST_F(VeskModelTest, AFailureIsKeptAndLogged) {
  Model& m = *model_;
  activity::Clear();
  m.veskActive["r1"].runID = "r1";
  veskEventMsg fail;
  fail.err = base::Error("vesk request failed");
  // No channel is set, so handling returns no poll command. The failure is kept as the watch's
  // last error and leaves the runs alone.
  EXPECT_FALSE(m.handleVESKEvent(fail));  // no channel: no poll
  EXPECT_EQ(m.watchLastErr->Text(), "vesk request failed");
  EXPECT_EQ(m.veskActive.size(), 1u);  // nothing else changes
  std::vector<std::string> history = activity::History();
  ASSERT_EQ(history.size(), 1u);
  // Exactly one activity line, at ERRO level, with the error text quoted.
  EXPECT_NE(history[0].find("ERRO VESK daemon error error=\"vesk request failed\""),
            std::string::npos)
      << history[0];
}

// The connection breaks while the daemon lives: the view opens a new stream
// and the runs shown stay. When the daemon then stays out of reach, the runs
// end and the watch keeps the reason.
TEST_F(VeskModelTest, ABrokenStreamIsOpenedAgainWhileItsDaemonLives) {
  Model& m = *model_;
  // A short retry time, so the unreachable case below ends within the test's waits.
  m.veskConnectRetry = milliseconds(300);
  const std::string socket = dir_.Sub("d.sock");
  // Held in an optional so a new daemon can take the same socket path after the old one is gone.
  std::optional<FakeDaemon> daemon(std::in_place, socket);
  cli::PublishVeskDaemon(socket, ::getpid());
  activity::Clear();
  // Starts the reader. CmdQueue runs each command the model returns and collects their messages,
  // so every handle call below keeps the poll going.
  m.startVESKEventStream();
  ASSERT_NE(m.veskEvents, nullptr);
  CmdQueue q;
  q.Run(m.pollVESKEventCmd());
  ASSERT_TRUE(Eventually([&] { return daemon->Connected(); }));
  const std::string progress =
      R"({"v":1,"type":"evt","topic":"vesk.analysis.progress","data":{"runId":"r1","status":"running"}})"
      "\n";
  daemon->Send(progress);
  std::optional<veskEventMsg> first = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(first.has_value());
  q.Run(m.handleVESKEvent(*first));
  EXPECT_EQ(m.veskActive.size(), 1u);

  // The connection goes; the daemon (the same socket) takes a new one.
  daemon->Hangup();
  std::optional<veskEventMsg> failed = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(errText(*failed), "vesk stream read failed: EOF");
  q.Run(m.handleVESKEvent(*failed));
  // The old socket file outlives the FakeDaemon, so it is removed before a new one binds the same
  // path.
  daemon.reset();
  ASSERT_TRUE(base::files::Remove(socket).ok());
  daemon.emplace(socket);
  // The reader closed its channel after the failure, so the next poll reports
  // kErrVeskStreamStopped's text.
  std::optional<veskEventMsg> stopped = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(errText(*stopped), "vesk event stream stopped");
  // The published pid is still this process, so the daemon counts as alive. The runs are kept, and
  // a new stream is opened to the same socket.
  q.Run(m.handleVESKEvent(*stopped));
  EXPECT_EQ(m.veskActive.size(), 1u) << "a run of a live daemon goes on";
  ASSERT_TRUE(Eventually([&] { return daemon->Connected(); })) << "no new stream";
  daemon->Send(progress);
  std::optional<veskEventMsg> again = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->topic, "vesk.analysis.progress");
  q.Run(m.handleVESKEvent(*again));
  // The event on the new stream clears the EOF kept from the break.
  EXPECT_FALSE(m.watchLastErr.has_value());

  // Now the daemon goes out of reach: its socket is gone while it "lives".
  daemon->Hangup();
  failed = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(failed.has_value());
  q.Run(m.handleVESKEvent(*failed));
  daemon.reset();
  ASSERT_TRUE(base::files::Remove(socket).ok());
  stopped = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(stopped.has_value());
  q.Run(m.handleVESKEvent(*stopped));
  std::optional<veskEventMsg> unreachable = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(unreachable.has_value());
  const std::string why = "failed to connect to vesk daemon: dial unix " + socket +
                          ": connect: no such file or directory";
  EXPECT_EQ(errText(*unreachable), why);
  // The unreachable failure is handled like any other. The stream's end that follows decides what
  // happens to the runs.
  q.Run(m.handleVESKEvent(*unreachable));
  stopped = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(stopped.has_value());
  // The stopped message after an unreachable failure returns no poll. The runs end, the watch
  // keeps the connect error, and its badge reads ERROR.
  EXPECT_FALSE(m.handleVESKEvent(*stopped)) << "no further poll";
  EXPECT_TRUE(m.veskActive.empty()) << "runs of an unreachable daemon end";
  ASSERT_TRUE(m.watchLastErr.has_value());
  EXPECT_EQ(m.watchLastErr->Text(), why);
  EXPECT_NE(m.watchStatusBadge().find("ERROR"), std::string::npos);
  EXPECT_FALSE(q.NextOf<veskEventMsg>(milliseconds(300)).has_value());

  // The next submission opens the stream again, so its end shows.
  daemon.emplace(socket);
  // A submission opens a stream again, so the outcome of the job it starts is seen.
  EXPECT_TRUE(m.analyzeAllScenesCmd());
  EXPECT_TRUE(Eventually([&] { return daemon->Connected(); })) << "no new stream";
  m.stopVESKEventStream();
  cli::ClearVeskDaemon();
}

// A daemon that accepts and hangs up at once, again and again, is not
// reconnected to for ever.
TEST_F(VeskModelTest, AStreamThatKeepsBreakingIsGivenUp) {
  Model& m = *model_;
  const std::string socket = dir_.Sub("d.sock");
  cli::PublishVeskDaemon(socket, ::getpid());
  std::optional<FakeDaemon> daemon(std::in_place, socket);
  m.startVESKEventStream();
  CmdQueue q;
  q.Run(m.pollVESKEventCmd());
  // A run is added after the stream starts. The loop takes its removal as the sign that the view
  // gave up.
  m.veskActive["r1"].runID = "r1";
  int streams = 0;
  // Each pass breaks one stream and replaces the daemon on the same path, so the next stream
  // connects and is broken in turn. At most ten passes run, so a view that never gives up fails
  // the count rather than looping forever.
  for (bool ended = false; !ended && streams < 10;) {
    ASSERT_TRUE(Eventually([&] { return daemon->Connected(); }));
    ++streams;
    daemon->Hangup();
    std::optional<veskEventMsg> failed = q.NextOf<veskEventMsg>();
    ASSERT_TRUE(failed.has_value());
    q.Run(m.handleVESKEvent(*failed));
    daemon.reset();
    ASSERT_TRUE(base::files::Remove(socket).ok());
    daemon.emplace(socket);
    std::optional<veskEventMsg> stopped = q.NextOf<veskEventMsg>();
    ASSERT_TRUE(stopped.has_value());
    q.Run(m.handleVESKEvent(*stopped));
    ended = m.veskActive.empty();
  }
  // The view reopens after the first three breaks and gives up at the fourth. The runs end, and
  // the watch keeps the last EOF.
  EXPECT_EQ(streams, 4) << "the first stream and three more";
  ASSERT_TRUE(m.watchLastErr.has_value());
  EXPECT_EQ(m.watchLastErr->Text(), "vesk stream read failed: EOF");
  m.stopVESKEventStream();
  cli::ClearVeskDaemon();
}

TEST_F(VeskModelTest, StartAndStop) {
  Model& m = *model_;
  // With no published daemon, starting does nothing: there is no channel, and the poll command is
  // empty.
  cli::ClearVeskDaemon();
  m.startVESKEventStream();  // not daemon mode: nothing
  EXPECT_EQ(m.veskEvents, nullptr);
  EXPECT_FALSE(m.pollVESKEventCmd());

  const std::string socket = dir_.Sub("d.sock");
  FakeDaemon daemon(socket);
  cli::PublishVeskDaemon(socket, ::getpid());
  m.startVESKEventStream();
  std::shared_ptr<Channel> events = m.veskEvents;
  ASSERT_NE(events, nullptr);
  // A second start while one runs keeps the same channel, so a view has one reader at a time.
  m.startVESKEventStream();  // once per view
  EXPECT_EQ(m.veskEvents, events);
  ASSERT_TRUE(Eventually([&] { return daemon.Connected(); }));
  // The poll is taken before the stop and holds its own reference to the channel, which is why it
  // still answers after the stop clears veskEvents.
  tui::Cmd poll = m.pollVESKEventCmd();
  m.stopVESKEventStream();
  EXPECT_EQ(m.veskEvents, nullptr);
  EXPECT_FALSE(m.veskStop.has_value());
  // The poll holds the channel: it still answers once the reader has ended.
  CmdQueue q;
  q.Run(poll);
  std::optional<veskEventMsg> last = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(errText(*last), "vesk event stream stopped");
  // Stopping also closes the reader's connection.
  EXPECT_TRUE(Eventually([&] { return daemon.ClientGone(); }));
  cli::ClearVeskDaemon();
}

// A submission goes out only once the stream's subscription is answered:
// the daemon sends a connection no event before that, and a job started
// earlier would start, and even end, unseen.
TEST_F(VeskModelTest, ASubmissionGoesOutOnceTheStreamHasSubscribed) {
  Model& m = *model_;
  const std::string socket = dir_.Sub("d.sock");
  FakeDaemon daemon(socket);
  cli::PublishVeskDaemon(socket, ::getpid());
  // The submission runs through the app's adapter, so one is set before analyzeAllScenesCmd.
  app_.adapter = std::make_shared<cli::Adapter>(testkit::Program("tavik-tools"), "", "");
  m.startVESKEventStream();
  std::shared_ptr<veskSubscription> subscribed = m.veskSubscribed;
  ASSERT_NE(subscribed, nullptr);
  std::atomic<int> calls{0};
  std::atomic<bool> settledAtCall{false};
  // Records whether the subscription was settled when the submitter ran. The command runs on
  // CmdQueue's side, so atomics carry the result back to the test.
  auto submit = [&](cli::Adapter&, const std::string&) {
    settledAtCall = subscribed->Settled();
    ++calls;
    return base::Status::Ok();
  };
  m.submitters.allScenes = submit;
  CmdQueue q;
  q.Run(m.pollVESKEventCmd());
  // Issued before the daemon answered anything. The command must wait in its own run until the
  // subscription settles.
  q.Run(m.analyzeAllScenesCmd(m.beginRun(entityKind::scene, true, {"s1"})));
  ASSERT_TRUE(Eventually(
      [&] { return daemon.Received().find("vesk.subscribe") != std::string::npos; }));
  // Only the subscribe answer is sent, without the ping, status or capabilities answers, and it
  // alone releases the held submission.
  daemon.Send(R"({"v":1,"id":"tui-vesk-subscribe","type":"res","ok":true,"result":{}})"
              "\n");
  std::optional<analyzeAllScenesCompletedMsg> answer = q.NextOf<analyzeAllScenesCompletedMsg>();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->err.has_value());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(settledAtCall.load()) << "submitted before the stream had subscribed";

  // Once subscribed, the next one is not held; without a stream, none is.
  q.Run(m.analyzeAllScenesCmd(m.beginRun(entityKind::scene, true, {"s2"})));
  ASSERT_TRUE(q.NextOf<analyzeAllScenesCompletedMsg>().has_value());
  m.stopVESKEventStream();
  EXPECT_EQ(m.veskSubscribed, nullptr);
  q.Run(m.analyzeAllScenesCmd(m.beginRun(entityKind::scene, true, {"s3"})));
  ASSERT_TRUE(q.NextOf<analyzeAllScenesCompletedMsg>().has_value());
  EXPECT_EQ(calls.load(), 3);
  cli::ClearVeskDaemon();
}

// When the stream ends, a daemon child that died is replaced and the view's
// stream follows the new one, so the watch reads ACTIVE again without leaving
// the project; before each submission the child is looked at too, at once.
TEST_F(VeskModelTest, ADaemonThatDiedIsReplacedAndTheStreamFollowsIt) {
  Model& m = *model_;
  const std::string oldSocket = dir_.Sub("old.sock");
  const std::string newSocket = dir_.Sub("new.sock");
  // Both daemons listen from the start, but only the old socket is published. The new one becomes
  // reachable only once revive publishes it.
  FakeDaemon old(oldSocket);
  FakeDaemon replacement(newSocket);
  cli::PublishVeskDaemon(oldSocket, ::getpid());
  m.startVESKEventStream();
  CmdQueue q;
  q.Run(m.pollVESKEventCmd());
  ASSERT_TRUE(Eventually([&] { return old.Connected(); }));

  app_.revive = [&]() -> base::Result<bool> {
    cli::PublishVeskDaemon(newSocket, ::getpid());
    return true;
  };
  // The break alone shows ERROR and calls no revive: app_.graces stays empty until the stream has
  // ended.
  old.Hangup();
  std::optional<veskEventMsg> failed = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(failed.has_value());
  q.Run(m.handleVESKEvent(*failed));
  EXPECT_NE(m.watchStatusBadge().find("ERROR"), std::string::npos);
  EXPECT_TRUE(app_.graces.empty()) << "a failure alone is not the end of the stream";
  std::optional<veskEventMsg> stopped = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(stopped.has_value());
  // The stream's end asks revive with a 1000 ms grace. Revive publishes the new socket, and the
  // view opens its stream there and polls it.
  q.Run(m.handleVESKEvent(*stopped));
  EXPECT_EQ(app_.graces, (std::vector<milliseconds>{milliseconds(1000)}));
  ASSERT_TRUE(Eventually([&] { return replacement.Connected(); }));
  EXPECT_NE(m.watchStatusBadge().find("ACTIVE"), std::string::npos) << m.watchStatusBadge();
  replacement.Send(
      R"({"v":1,"type":"evt","topic":"vesk.analysis.progress","data":{"runId":"r2","status":"running"}})"
      "\n");
  std::optional<veskEventMsg> next = q.NextOf<veskEventMsg>();
  ASSERT_TRUE(next.has_value()) << "the new stream is polled";
  EXPECT_EQ(next->topic, "vesk.analysis.progress");

  // A submission looks at once; a replacement that fails is the watch's
  // error, and the submission still goes.
  app_.revive = []() -> base::Result<bool> { return base::Error("no daemon for you"); };
  tui::Cmd submit = m.analyzeAllScenesCmd();
  EXPECT_TRUE(submit);
  EXPECT_EQ(app_.graces.back(), milliseconds(0));
  ASSERT_TRUE(m.watchLastErr.has_value());
  EXPECT_EQ(m.watchLastErr->Text(), "no daemon for you");
  m.stopVESKEventStream();
  cli::ClearVeskDaemon();
}

// keptClock: a fake clock of a test's own that is never destroyed: a timer
// the test leaves (a notice's) may still wait on it after the test.
base::FakeClock* keptClock() {
  static auto* clocks = new std::deque<base::FakeClock>();
  return &clocks->emplace_back();
}

// A daemon child that stops answering (here a socket that takes
// connections and reads nothing, as a stopped daemon's does): while the view
// follows it, a ping goes out every kDaemonPingEvery on the view's clock,
// never two at once; missed twice in a row, the child is replaced with no key
// pressed, as one that died: the dashboard says so, the runs it took end
// failed, and the view follows the replacement, pinging that one afresh. A
// replacement whose start times out is tried again as after an exit.
TEST_F(VeskModelTest, ADaemonThatStopsAnsweringIsReplacedAfterTwoMissedPings) {
  for (const bool startsInTime : {true, false}) {
    SCOPED_TRACE(startsInTime ? "the replacement answers" : "the replacement's start times out");
    // Each pass clears the replacement record and builds a new model, so nothing from the first
    // pass counts in the second.
    app_.replaced.clear();
    model_ = New(app_, proj_);
    Model& m = *model_;
    base::FakeClock* clock = keptClock();
    m.clock = clock;
    m.followsDaemon = true;
    const std::string deafSocket = dir_.Sub(startsInTime ? "deaf1.sock" : "deaf2.sock");
    // A socket that accepts connections and never reads. Connects succeed, but no ping is
    // answered.
    base::Result<base::Fd> deaf = base::unixsock::Listen(deafSocket);
    ASSERT_TRUE(deaf.ok()) << deaf.error().Text();
    cli::PublishVeskDaemon(deafSocket, ::getpid());
    m.startVESKEventStream();
    // One accepted run for s1, so its end, marked failed with the unresponsive reason, can be
    // checked after the replacement.
    m.scenes = {Scene("s1")};
    m.ingestedComplete = true;
    const int64_t run = m.beginRun(entityKind::scene, false, {"s1"});
    m.acceptRun(run);

    CmdQueue q;
    // Arms the ping timer. A second arm while one is set returns no command.
    q.Run(m.armDaemonPing());
    EXPECT_FALSE(m.armDaemonPing()) << "one tick at a time";
    std::optional<base::Time> due = testkit::NextDeadline(*clock);
    ASSERT_TRUE(due.has_value()) << "no ping is due";
    // The first ping is due exactly kDaemonPingEvery after now on the view's clock.
    EXPECT_EQ(due->Sub(clock->Now()).Count(),
              base::Duration::Seconds(kDaemonPingEvery.count()).Count());
    clock->Set(*due);
    std::optional<daemonPingTickMsg> tick = q.NextOf<daemonPingTickMsg>();
    ASSERT_TRUE(tick.has_value());
    // The tick sends a ping and marks it out. The same tick again sends nothing while that ping is
    // out.
    tui::Cmd ping = m.Update(*tick);
    ASSERT_TRUE(ping);
    EXPECT_TRUE(m.daemonPingOut);
    EXPECT_FALSE(m.Update(*tick)) << "no ping while one is out";
    q.Run(ping);

    std::optional<daemonPingAnsweredMsg> answered;
    for (int miss = 1; miss <= kDaemonPingMisses; ++miss) {
      SCOPED_TRACE("miss " + std::to_string(miss));
      // Its time passes on the view's clock alone.
      clock->Advance(base::Duration::Seconds(kDaemonPingTimeout.count()));
      answered = q.NextOf<daemonPingAnsweredMsg>();
      ASSERT_TRUE(answered.has_value());
      ASSERT_TRUE(answered->err.has_value());
      EXPECT_EQ(answered->err->Text(), "no answer to vesk.ping in time");
      EXPECT_EQ(answered->pid, ::getpid());
      // Each miss returns a command. Before the last miss it is the next ping, sent at once. At
      // the last miss it yields a daemonReplaceMsg, and the replacement happens only when that
      // message is handled.
      tui::Cmd next = m.Update(*answered);
      ASSERT_TRUE(next);
      EXPECT_TRUE(app_.replaced.empty()) << "nothing is replaced before the second miss";
      if (miss < kDaemonPingMisses) {
        EXPECT_TRUE(m.daemonPingOut) << "the next ping goes out at once";
        EXPECT_TRUE(m.notice.empty());
      }
      q.Run(next);
    }
    // After the last miss the full and compact notices are set, before any replacement.
    EXPECT_EQ(m.notice, kDaemonUnresponsiveNotice);
    EXPECT_EQ(m.noticeCompact, kDaemonUnresponsiveNoticeCompact);

    const std::string newSocket = dir_.Sub(startsInTime ? "new1.sock" : "new2.sock");
    std::optional<FakeDaemon> replacement;
    if (startsInTime) {
      replacement.emplace(newSocket);
      app_.replace = [&]() -> base::Result<bool> {
        cli::PublishVeskDaemon(newSocket, ::getpid());
        return true;
      };
    } else {
      // A replacement whose start times out leaves no published daemon and returns an error
      // carrying cli::kErrDaemonStartTimedOut, the sentinel that leads to retries.
      app_.replace = [&]() -> base::Result<bool> {
        cli::ClearVeskDaemon();
        return base::Error("tavik-vesk daemon startup timed out for project " + proj_.Path)
            .WithSentinel(&cli::kErrDaemonStartTimedOut);
      };
    }
    std::optional<daemonReplaceMsg> replace = q.NextOf<daemonReplaceMsg>();
    ASSERT_TRUE(replace.has_value());
    // Handling the replace message replaces this pid, ends the runs as failed with
    // kRunsEndedDaemonUnresponsive, and shows the notice.
    q.Run(m.Update(*replace));
    EXPECT_EQ(app_.replaced, std::vector<pid_t>{::getpid()});
    EXPECT_TRUE(m.runs.empty());
    EXPECT_EQ(m.sceneStateByID["s1"], "failed");
    EXPECT_EQ(m.sceneErrByID["s1"], kRunsEndedDaemonUnresponsive);
    EXPECT_EQ(m.notice, kDaemonUnresponsiveNotice) << "shown its full time from now";
    // At width 140 the full dashboard shows the long notice. At 80 the compact dashboard shows the
    // short one.
    m.width = 140;
    EXPECT_NE(m.viewProjectDashboard().find(std::string(kDaemonUnresponsiveNotice)),
              std::string::npos);
    m.width = 80;
    EXPECT_NE(m.viewCompactDashboard().find(std::string(kDaemonUnresponsiveNoticeCompact)),
              std::string::npos)
        << m.viewCompactDashboard();
    if (startsInTime) {
      ASSERT_TRUE(Eventually([&] { return replacement->Connected(); }));
      EXPECT_NE(m.watchStatusBadge().find("ACTIVE"), std::string::npos) << m.watchStatusBadge();
      // After the view follows the replacement, pinging restarts with zero misses, and a stale
      // answer from before changes nothing.
      EXPECT_TRUE(m.daemonPingArmed) << "the new child is pinged in its turn";
      EXPECT_EQ(m.daemonPingMisses, 0);
      EXPECT_FALSE(m.Update(*answered)) << "the old child's answers count for nothing";
      EXPECT_EQ(m.daemonPingMisses, 0);
    } else {
      // A timed-out replacement leaves the view without a daemon, retrying and not pinging. The
      // badge reads OFF, and the dashboard tells the user to press r.
      EXPECT_TRUE(m.lacksDaemon());
      ASSERT_TRUE(m.daemonMissing.has_value());
      EXPECT_TRUE(m.daemonMissing->retrying);
      EXPECT_FALSE(m.daemonPingArmed);
      EXPECT_NE(m.watchStatusBadge().find("OFF"), std::string::npos) << m.watchStatusBadge();
      m.width = 140;
      EXPECT_NE(m.viewProjectDashboard().find(
                    "No tavik-vesk daemon is running for this package (its start timed out; "
                    "retrying); press r to start it."),
                std::string::npos)
          << m.viewProjectDashboard();
    }
    m.stopVESKEventStream();
    cli::ClearVeskDaemon();
  }
}

// The start of a replacement daemon timed out: the view says so, tries again
// after each pause (the last try told so), then leaves it to "r"; a key
// that needs the daemon says the same, and "r" starts one, which the view
// follows.
TEST_F(VeskModelTest, AStartThatTimedOutIsTriedAgainThenLeftToR) {
  Model& m = *model_;
  base::FakeClock* clock = keptClock();
  m.clock = clock;
  m.followsDaemon = true;
  // No daemon is published, and both revive and retry time out, so every try fails the same way.
  cli::ClearVeskDaemon();
  const base::Error timedOut =
      base::Error("tavik-vesk daemon startup timed out for project " + proj_.Path)
          .WithSentinel(&cli::kErrDaemonStartTimedOut);
  app_.revive = [&]() -> base::Result<bool> { return timedOut; };
  app_.retry = [&]() -> base::Result<bool> { return timedOut; };
  CmdQueue q;
  // A revive with no grace times out, and the view records the daemon as missing and retrying, in
  // a full and a compact text.
  q.Run(m.reviveVESKDaemonCmd(milliseconds(0)));
  ASSERT_TRUE(m.lacksDaemon());
  EXPECT_EQ(m.daemonMissingText(false),
            "No tavik-vesk daemon is running for this package (its start timed out; retrying); "
            "press r to start it.");
  EXPECT_EQ(m.daemonMissingText(true),
            "No daemon running (start timed out; retrying); press r to start it.");
  EXPECT_NE(m.watchStatusBadge().find("OFF"), std::string::npos);

  // Each retry is due after the next pause in kDaemonRetryPauses, in order. Firing its tick calls
  // retry once.
  for (std::chrono::seconds pause : kDaemonRetryPauses) {
    std::optional<base::Time> due = clock->WaitForNextDeadline();
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(due->Sub(clock->Now()).Count(), base::Duration::Seconds(pause.count()).Count());
    clock->Set(*due);
    std::optional<daemonRetryTickMsg> tick = q.NextOf<daemonRetryTickMsg>();
    ASSERT_TRUE(tick.has_value());
    q.Run(m.Update(*tick));
  }
  // One retry per pause, with only the final one marked as the last. After it the view stops
  // retrying and drops "retrying" from its text.
  EXPECT_EQ(app_.lasts, (std::vector<bool>{false, false, false, false, true}));
  ASSERT_TRUE(m.daemonMissing.has_value());
  EXPECT_FALSE(m.daemonMissing->retrying);
  EXPECT_EQ(m.daemonMissingText(false),
            "No tavik-vesk daemon is running for this package (its start timed out); press r to "
            "start it.");

  // A submission refused for want of a daemon says what to do; the console
  // keeps the adapter's words.
  activity::Clear();
  // A submission refused for want of a daemon shows the daemon-missing texts as the notice. The
  // console line keeps the adapter's own words.
  q.Run(m.refuseRun(0, base::Error("VESKSession: failed daemon bootstrap checks: tavik-vesk "
                                   "socket is not configured; set TAVIK_VESK_SOCKET")));
  EXPECT_EQ(m.notice, m.daemonMissingText(false));
  EXPECT_EQ(m.noticeCompact, m.daemonMissingText(true));
  bool logged = false;
  for (const std::string& line : activity::History()) {
    logged |= line.find("VESK analysis not started") != std::string::npos &&
              line.find("socket is not configured") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // "r" starts one; the view follows it.
  const std::string socket = dir_.Sub("new.sock");
  FakeDaemon replacement(socket);
  app_.start = [&]() -> base::Result<bool> {
    cli::PublishVeskDaemon(socket, ::getpid());
    return true;
  };
  // Pressing r calls start once. Its success clears the missing state, and the view follows the
  // new socket.
  q.Run(m.Update(tui::testing::Key("r")));
  EXPECT_EQ(app_.starts, 1);
  EXPECT_FALSE(m.lacksDaemon());
  EXPECT_FALSE(m.daemonMissing.has_value());
  ASSERT_TRUE(Eventually([&] { return replacement.Connected(); }));
  EXPECT_NE(m.watchStatusBadge().find("ACTIVE"), std::string::npos) << m.watchStatusBadge();
  m.stopVESKEventStream();
  cli::ClearVeskDaemon();
}

// A retry whose daemon answers at last is followed at once, and the retries
// stop; a start that failed otherwise is not tried again by itself.
TEST_F(VeskModelTest, ARetryThatGetsADaemonIsFollowed) {
  Model& m = *model_;
  base::FakeClock* clock = keptClock();
  m.clock = clock;
  m.followsDaemon = true;
  cli::ClearVeskDaemon();
  // Revive times out, so retries are scheduled. The first retry publishes a listening daemon and
  // succeeds.
  app_.revive = [&]() -> base::Result<bool> {
    return base::Error("tavik-vesk daemon startup timed out for project " + proj_.Path)
        .WithSentinel(&cli::kErrDaemonStartTimedOut);
  };
  const std::string socket = dir_.Sub("late.sock");
  FakeDaemon late(socket);
  app_.retry = [&]() -> base::Result<bool> {
    cli::PublishVeskDaemon(socket, ::getpid());
    return true;
  };
  CmdQueue q;
  q.Run(m.reviveVESKDaemonCmd(milliseconds(0)));
  std::optional<base::Time> due = clock->WaitForNextDeadline();
  ASSERT_TRUE(due.has_value());
  clock->Set(*due);
  std::optional<daemonRetryTickMsg> tick = q.NextOf<daemonRetryTickMsg>();
  ASSERT_TRUE(tick.has_value());
  q.Run(m.Update(*tick));
  // One retry ran, not marked as the last. The view follows its daemon and clears the missing
  // state.
  EXPECT_EQ(app_.lasts, std::vector<bool>{false});
  EXPECT_FALSE(m.lacksDaemon());
  EXPECT_FALSE(m.daemonMissing.has_value());
  ASSERT_TRUE(Eventually([&] { return late.Connected(); }));
  // The same tick again is stale.
  q.Run(m.Update(*tick));
  EXPECT_EQ(app_.lasts.size(), 1u);
  m.stopVESKEventStream();
  cli::ClearVeskDaemon();

  // A start that fails in any way other than a timeout returns no retry command. The missing text
  // carries the failure, and the compact form says only "start failed".
  app_.revive = []() -> base::Result<bool> {
    return base::Error("tavik-vesk daemon exited during startup: exit status 1");
  };
  EXPECT_FALSE(m.reviveVESKDaemonCmd(milliseconds(0))) << "no retry for a start that failed";
  ASSERT_TRUE(m.daemonMissing.has_value());
  EXPECT_FALSE(m.daemonMissing->retrying);
  EXPECT_EQ(m.daemonMissingText(false),
            "No tavik-vesk daemon is running for this package (its start failed: tavik-vesk "
            "daemon exited during startup: exit status 1); press r to start it.");
  EXPECT_EQ(m.daemonMissingText(true), "No daemon running (start failed); press r to start it.");
}

}  // namespace
}  // namespace workbench::views::project
