#include "internal/daemon/signal_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha.h"
#include "internal/feedback/index.h"
#include "internal/ipc/testing/client.h"
#include "internal/ipc/testing/memory_sink.h"
#include "internal/ipc/transport.h"
#include "internal/signal/log.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

using nlohmann::json;

// Three signals A, B and C, as detections.
std::string threeSignals() {
  return testkit::ReadFile(std::string(TAVIK_SOURCE_DIR) +
                           "/feedback-loop/internal/daemon/testdata/three_signals.jsonl");
}

// encoded: what a response line carries for the result: its result or error.
std::string encoded(const ipc::MethodResult& r) {
  base::json::Writer w;
  if (r.Error) {
    r.Error->WriteJSON(w);
    return "error " + w.str();
  }
  r.Result.Write(w);
  return w.str();
}

class SignalHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path();
    log_ = dir_.Sub("metadata/signals.jsonl");
    index_ = dir_.Sub("indexes/feedback-state.json");
    InstallSignalHandlers(handlers_, root_);
  }

  ipc::MethodResult call(std::string_view method, const json& params = json::object()) {
    std::optional<ipc::MethodResult> r = ipc::Dispatch(handlers_, method, params);
    EXPECT_TRUE(r.has_value()) << method;
    return r ? std::move(*r) : ipc::MethodResult();
  }
  // lastRecord: the newest record of the signal log.
  signal::SignalEventRecord lastRecord() {
    signal::SignalEventRecord last;
    EXPECT_TRUE(signal::ReadSignalLog(log_, [&](signal::SignalEventRecord& r) {
                  last = r;
                  return true;
                }).ok());
    return last;
  }

  testkit::TempDir dir_;
  std::string root_;
  std::string log_;
  std::string index_;
  ipc::daemonIPCHandlers handlers_;
};

// Each of the eight methods reaches its own operation, and the answer is
// that operation's output byte for byte (record fields keep their order).
TEST_F(SignalHandlersTest, EachSlotAnswersItsOperation) {
  testkit::WriteFile(log_, threeSignals() + "not json\n");

  struct Case {
    std::string method;
    std::string eventType;
  };
  const Case lifecycle[] = {
      {"vesk.signal.ack", "acknowledged"}, {"vesk.signal.defer", "deferred"},
      {"vesk.signal.resolve", "resolved"}, {"vesk.signal.ignore", "ignored"},
      {"vesk.signal.archive", "archived"},
  };
  for (const Case& c : lifecycle) {
    SCOPED_TRACE(c.method);
    const json params = {{"signalId", "A"}, {"note", "n"}, {"until", "2027-01-01"}};
    ipc::MethodResult r = call(c.method, params);
    const std::string note = c.eventType == "deferred" ? "n (until: 2027-01-01)" : "n";
    EXPECT_EQ(encoded(r), R"({"eventType":")" + c.eventType +
                              R"(","index":{"indexPath":")" + index_ +
                              R"(","ok":true,"rebuilt":true,"signalCount":3},"indexPath":")" +
                              index_ + R"(","note":")" + note + R"(","ok":true,"signalId":"A"})");
    signal::SignalEventRecord last = lastRecord();
    EXPECT_EQ(last.EventType, c.eventType);
    EXPECT_EQ(last.Note, note);
  }

  EXPECT_EQ(encoded(call("vesk.getSignals", {{"state", "archived"}})),
            base::json::Encode(daemonGetSignals(root_, {{"state", "archived"}}).Result));
  EXPECT_EQ(encoded(call("vesk.index.rebuild")),
            R"({"indexPath":")" + index_ + R"(","ok":true,"rebuilt":true,"signalCount":3})");
  EXPECT_EQ(encoded(call("vesk.validate", {{"target", "signals"}})),
            R"x({"ok":false,"results":{"signals":{"valid":false,"errors":["Line 4: Invalid )x"
            R"x(JSON: invalid character 'o' in literal null (expecting 'u')"],"lineCount":8}},)x"
            R"x("target":"signals"})x");
  EXPECT_EQ(encoded(call("vesk.validate", {{"target", "EVENTS"}})),
            R"(error {"code":"INVALID_PARAMS","message":"unsupported validate target 'EVENTS'"})");
  EXPECT_EQ(encoded(call("vesk.signal.resolve", {{"signalId", "Z"}})),
            R"(error {"code":"NOT_FOUND","message":"signal 'Z' not found"})");

  // The other slots stay empty for their own installers.
  EXPECT_EQ(encoded(call("vesk.ping")),
            R"(error {"code":"METHOD_NOT_FOUND","message":"operation not implemented"})");
}

// Handlers keep their own copy of the root: the table outlives the text it
// was built from.
TEST_F(SignalHandlersTest, TheTableOwnsWhatItUses) {
  testkit::WriteFile(log_, threeSignals());
  ipc::daemonIPCHandlers h;
  {
    std::string root = root_;
    InstallSignalHandlers(h, root);
    root.assign(root.size(), 'x');
  }
  std::optional<ipc::MethodResult> r = ipc::Dispatch(h, "vesk.signal.ack", {{"signalId", "A"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Error) << encoded(*r);
}

// Eight connections change lifecycles at once over a real socket, each waiting
// for its answer before the next request: every answer is a success, every
// record lands whole in the log, and the index left behind equals a fresh
// rebuild of the final log.
TEST_F(SignalHandlersTest, EightConnectionsChangingLifecyclesAtOnce) {
  testkit::WriteFile(log_, threeSignals());
  // A short socket path of its own: the project directory's may be too long.
  testkit::TempDir sockDir;
  const std::string sock = sockDir.Sub("d.sock");
  base::Result<base::Fd> listener = ipc::prepareUDSListener(sock);
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  ipc::TransportOptions options;
  options.messages = std::make_shared<ipc::Messages>(
      false, true, std::make_shared<ipc::testing::MemorySink>(),
      std::make_shared<ipc::testing::MemorySink>());
  const std::string root = root_;
  ipc::HandlerFactory factory = [root](const std::shared_ptr<ipc::daemonIPCServer>&) {
    ipc::daemonIPCHandlers h;
    InstallSignalHandlers(h, root);
    return h;
  };
  std::stop_source stop;
  auto server = std::make_unique<ipc::SocketServer>(std::move(*listener), sock,
                                                    stop.get_token(), factory, options);

  constexpr int kConnections = 8;
  constexpr int kChanges = 6;
  const char* methods[] = {"vesk.signal.ack", "vesk.signal.defer", "vesk.signal.resolve",
                           "vesk.signal.ignore", "vesk.signal.archive"};
  const char* ids[] = {"A", "B", "C"};
  std::vector<std::string> failures(kConnections);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        base::Result<ipc::testing::Client> client = ipc::testing::Client::Connect(sock);
        if (!client.ok()) {
          failures[c] = client.error().Text();
          return;
        }
        for (int i = 0; i < kChanges; ++i) {
          json params = {{"signalId", ids[(c + i) % 3]}, {"note", "connection " + std::to_string(c)}};
          base::Result<json> r = client->Call(methods[(c * kChanges + i) % 5], params,
                                              std::chrono::seconds(120));
          if (!r.ok()) {
            failures[c] = r.error().Text();
            return;
          }
          if ((*r)["ok"] != true) failures[c] = r->dump();
        }
        base::Result<json> r = client->Call("vesk.index.rebuild", json::object(),
                                            std::chrono::seconds(120));
        if (!r.ok() || (*r)["ok"] != true) failures[c] = r.ok() ? r->dump() : r.error().Text();
      });
    }
  }
  stop.request_stop();
  server.reset();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  int records = 0;
  int notes = 0;
  ASSERT_TRUE(signal::ReadSignalLog(log_, [&](signal::SignalEventRecord& r) {
                ++records;
                if (r.Note.starts_with("connection ")) ++notes;
                return true;
              }).ok());
  EXPECT_EQ(records, 3 + kConnections * kChanges);
  EXPECT_EQ(notes, kConnections * kChanges);

  // The file itself, not what a reader makes of it: readers fold what an
  // index lacks of the log, so only the file shows what the last write left.
  auto fresh = feedback::Builder().BuildIndex(log_);
  ASSERT_TRUE(fresh.ok());
  auto parsed = base::json::Parse(testkit::ReadFile(index_));
  ASSERT_TRUE(parsed.ok());
  feedback::FeedbackState stored;
  ASSERT_TRUE(base::json::DecodeJSON(*parsed, stored).ok());
  ASSERT_TRUE(stored.SignalLog);
  const std::string log = testkit::ReadFile(log_);
  EXPECT_EQ(stored.SignalLog->Size, static_cast<int64_t>(log.size()));
  EXPECT_EQ(stored.SignalLog->SHA256, base::Sha256Hex(log));
  stored.GeneratedAt = fresh->GeneratedAt;
  stored.SignalLog.reset();
  EXPECT_EQ(feedback::EncodeFeedbackState(stored), feedback::EncodeFeedbackState(*fresh));
}

}  // namespace
}  // namespace vesk::daemon
