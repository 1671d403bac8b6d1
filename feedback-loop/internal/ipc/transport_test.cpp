#include "internal/ipc/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/lines.h"
#include "base/unixsock.h"
#include "internal/ipc/params.h"
#include "internal/ipc/testing/client.h"
#include "internal/ipc/testing/memory_sink.h"

namespace vesk::ipc {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::Client;

using testing::MemorySink;

// Waits up to 30 seconds for cond.
template <class Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

HandlerFactory subscribeFactory() {
  return [](const std::shared_ptr<daemonIPCServer>& endpoint) {
    daemonIPCHandlers h;
    std::weak_ptr<daemonIPCServer> ep = endpoint;
    h.Ping = [] { return Value::MakeMap({{"pong", true}}); };
    h.Subscribe = [ep](const nlohmann::json& params) -> MethodResult {
      auto e = ep.lock();
      return Value::MakeMap(
          {{"topics", Value::StringList(e->setSubscriptions(parseTopicParams(params)))}});
    };
    return h;
  };
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Socket paths must stay short (108 bytes).
    char tmpl[] = "/tmp/ipct.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/d.sock";
    messagesOut_ = std::make_shared<MemorySink>();
    messagesErr_ = std::make_shared<MemorySink>();
    options_.messages = std::make_shared<Messages>(false, false, messagesOut_, messagesErr_);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  void start(HandlerFactory factory = subscribeFactory()) {
    base::Result<base::Fd> l = prepareUDSListener(path_);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    server_ = std::make_unique<SocketServer>(std::move(*l), path_, stop_.get_token(),
                                             std::move(factory), options_);
  }
  Client connect() {
    base::Result<Client> c = Client::Connect(path_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return std::move(*c);
  }
  void subscribe(Client& c, const std::string& topic) {
    base::Result<nlohmann::json> r = c.Call("vesk.subscribe", {{"topics", topic}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ((*r)["ok"], true) << r->dump();
  }
  // emitInSteps: `events` events of about 1 KB each, emitted `step` at a
  // time; after each step `reader` must have received all of them, in order.
  void emitInSteps(Client& reader, int events, int step) {
    const std::string filler(1000, 'f');
    for (int i = 0; i < events; i += step) {
      for (int j = i; j < i + step; ++j) {
        server_->Emit("vesk.zezi.event", Value::MakeMap({{"i", j}, {"filler", filler}}));
      }
      for (int j = i; j < i + step; ++j) {
        base::Result<nlohmann::json> e = reader.Event("vesk.zezi.event");
        ASSERT_TRUE(e.ok()) << j << ": " << e.error().Text();
        ASSERT_EQ((*e)["data"]["i"], j);
      }
    }
  }

  std::string dir_;
  std::string path_;
  std::stop_source stop_;
  TransportOptions options_;
  std::shared_ptr<MemorySink> messagesOut_;
  std::shared_ptr<MemorySink> messagesErr_;
  std::unique_ptr<SocketServer> server_;
};

TEST_F(SocketTest, PrepareRefusesWhatIsNotAStaleSocket) {
  std::ofstream(dir_ + "/file") << "x";
  base::Result<base::Fd> file = prepareUDSListener(dir_ + "/file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Text(), "ipc path exists and is not a socket: " + dir_ + "/file");

  base::Result<base::Fd> underFile = prepareUDSListener(dir_ + "/file/d.sock");
  ASSERT_FALSE(underFile.ok());
  EXPECT_EQ(underFile.error().Text().rfind("create socket directory: ", 0), 0u)
      << underFile.error().Text();

  base::Result<base::Fd> live = base::unixsock::Listen(path_);
  ASSERT_TRUE(live.ok());
  base::Result<base::Fd> second = prepareUDSListener(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "ipc socket already active: " + path_);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(SocketTest, PrepareReplacesAStaleSocketWithMode0600) {
  const std::string nested = dir_ + "/a/b/d.sock";
  {
    base::Result<base::Fd> old = prepareUDSListener(nested);  // makes the directories
    ASSERT_TRUE(old.ok()) << old.error().Text();
  }  // closed: the file stays behind, stale
  ASSERT_TRUE(fs::is_socket(nested));
  const mode_t oldMask = ::umask(0);
  base::Result<base::Fd> fresh = prepareUDSListener(nested);
  ::umask(oldMask);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::status(dir_ + "/a").permissions(), fs::perms(0755));
  EXPECT_TRUE(base::unixsock::Connect(nested, milliseconds(1000)).ok());
}

TEST_F(SocketTest, EachConnectionGetsTheTopicsItSubscribedTo) {
  start();
  Client a = connect();
  Client b = connect();
  Client none = connect();
  subscribe(a, "vesk.fs.changed");
  subscribe(b, "daemon.started");
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 3; }));

  server_->Emit("vesk.fs.changed", Value::MakeMap({{"paths", Value::MakeList({"x"})}}));
  server_->Emit("daemon.started", std::nullopt);

  base::Result<nlohmann::json> ea = a.Event("vesk.fs.changed");
  ASSERT_TRUE(ea.ok()) << ea.error().Text();
  EXPECT_EQ((*ea)["data"], nlohmann::json::parse(R"({"paths":["x"]})"));
  base::Result<nlohmann::json> eb = b.Event("daemon.started");
  ASSERT_TRUE(eb.ok()) << eb.error().Text();
  EXPECT_FALSE(eb->contains("data"));
  // Nothing else arrives: a ping answered next proves the order.
  for (Client* c : {&a, &b, &none}) {
    ASSERT_TRUE(c->Call("vesk.ping").ok());
    EXPECT_TRUE(c->Pending().empty()) << c->Pending().front();
  }
  // One event log line per event, subscribed or not.
  EXPECT_EQ(messagesErr_->Lines(),
            (std::vector<std::string>{"[daemon] vesk.fs.changed: map[paths:[x]]\n",
                                      "[daemon] daemon.started: map[]\n"}));
}

TEST_F(SocketTest, ASilentSubscriberIsClosedByTheBoundWhileOthersGetEverything) {
  options_.maxUnsent = 512 * 1024;
  options_.stallLimit = milliseconds(100);
  start();
  Client silent = connect();
  Client reader = connect();
  subscribe(silent, "vesk.zezi.event");
  subscribe(reader, "vesk.zezi.event");
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 2; }));

  // A burst of 1.6 MB, sent in steps the reading client keeps up with; the
  // silent one collects all of it until its bound closes it.
  ASSERT_NO_FATAL_FAILURE(emitInSteps(reader, 1500, 100));
  EXPECT_TRUE(eventually([&] { return server_->Connections() == 1; }));
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(reader.Call("vesk.ping").ok());
}

// An answer larger than the bound reaches a client that reads, whole, and
// the connection stays; events that come while it is being read are not
// held against the client either. Only a client that takes nothing for the
// stall limit with more than the bound waiting is closed.
TEST_F(SocketTest, AnAnswerLargerThanTheBoundReachesAClientThatReads) {
  options_.maxUnsent = 256 * 1024;
  // Long enough for a reader a busy machine keeps waiting between reads.
  options_.stallLimit = milliseconds(3000);
  const std::string big(3 * 1024 * 1024, 'b');
  start([&](const std::shared_ptr<daemonIPCServer>& endpoint) {
    daemonIPCHandlers h = subscribeFactory()(endpoint);
    h.GetStatus = [&big]() -> MethodResult { return Value::MakeMap({{"big", big}}); };
    return h;
  });
  Client reader = connect();
  subscribe(reader, "vesk.zezi.event");
  ASSERT_TRUE(reader.Send(R"({"id":7,"method":"vesk.getStatus"})").ok());
  // Events pushed behind the answer, while the client has barely begun
  // reading it.
  for (int i = 0; i < 20; ++i) server_->Emit("vesk.zezi.event", Value::MakeMap({{"i", i}}));
  base::Result<nlohmann::json> r = reader.Response(7, milliseconds(30000));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)["result"]["big"], big);
  for (int i = 0; i < 20; ++i) {
    base::Result<nlohmann::json> e = reader.Event("vesk.zezi.event", milliseconds(30000));
    ASSERT_TRUE(e.ok()) << i << ": " << e.error().Text();
    EXPECT_EQ((*e)["data"]["i"], i);
  }
  EXPECT_TRUE(reader.Call("vesk.ping").ok());

  // The same answer to a client that never reads: closed once it has taken
  // nothing for the stall limit, although nothing more is sent to it.
  Client silent = connect();
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 2; }));
  ASSERT_TRUE(silent.Send(R"({"id":8,"method":"vesk.getStatus"})").ok());
  EXPECT_TRUE(eventually([&] { return server_->Connections() == 1; }));
  EXPECT_TRUE(reader.Call("vesk.ping").ok());
}

// A request that waits (as an analysis does) holds its connection's events
// back; they count against the same bound, so the connection is ended while
// it waits instead of collecting events without end.
TEST_F(SocketTest, EventsHeldForAWaitingRequestCountAgainstTheBound) {
  options_.maxUnsent = 64 * 1024;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](const std::shared_ptr<daemonIPCServer>& endpoint) {
    daemonIPCHandlers h = subscribeFactory()(endpoint);
    h.GetStatus = [&entered, released]() -> MethodResult {
      entered.set_value();
      released.wait();
      return Value::MakeMap({{"ok", true}});
    };
    return h;
  });
  Client waiting = connect();
  Client reader = connect();
  subscribe(waiting, "vesk.zezi.event");
  subscribe(reader, "vesk.zezi.event");
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 2; }));
  ASSERT_TRUE(waiting.Send(R"({"id":9,"method":"vesk.getStatus"})").ok());
  entered.get_future().wait();

  // 200 KB, in steps the reading client keeps up with.
  ASSERT_NO_FATAL_FAILURE(emitInSteps(reader, 200, 10));
  // Ended while its request still waits.
  EXPECT_TRUE(waiting.Closed());
  EXPECT_TRUE(waiting.Pending().empty()) << waiting.Pending().front();
  release.set_value();
  EXPECT_TRUE(eventually([&] { return server_->Connections() == 1; }));
  EXPECT_TRUE(reader.Call("vesk.ping").ok());
}

TEST_F(SocketTest, AnOverlongLineEndsOnlyItsConnection) {
  start();
  Client bad = connect();
  Client good = connect();
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 2; }));
  ASSERT_TRUE(bad.Send(std::string(65536, ' ')).ok());
  EXPECT_TRUE(bad.Closed());
  EXPECT_TRUE(bad.Pending().empty());
  EXPECT_TRUE(eventually([&] { return server_->Connections() == 1; }));
  EXPECT_TRUE(good.Call("vesk.ping").ok());
}

TEST_F(SocketTest, AfterTheStopNoConnectionIsTakenButTheLastEventsArrive) {
  start();
  Client c = connect();
  subscribe(c, "daemon.stopped");
  stop_.request_stop();
  // The listener closes; a new client is refused.
  EXPECT_TRUE(eventually([&] { return !base::unixsock::Connect(path_, milliseconds(100)).ok(); }));
  server_->Emit("daemon.stopped", Value::MakeMap({{"reason", "signal"}}));
  base::Result<nlohmann::json> e = c.Event("daemon.stopped");
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ((*e)["data"]["reason"], "signal");
  // A line sent now is not handled.
  ASSERT_TRUE(c.Send(R"({"id":9,"method":"vesk.ping"})").ok());
  server_.reset();
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(c.Pending().empty()) << c.Pending().front();
}

// A handler that cannot end until the test lets it (as one decoding a long
// answer at the stop): `entered` once it runs.
struct StuckPing {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  bool let = false;
  void Let() {
    if (!std::exchange(let, true)) release.set_value();
  }
  ~StuckPing() { Let(); }
  HandlerFactory Factory() {
    return [this](const std::shared_ptr<daemonIPCServer>& endpoint) {
      daemonIPCHandlers h = subscribeFactory()(endpoint);
      h.Ping = [this] {
        entered = true;
        released.wait();
        return Value::MakeMap({{"pong", true}});
      };
      return h;
    };
  }
};

const daemonIPCError kStopping{std::string(kCodeIOError), "daemon is stopping"};
constexpr const char* kStoppingAnswer =
    R"({"error":{"code":"IO_ERROR","message":"daemon is stopping"},"id":"slow","ok":false,)"
    R"("type":"res","v":1})";

// A request whose handler is still busy when the shutdown's wait for it ends
// gets "daemon is stopping" in its place, before the events emitted after
// it; the handler's own answer, when it comes, is dropped: one answer each.
TEST_F(SocketTest, ARequestStillBeingHandledAtTheStopIsAnsweredInItsPlace) {
  StuckPing stuck;
  start(stuck.Factory());
  Client c = connect();
  subscribe(c, "daemon.stopped");
  ASSERT_TRUE(c.Send(R"({"id":"slow","method":"vesk.ping"})").ok());
  ASSERT_TRUE(eventually([&] { return stuck.entered.load(); }));
  stop_.request_stop();
  EXPECT_FALSE(server_->FinishRequests(milliseconds(50), kStopping));
  server_->Emit("daemon.stopped", Value::MakeMap({{"reason", "signal"}}));
  base::Result<std::string> answer = c.ReadLine();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(*answer, kStoppingAnswer);
  base::Result<nlohmann::json> stopped = c.Event("daemon.stopped");
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text();
  stuck.Let();
  server_.reset();
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(c.Pending().empty()) << c.Pending().front();
}

TEST(StdioTransportTest, ARequestStillBeingHandledAtTheStopIsAnsweredInItsPlace) {
  base::Result<base::fd::Pipe> in = base::fd::MakePipe();
  ASSERT_TRUE(in.ok());
  auto out = std::make_shared<MemorySink>();
  std::stop_source stop;
  StuckPing stuck;
  {
    StdioTransport t(in->Read.get(), out, stop.get_token(), stuck.Factory(), {});
    // The handler is let go before the transport joins its reader.
    struct LetGo {
      StuckPing& s;
      ~LetGo() { s.Let(); }
    } letGo{stuck};
    ASSERT_TRUE(base::fd::WriteAll(in->Write.get(),
                                   R"({"id":1,"method":"vesk.subscribe","params":{"topics":"daemon.stopped"}})"
                                   "\n"
                                   R"({"id":"slow","method":"vesk.ping"})"
                                   "\n",
                                   "")
                    .ok());
    ASSERT_TRUE(eventually([&] { return stuck.entered.load(); }));
    stop.request_stop();
    EXPECT_FALSE(t.FinishRequests(milliseconds(50), kStopping));
    t.Emit("daemon.stopped", Value::MakeMap({{"reason", "signal"}}));
    stuck.Let();
  }
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], std::string(kStoppingAnswer) + "\n");
  EXPECT_EQ(lines[2].rfind(R"({"data":{"reason":"signal"},"id":")", 0), 0u) << lines[2];
}

// An accept that fails at once each time it is tried (here a listener shut
// down under it; in life, descriptors exhausted) must not spin: one error
// line per try, the tries spaced out.
TEST_F(SocketTest, AcceptFailuresBackOff) {
  base::Result<base::Fd> l = prepareUDSListener(path_);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  base::Fd same(::fcntl(l->get(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(same.valid());
  server_ = std::make_unique<SocketServer>(std::move(*l), path_, stop_.get_token(),
                                           subscribeFactory(), options_);
  const auto shut = std::chrono::steady_clock::now();
  ASSERT_EQ(::shutdown(same.get(), SHUT_RD), 0);
  // The first try comes whenever the accepting thread gets to run; the
  // tries after it are counted over at least 300 ms. The pauses double from
  // 5 ms up to a second, so however long the machine took, there are no
  // more than eight tries plus one a second; a loop that does not pause
  // makes thousands.
  ASSERT_TRUE(eventually([&] { return !messagesErr_->Lines().empty(); }));
  std::this_thread::sleep_for(milliseconds(300));
  const std::vector<std::string> errors = messagesErr_->Lines();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shut);
  EXPECT_LE(errors.size(), 9u + static_cast<size_t>(seconds.count())) << seconds.count() << " s";
  EXPECT_EQ(errors[0],
            "Error: ipc accept error: accept unix " + path_ + ": accept4: invalid argument\n");
  const auto start = std::chrono::steady_clock::now();
  server_.reset();  // the pause ends with the server
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

constexpr char kTooMany[] =
    R"({"error":{"code":"BUSY","message":"too many connections"},"id":null,"ok":false,"type":"res","v":1})";

// expectRefused: the one line a connection that is not served gets, then its end.
void expectRefused(Client& c) {
  base::Result<std::string> line = c.ReadLine();
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, kTooMany);
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(c.Pending().empty()) << c.Pending().front();
}

// A handler that works until its request is stopped (as a read through a
// long log does) or the test lets it end, at most a minute; it records and
// answers whether it was stopped.
struct StoppablePing {
  std::mutex mu;
  std::condition_variable_any cv;
  bool let = false;             // guarded by mu
  std::vector<bool> stopped;    // guarded by mu: one per call that ended
  std::atomic<int> entered{0};
  void Let() {
    std::lock_guard lock(mu);
    let = true;
    cv.notify_all();
  }
  std::vector<bool> Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  HandlerFactory Factory() {
    return [this](const std::shared_ptr<daemonIPCServer>& endpoint) {
      daemonIPCHandlers h = subscribeFactory()(endpoint);
      std::weak_ptr<daemonIPCServer> ep = endpoint;
      h.Ping = [this, ep] {
        std::stop_token stop = ep.lock()->HandlerStop();
        ++entered;
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, std::chrono::seconds(60), [this] { return let; });
        stopped.push_back(stop.stop_requested());
        return Value::MakeMap({{"stopped", stop.stop_requested()}});
      };
      return h;
    };
  }
};

// A client that hangs up while its request is handled has that request
// stopped, so no work goes on for it; one that only ends its sending half
// still waits for its answer and gets it, unstopped; the server serves on.
TEST_F(SocketTest, AClientThatHangsUpHasItsRequestStopped) {
  StoppablePing ping;
  start(ping.Factory());
  Client half = connect();
  ASSERT_TRUE(half.Send(R"({"id":"half","method":"vesk.ping"})").ok());
  ASSERT_TRUE(eventually([&] { return ping.entered == 1; }));
  ASSERT_EQ(::shutdown(half.fd(), SHUT_WR), 0);

  Client gone = connect();
  ASSERT_TRUE(gone.Send(R"({"id":"gone","method":"vesk.ping"})").ok());
  ASSERT_TRUE(eventually([&] { return ping.entered == 2; }));
  gone.Close();
  // Both hang-ups, had the half one counted, are seen at once or in order.
  ASSERT_TRUE(eventually([&] { return !ping.Stopped().empty(); }));
  EXPECT_EQ(ping.Stopped(), std::vector<bool>{true});

  ping.Let();
  base::Result<nlohmann::json> answer = half.Response("half");
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ((*answer)["result"]["stopped"], false) << answer->dump();
  Client next = connect();
  base::Result<nlohmann::json> pong = next.Call("vesk.ping");
  ASSERT_TRUE(pong.ok()) << pong.error().Text();
  EXPECT_EQ((*pong)["result"]["stopped"], false);
}

TEST_F(SocketTest, ConnectionsBeyondTheLimitAreToldSoUntilOthersEnd) {
  options_.maxConnections = 3;
  start();
  std::vector<Client> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(connect());
    ASSERT_TRUE(served.back().Call("vesk.ping").ok());
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Client extra = connect();
    ASSERT_NO_FATAL_FAILURE(expectRefused(extra));
  }
  for (Client& c : served) EXPECT_TRUE(c.Call("vesk.ping").ok());
  // One ends: its place is free again.
  served.front().Close();
  std::optional<Client> next;
  ASSERT_TRUE(eventually([&] {
    next.emplace(connect());
    return next->Call("vesk.ping", nlohmann::json::object(), milliseconds(10000)).ok();
  }));
}

// Clients that send half a request line and then nothing lose their places
// once the unfinished line has waited the limit (here 200 ms; 30 s in the
// daemon): every place taken so leaves the others refused only for a while,
// and a new client is served. A client quiet between whole lines keeps its
// place all the while.
TEST_F(SocketTest, HalfLinesLeftIdleGiveTheirPlacesBack) {
  options_.maxConnections = 4;
  options_.unfinishedLineIdle = milliseconds(200);
  start();
  Client quiet = connect();
  ASSERT_TRUE(quiet.Call("vesk.ping").ok());
  // The other places: connections that send half a line, no line feed.
  std::vector<base::Fd> halves;
  for (int i = 0; i < 3; ++i) {
    base::Result<base::Fd> raw = base::unixsock::Connect(path_, milliseconds(5000));
    ASSERT_TRUE(raw.ok()) << raw.error().Text();
    ASSERT_TRUE(base::unixsock::SendAll(raw->get(), R"({"id":1,"method":"vesk.pi)").ok());
    halves.push_back(std::move(*raw));
  }
  // Each is closed, unanswered, once its line has waited long enough.
  for (base::Fd& raw : halves) {
    base::Result<uint32_t> hup = base::fd::WaitReadable({raw.get()}, milliseconds(30000));
    ASSERT_TRUE(hup.ok() && *hup == 1u) << "a half line kept its connection";
    char buf[64];
    EXPECT_EQ(::recv(raw.get(), buf, sizeof buf, 0), 0) << "closed without an answer";
  }
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 1; }));
  Client next = connect();
  EXPECT_TRUE(next.Call("vesk.ping").ok());
  EXPECT_TRUE(quiet.Call("vesk.ping").ok()) << "a client between whole lines keeps its place";
}

// A line's time counts from its first byte: a client that keeps one line
// unfinished with a byte every 10 minutes is closed, unanswered, once the
// line has taken the limit (here 30 minutes on a fake clock that moves only
// once the server has read every byte sent). Lines that end within the limit
// are answered, and each has the whole limit for itself, however long the
// connection has been open.
TEST_F(SocketTest, ALineTrickledAByteAtATimeIsClosedAtTheLimitFromItsFirstByte) {
  using std::chrono::minutes;
  auto clock = std::make_shared<base::FakeClock>();
  options_.clock = clock;
  options_.unfinishedLineIdle = minutes(30);
  start();
  Client c = connect();
  // hungUp: whether the server has shut the connection, without waiting.
  auto hungUp = [&] { return c.HungUp(milliseconds(0)); };
  // send: `bytes`, then waits until the server has read everything sent
  // (none of it waits in the socket) or has shut the connection.
  auto send = [&](std::string_view bytes) {
    if (!base::unixsock::SendAll(c.fd(), bytes).ok()) return false;
    return eventually([&] {
      return c.Unsent() == 0 || hungUp();
    });
  };
  for (int id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    const std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":"vesk.ping"})";
    ASSERT_TRUE(send(line.substr(0, 10)));
    clock->Advance(base::Duration::Minutes(10));
    ASSERT_TRUE(send(line.substr(10, 10)));
    clock->Advance(base::Duration::Minutes(10));
    ASSERT_TRUE(send(line.substr(20) + "\n"));
    base::Result<nlohmann::json> r = c.Response(id);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)["ok"], true) << r->dump();
  }
  // 20 minutes into the line it is still served...
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send("x"));
    ASSERT_FALSE(hungUp()) << "closed " << i * 10 << " minutes into the line";
    clock->Advance(base::Duration::Minutes(10));
  }
  // ...and closed once 30 have passed, whatever still trickles in.
  for (int i = 0; i < 5 && send("x"); ++i) clock->Advance(base::Duration::Minutes(10));
  EXPECT_TRUE(c.Closed(milliseconds(60000))) << "a trickled line kept its connection";
  EXPECT_TRUE(c.Pending().empty()) << "closed without an answer";
  ASSERT_TRUE(eventually([&] { return server_->Connections() == 0; }));
}

#if defined(__GLIBC__)
// pthread's default attributes for new threads, changed for one scope.
class ScopedThreadStack {
 public:
  explicit ScopedThreadStack(size_t size) {
    pthread_attr_t attr;
    EXPECT_EQ(pthread_getattr_default_np(&old_), 0);
    EXPECT_EQ(pthread_attr_init(&attr), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    EXPECT_EQ(pthread_setattr_default_np(&attr), 0);
    pthread_attr_destroy(&attr);
  }
  ~ScopedThreadStack() {
    EXPECT_EQ(pthread_setattr_default_np(&old_), 0);
    pthread_attr_destroy(&old_);
  }

 private:
  pthread_attr_t old_;
};

#endif

// At the process's thread limit a connection cannot get its threads; it is
// refused, and the server goes on serving.
TEST_F(SocketTest, AConnectionWhoseThreadsCannotStartIsRefused) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "no way here to make a new thread fail to start";
#else
  start();
  Client before = connect();
  ASSERT_TRUE(before.Call("vesk.ping").ok());
  {
    // No system can give a new thread a stack this large.
    ScopedThreadStack huge(size_t{1} << 46);
    Client refused = connect();
    ASSERT_NO_FATAL_FAILURE(expectRefused(refused));
  }
  EXPECT_TRUE(before.Call("vesk.ping").ok());
  Client after = connect();
  EXPECT_TRUE(after.Call("vesk.ping").ok());
#endif
}

// When the unsent output of all connections passes its bound, the one
// holding the most is closed, whether its output waits in its queue (a
// client that stopped reading) or is held back behind a waiting request;
// the others keep everything.
TEST_F(SocketTest, TheConnectionHoldingTheMostGoesWhenAllTogetherHoldTooMuch) {
  options_.maxTotalUnsent = 1536 * 1024;
  for (bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "held behind a waiting request" : "queued for a silent client");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // However the round ends, the waiting request returns and the server goes.
    struct EndRound {
      std::promise<void>& release;
      std::unique_ptr<SocketServer>& server;
      ~EndRound() {
        release.set_value();
        server.reset();
      }
    } endRound{release, server_};
    start([&](const std::shared_ptr<daemonIPCServer>& endpoint) {
      daemonIPCHandlers h = subscribeFactory()(endpoint);
      h.GetStatus = [&entered, released]() -> MethodResult {
        entered.set_value();
        released.wait();
        return Value::MakeMap({{"ok", true}});
      };
      return h;
    });
    Client most = connect();
    Client silent = connect();
    Client reader = connect();
    ASSERT_TRUE(most.Call("vesk.subscribe", {{"topics", {"vesk.zezi.event", "vesk.fs.changed"}}}).ok());
    subscribe(silent, "vesk.fs.changed");
    ASSERT_TRUE(reader.Call("vesk.subscribe", {{"topics", {"vesk.zezi.event", "vesk.fs.changed"}}}).ok());
    if (waits) {
      ASSERT_TRUE(most.Send(R"({"id":9,"method":"vesk.getStatus"})").ok());
      entered.get_future().wait();
    }
    // About 1.0 MB for `most` alone, then 0.7 MB for everyone: together the
    // two that do not read pass the bound on the way.
    const std::string filler(4000, 'f');
    for (int i = 0; i < 250; ++i) {
      server_->Emit("vesk.zezi.event", Value::MakeMap({{"i", i}, {"filler", filler}}));
      if (i % 25 == 24) {
        for (int j = i - 24; j <= i; ++j) ASSERT_TRUE(reader.Event("vesk.zezi.event").ok()) << j;
      }
    }
    for (int i = 0; i < 175; ++i) {
      server_->Emit("vesk.fs.changed", Value::MakeMap({{"i", i}, {"filler", filler}}));
      if (i % 25 == 24) {
        for (int j = i - 24; j <= i; ++j) ASSERT_TRUE(reader.Event("vesk.fs.changed").ok()) << j;
      }
    }
    EXPECT_TRUE(most.Closed());
    for (int i = 0; i < 175; ++i) {
      base::Result<nlohmann::json> e = silent.Event("vesk.fs.changed");
      ASSERT_TRUE(e.ok()) << i << ": " << e.error().Text();
      ASSERT_EQ((*e)["data"]["i"], i);
    }
    EXPECT_TRUE(silent.Call("vesk.ping").ok());
    EXPECT_TRUE(reader.Call("vesk.ping").ok());
  }
}

// openDescriptors: how many descriptors this process has open.
int64_t openDescriptors() {
  int64_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/dev/fd")) ++n;
  return n;
}

// While accepting fails (here on a listener shut down under it; in life,
// with descriptors exhausted), connections that end are still reaped: their
// descriptors come back while the server waits to try again, not only once
// an accept succeeds.
TEST_F(SocketTest, ConnectionsThatEndAreReapedWhileAcceptingFails) {
  base::Result<base::Fd> l = prepareUDSListener(path_);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  base::Fd same(::fcntl(l->get(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(same.valid());
  server_ = std::make_unique<SocketServer>(std::move(*l), path_, stop_.get_token(),
                                           subscribeFactory(), options_);
  const int64_t idle = openDescriptors();
  {
    Client a = connect();
    Client b = connect();
    ASSERT_TRUE(a.Call("vesk.ping").ok());
    ASSERT_TRUE(b.Call("vesk.ping").ok());
    EXPECT_GT(openDescriptors(), idle + 2);  // the clients' and the server's
    ASSERT_EQ(::shutdown(same.get(), SHUT_RD), 0);
    ASSERT_TRUE(eventually([&] { return !messagesErr_->Lines().empty(); }));
  }  // both clients close
  EXPECT_TRUE(eventually([&] { return openDescriptors() == idle; }))
      << openDescriptors() << " open, " << idle << " before";
}

TEST(StdioTransportTest, ClosedInputLeavesTheEmitterRunning) {
  base::Result<base::fd::Pipe> in = base::fd::MakePipe();
  ASSERT_TRUE(in.ok());
  auto out = std::make_shared<MemorySink>();
  auto err = std::make_shared<MemorySink>();
  TransportOptions options;
  options.messages = std::make_shared<Messages>(false, true, out, err);  // quiet
  std::stop_source stop;
  StdioTransport t(in->Read.get(), out, stop.get_token(), subscribeFactory(), options);
  ASSERT_TRUE(base::fd::WriteAll(
                  in->Write.get(),
                  R"({"id":1,"method":"vesk.subscribe","params":{"topics":"vesk.fs.changed"}})"
                  "\n",
                  "")
                  .ok());
  in->Write = base::Fd();
  ASSERT_TRUE(eventually([&] { return t.ReaderDone(); }));
  t.Emit("vesk.fs.changed", Value::MakeMap({{"n", 1}}));
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"id":1,"ok":true,"result":{"topics":["vesk.fs.changed"]},"type":"res","v":1})"
            "\n");
  EXPECT_EQ(lines[1].rfind(R"({"data":{"n":1},"id":")", 0), 0u) << lines[1];
  EXPECT_TRUE(err->Lines().empty()) << "quiet: no event log line";
}

TEST(StdioTransportTest, TheTransportEndsAReaderStillWaitingForInput) {
  base::Result<base::fd::Pipe> in = base::fd::MakePipe();
  ASSERT_TRUE(in.ok());
  auto out = std::make_shared<MemorySink>();
  std::stop_source stop;
  {
    StdioTransport t(in->Read.get(), out, stop.get_token(), subscribeFactory(), {});
    ASSERT_TRUE(base::fd::WriteAll(in->Write.get(),
                                   R"({"id":1,"method":"vesk.ping"})"
                                   "\n",
                                   "")
                    .ok());
    ASSERT_TRUE(eventually([&] { return out->Lines().size() == 1; }));
  }  // joins without the input ever ending
  EXPECT_EQ(out->Lines().size(), 1u);
}

// A reader of standard output that stops for 20 MiB of events and then reads
// again gets every response: responses wait for room, events past the bound
// are dropped, and their number is told once on standard error.
TEST(StdioTransportTest, AReaderThatStopsLosesEventsButNoResponse) {
  base::Result<base::fd::Pipe> in = base::fd::MakePipe();
  base::Result<base::fd::Pipe> out = base::fd::MakePipe();
  ASSERT_TRUE(in.ok() && out.ok());
  auto err = std::make_shared<MemorySink>();
  auto sink = std::make_shared<StdoutSink>(out->Write.get(), kMaxUnsentBytes, err);
  TransportOptions options;
  options.messages = std::make_shared<Messages>(false, true, sink, err);  // quiet
  std::stop_source stop;
  StdioTransport t(in->Read.get(), sink, stop.get_token(), subscribeFactory(), options);
  auto request = [&](const std::string& line) {
    ASSERT_TRUE(base::fd::WriteAll(in->Write.get(), line + "\n", "").ok());
  };
  base::LineReader reader(out->Read.get());
  std::string line;
  request(R"({"id":0,"method":"vesk.subscribe","params":{"topics":"vesk.zezi.event"}})");
  ASSERT_TRUE(reader.Next(line).ok());
  ASSERT_NE(line.find(R"("ok":true)"), std::string::npos) << line;

  const std::string filler(1000, 'f');
  constexpr int kEvents = 20 * 1024;
  constexpr int kPings = 20;
  for (int i = 0; i < kEvents; ++i) {
    t.Emit("vesk.zezi.event", Value::MakeMap({{"i", i}, {"filler", filler}}));
    if (i % (kEvents / kPings) == 0) {
      request(R"({"id":)" + std::to_string(1 + i / (kEvents / kPings)) +
              R"(,"method":"vesk.ping"})");
    }
  }
  int responses = 0;
  int events = 0;
  while (responses < kPings) {
    base::Result<bool> more = reader.Next(line);
    ASSERT_TRUE(more.ok() && *more) << responses << " responses so far";
    if (line.find(R"("type":"res")") != std::string::npos) {
      ++responses;
      EXPECT_NE(line.find(R"({"id":)" + std::to_string(responses) + R"(,"ok":true)"),
                std::string::npos)
          << line;
    } else {
      ++events;
    }
  }
  // Reading again: the next event goes through, and the count is told.
  t.Emit("vesk.zezi.event", Value::MakeMap({{"i", "after"}}));
  for (;;) {
    ASSERT_TRUE(reader.Next(line).ok());
    if (line.find(R"("i":"after")") != std::string::npos) break;
    ++events;
  }
  ASSERT_LT(events, kEvents) << "20 MiB is more than the bound";
  EXPECT_EQ(err->Lines(), (std::vector<std::string>{
                              "Warning: standard output was not read: " +
                              std::to_string(kEvents - events) + " event lines dropped\n"}));
  sink->Close();
  EXPECT_EQ(err->Lines().size(), 1u) << "told once";
}

}  // namespace
}  // namespace vesk::ipc
