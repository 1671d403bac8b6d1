/*
 * Tests for one endpoint: the exact response line handleLine writes for malformed and well-formed
 * requests, the response-size limit and a tool answer's lease, event envelopes and subscription
 * sets, the hold-back of events behind a request, and how Serve frames input and obeys a stop.
 * Each case builds a fresh server writing into an in-memory sink, with a fixed clock, so whole
 * output lines can be compared as text. Handlers come from testHandlers and are replaced per test
 * where a case needs its own behaviour.
 */
#include "internal/ipc/server.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/lines.h"
#include "internal/ipc/testing/memory_sink.h"

namespace vesk::ipc {
namespace {

using testing::MemorySink;

// A fake clock frozen at one instant, so every event's "ts" is the same text and
// EnvelopeAndSubscriptions can compare it verbatim.
std::shared_ptr<base::Clock> fixedClock() {
  return std::make_shared<base::FakeClock>(*base::ParseRFC3339("2026-01-02T03:04:05.5Z"));
}

// A fresh sink and server per case, so no subscription, held event or earlier response leaks from
// one case into the next; the filter starts empty, so the server is subscribed to nothing.
struct Endpoint {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<daemonIPCServer> server =
      std::make_shared<daemonIPCServer>(sink, std::make_shared<daemonTopicFilter>(), fixedClock());
};

// Only four handlers are set; a method without one gets the dispatcher's METHOD_NOT_FOUND
// "operation not implemented" (the stop row below). Cancel echoes its params so the table sees how
// params are decoded and re-encoded, and GetCapabilities returns markup characters to check that
// results are escaped.
daemonIPCHandlers testHandlers() {
  daemonIPCHandlers h;
  h.Ping = [] { return Value::MakeMap({{"pong", true}}); };
  h.GetStatus = [] { return MethodResult(Value()); };
  h.GetCapabilities = [] { return Value::MakeMap({{"s", "<&>"}}); };
  h.Cancel = [](const nlohmann::json& params) { return MethodResult(params); };
  return h;
}

// Builds the expected error response: keys in the order responseLine writes them, then a line
// feed. Both arguments are already JSON text, so passing "null" stands for a request whose id
// could not be read.
std::string errorLine(const std::string& errorObject, const std::string& id) {
  return R"({"error":)" + errorObject + R"(,"id":)" + id + R"(,"ok":false,"type":"res","v":1})" +
         "\n";
}

TEST(HandleLineTest, ResponsesForEachLine) {
  const std::string invalidJSON = R"({"code":"INVALID_REQUEST","message":"invalid JSON request"})";
  const std::string noMethod =
      R"({"code":"INVALID_REQUEST","message":"missing required field 'method'",)"
      R"("details":{"field":"method"}})";
  const std::string typeEmpty =
      R"({"code":"INVALID_REQUEST","message":"field 'type' must be a non-empty string",)"
      R"("details":{"field":"type"}})";
  const std::string typeNotReq =
      R"({"code":"INVALID_REQUEST","message":"field 'type' must be 'req'",)"
      R"("details":{"field":"type"}})";
  const std::string badVersion =
      R"({"code":"INVALID_REQUEST","message":"unsupported protocol version",)"
      R"("details":{"expected":1,"field":"v"}})";
  const std::string paramsNotObject =
      R"({"code":"INVALID_PARAMS","message":"params must be an object"})";
  const std::string pong = R"({"id":1,"ok":true,"result":{"pong":true},"type":"res","v":1})"
                           "\n";
  struct Case {
    std::string line;
    std::string want;
  };
  // Lines that are not JSON objects get id null, since no id can be read; "null" parses but has no
  // method. The "v" rows show what reads as version 1: 1.0, 1.9, "1", "1abc" and " 1" pass, while
  // 0, 2, null, true, "" and "x" fail. Method names match exactly, so a leading space or other
  // case is unknown. Ids come back as doubles would print them: 12345678901234567890 returns as
  // 12345678901234567000, 1e24 as 1e+24, and object keys sorted bytewise ("B", "a", "b").
  const Case cases[] = {
      // Lines that are not a request object.
      {"[1,2]", errorLine(invalidJSON, "null")},
      {R"("vesk.ping")", errorLine(invalidJSON, "null")},
      {"5", errorLine(invalidJSON, "null")},
      {"true", errorLine(invalidJSON, "null")},
      {R"({"method":)", errorLine(invalidJSON, "null")},
      {"null", errorLine(noMethod, "null")},
      // Envelope checks, with the id echoed.
      {R"({"id":3})", errorLine(noMethod, "3")},
      {R"({"id":3,"method":"  "})", errorLine(noMethod, "3")},
      {R"({"id":3,"method":7})", errorLine(noMethod, "3")},
      {R"({"id":1,"method":"vesk.ping","type":"REQ"})", errorLine(typeNotReq, "1")},
      {R"({"id":1,"method":"vesk.ping","type":" req"})", errorLine(typeNotReq, "1")},
      {R"({"id":1,"method":"vesk.ping","type":""})", errorLine(typeEmpty, "1")},
      {R"({"id":1,"method":"vesk.ping","type":3})", errorLine(typeEmpty, "1")},
      {R"({"id":1,"method":"vesk.ping","type":"req"})", pong},
      // The "v" table.
      {R"({"id":1,"method":"vesk.ping","v":1})", pong},
      {R"({"id":1,"method":"vesk.ping","v":1.0})", pong},
      {R"({"id":1,"method":"vesk.ping","v":1.9})", pong},
      {R"({"id":1,"method":"vesk.ping","v":"1"})", pong},
      {R"({"id":1,"method":"vesk.ping","v":"1abc"})", pong},
      {R"({"id":1,"method":"vesk.ping","v":" 1"})", pong},
      {R"({"id":1,"method":"vesk.ping","v":2})", errorLine(badVersion, "1")},
      {R"({"id":1,"method":"vesk.ping","v":0})", errorLine(badVersion, "1")},
      {R"({"id":1,"method":"vesk.ping","v":null})", errorLine(badVersion, "1")},
      {R"({"id":1,"method":"vesk.ping","v":true})", errorLine(badVersion, "1")},
      {R"({"id":1,"method":"vesk.ping","v":""})", errorLine(badVersion, "1")},
      {R"({"id":1,"method":"vesk.ping","v":"x"})", errorLine(badVersion, "1")},
      // Params.
      {R"({"id":1,"method":"vesk.ping","params":null})", errorLine(paramsNotObject, "1")},
      {R"({"id":1,"method":"vesk.ping","params":[]})", errorLine(paramsNotObject, "1")},
      {R"({"id":1,"method":"vesk.cancel"})", R"({"id":1,"ok":true,"result":{},"type":"res","v":1})"
                                             "\n"},
      {R"({"id":1,"method":"vesk.cancel","params":{"clearQueue":true,"x":[1.50]}})",
       R"({"id":1,"ok":true,"result":{"clearQueue":true,"x":[1.5]},"type":"res","v":1})"
       "\n"},
      {R"({"id":1,"method":"vesk.subscribe","params":{"topics":[]}})",
       errorLine(R"({"code":"INVALID_PARAMS","message":"param 'topics' must contain one or )"
                 R"(more topic strings","details":{"param":"topics"}})",
                 "1")},
      // Unknown names, an empty slot, a null result, escaping.
      {R"({"id":5,"method":"vesk.nope"})",
       errorLine(R"({"code":"METHOD_NOT_FOUND","message":"unknown method 'vesk.nope'"})", "5")},
      {R"({"id":5,"method":" vesk.ping"})",
       errorLine(R"({"code":"METHOD_NOT_FOUND","message":"unknown method ' vesk.ping'"})", "5")},
      {R"({"id":5,"method":"Vesk.Ping"})",
       errorLine(R"({"code":"METHOD_NOT_FOUND","message":"unknown method 'Vesk.Ping'"})", "5")},
      {R"({"id":5,"method":"vesk.stop"})",
       errorLine(R"({"code":"METHOD_NOT_FOUND","message":"operation not implemented"})", "5")},
      {R"({"method":"vesk.getStatus"})", R"({"id":null,"ok":true,"result":null,"type":"res","v":1})"
                                         "\n"},
      {R"({"id":"<&>","method":"vesk.getCapabilities"})",
       R"({"id":"\u003c\u0026\u003e","ok":true,"result":{"s":"\u003c\u0026\u003e"},)"
       R"("type":"res","v":1})"
       "\n"},
      // Ids echoed as a float64 decoder would hold them.
      {R"({"id":{"b":1,"a":[true,null],"B":"x"},"method":"vesk.ping"})",
       R"({"id":{"B":"x","a":[true,null],"b":1},"ok":true,"result":{"pong":true},)"
       R"("type":"res","v":1})"
       "\n"},
      {R"({"id":7,"method":"vesk.ping"})",
       R"({"id":7,"ok":true,"result":{"pong":true},"type":"res","v":1})"
       "\n"},
      {R"({"id":1.50,"method":"vesk.ping"})",
       R"({"id":1.5,"ok":true,"result":{"pong":true},"type":"res","v":1})"
       "\n"},
      {R"({"id":1e24,"method":"vesk.ping"})",
       R"({"id":1e+24,"ok":true,"result":{"pong":true},"type":"res","v":1})"
       "\n"},
      {R"({"id":12345678901234567890,"method":"vesk.ping"})",
       R"({"id":12345678901234567000,"ok":true,"result":{"pong":true},"type":"res","v":1})"
       "\n"},
      {R"({"id":-0.000001,"method":"vesk.ping"})",
       R"({"id":-0.000001,"ok":true,"result":{"pong":true},"type":"res","v":1})"
       "\n"},
  };
  const daemonIPCHandlers handlers = testHandlers();
  // Each case gets a new endpoint and compares everything its sink received, so a case that wrote
  // two lines, or none, fails as well as one that wrote the wrong line.
  for (const Case& c : cases) {
    Endpoint ep;
    ep.server->handleLine(handlers, c.line);
    EXPECT_EQ(ep.sink->All(), c.want) << c.line;
  }
}

// An answer longer than the response limit is never sent, nor dropped in
// silence: the client gets an error naming its size, and for a method that
// pages, the parameters that ask for less. One at the limit goes as it is.
TEST(HandleLineTest, AnAnswerOverTheResponseLimitIsAnsweredWithItsSize) {
  daemonIPCHandlers h = testHandlers();
  // The 1000-byte filler gives an answer line a little over 1000 bytes, larger than the 100-byte
  // limit of the last case.
  const std::string filler(1000, 'x');
  h.GetSignals = [&](const nlohmann::json&) { return MethodResult(Value::MakeMap({{"f", filler}})); };
  h.GetStatus = [&] { return MethodResult(Value::MakeMap({{"f", filler}})); };
  // The exact line a result of {"f":filler} gives; its size is the limit of the first case (passes
  // unchanged) and one less is the limit of the second (refused).
  const std::string answer =
      R"({"id":1,"ok":true,"result":{"f":")" + filler + R"("},"type":"res","v":1})" + "\n";
  // getSignals pages, so its refusal is INVALID_PARAMS with the limit/offset advice; getStatus
  // does not, so it gets IO_ERROR without it. The error line itself is longer than the 100-byte
  // limit and is still sent.
  struct Case {
    const char* method;
    size_t limit;
    std::string want;
  } cases[] = {
      {"vesk.getSignals", answer.size(), answer},
      {"vesk.getSignals", answer.size() - 1,
       errorLine(R"({"code":"INVALID_PARAMS","message":"response too large: )" +
                     std::to_string(answer.size()) + " bytes, more than the " +
                     std::to_string(answer.size() - 1) +
                     R"( one response may hold; ask for less with the limit and offset )"
                     R"(parameters","details":{"bytes":)" +
                     std::to_string(answer.size()) + R"(,"maxBytes":)" +
                     std::to_string(answer.size() - 1) + "}}",
                 "1")},
      {"vesk.getStatus", 100,
       errorLine(R"({"code":"IO_ERROR","message":"response too large: )" +
                     std::to_string(answer.size()) +
                     R"( bytes, more than the 100 one response may hold","details":{"bytes":)" +
                     std::to_string(answer.size()) + R"(,"maxBytes":100}})",
                 "1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.limit));
    Endpoint ep;
    ep.server->setMaxResponse(c.limit);
    ep.server->handleLine(h, std::string(R"({"id":1,"method":")") + c.method + R"("})");
    EXPECT_EQ(ep.sink->All(), c.want);
  }
}

// A result that is a tool's answer counts its response line in its lease:
// sized before it is built (refused unbuilt past the response limit), given
// room before it is built (BUSY naming the answers' limit when there is
// none), and handed to the sink with the lease, which then counts the line
// alone, until the sink lets go of it.
TEST(HandleLineTest, AToolAnswerCountsItsResponseLineInItsLease) {
  // With a 4 MiB budget and a 1 MiB text, the answer line is just over 1 MiB, so whether it fits
  // depends on the value's share reserved next to it.
  constexpr size_t MiB = size_t{1} << 20;
  // HoldingSink: keeps the holds it is given, and what the lease held then.
  struct HoldingSink : MemorySink {
    // Records how much the lease counts at the moment of hand-off, to show the value's share has
    // by then been returned and only the line remains.
    void WriteHeld(std::string line, std::shared_ptr<void> hold) override {
      heldThen = std::static_pointer_cast<base::answer::Lease>(hold)->Held();
      holds.push_back(std::move(hold));
      Write(std::move(line));
    }
    size_t heldThen = 0;
    std::vector<std::shared_ptr<void>> holds;
  };
  // One budget is shared by every case, so the check after each case proves that case returned
  // everything it reserved.
  base::answer::Budget budget(4 * MiB);
  const std::string text(MiB, 'x');
  const std::string answer = R"({"id":1,"ok":true,"result":")" + text +
                             R"(","type":"res","v":1})"
                             "\n";
  // How much the handler reserves for its decoded value before returning; each case sets it.
  size_t valueShare = 0;
  daemonIPCHandlers h = testHandlers();
  // Each call makes a new lease on the shared budget, reserves the value's share and attaches the
  // lease to the result, so handleLine takes the counted path (answerCounted).
  h.GetStatus = [&] {
    auto lease = std::make_shared<base::answer::Lease>(budget);
    EXPECT_TRUE(lease->Reserve(valueShare).ok());
    MethodResult r{Value(nlohmann::json(text))};
    r.AnswerLease = std::move(lease);
    return r;
  };
  struct Case {
    const char* name;
    size_t valueShare;
    size_t maxResponse;
    std::string want;
  } cases[] = {
      {"answered", 2 * MiB, kMaxResponseBytes, answer},
      {"no room for the line", 3 * MiB + 1, kMaxResponseBytes,
       errorLine(R"({"code":"BUSY","message":"tool answers in flight exceed the 4 MiB limit; )"
                 R"(try again later"})",
                 "1")},
      {"past the response limit", 2 * MiB, MiB,
       errorLine(R"({"code":"IO_ERROR","message":"response too large: )" +
                     std::to_string(answer.size()) + " bytes, more than the " +
                     std::to_string(MiB) + R"( one response may hold","details":{"bytes":)" +
                     std::to_string(answer.size()) + R"(,"maxBytes":)" + std::to_string(MiB) + "}}",
                 "1")},
  };
  // A new sink and server per case; only the budget carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<HoldingSink>();
    auto server = std::make_shared<daemonIPCServer>(sink, std::make_shared<daemonTopicFilter>(),
                                                    fixedClock());
    server->setMaxResponse(c.maxResponse);
    valueShare = c.valueShare;
    server->handleLine(h, R"({"id":1,"method":"vesk.getStatus"})");
    EXPECT_EQ(sink->All(), c.want);
    // Only a written answer reaches WriteHeld; while the sink keeps the hold, the budget counts
    // exactly the line's bytes.
    if (c.want == answer) {
      ASSERT_EQ(sink->holds.size(), 1u);
      EXPECT_EQ(sink->heldThen, answer.size()) << "the value's share was not given back";
      EXPECT_EQ(budget.Used(), answer.size());
    } else {
      EXPECT_TRUE(sink->holds.empty());
    }
    // Dropping the sink's holds releases the last owner of the lease, which must return the line's
    // bytes to the budget.
    sink->holds.clear();
    EXPECT_EQ(budget.Used(), 0u);
  }
}

TEST(HandleLineTest, DeeplyNestedIdIsEchoedOnAReaderThread) {
  // 511 levels of arrays inside the request object give 512 levels in all, exactly
  // kMaxRequestDepth, the deepest line still read.
  constexpr int kDepth = kMaxRequestDepth - 1;  // inside the request object
  std::string id = std::string(kDepth, '[') + std::string(kDepth, ']');
  Endpoint ep;
  const daemonIPCHandlers handlers = testHandlers();
  // Run on a thread of its own, as Serve's reader would be, so decoding and echoing the deep id
  // must fit in that thread's stack rather than the test's main thread.
  std::thread reader(
      [&] { ep.server->handleLine(handlers, R"({"method":"vesk.ping","id":)" + id + "}"); });
  reader.join();
  EXPECT_EQ(ep.sink->All(),
            R"({"id":)" + id + R"(,"ok":true,"result":{"pong":true},"type":"res","v":1})" + "\n");
}

TEST(EventTest, EnvelopeAndSubscriptions) {
  Endpoint ep;
  ep.server->SendEvent("vesk.fs.changed", Value::MakeMap({{"n", 1}}));
  EXPECT_TRUE(ep.sink->Lines().empty()) << "a new endpoint is subscribed to nothing";

  // Topics are trimmed, blanks and duplicates dropped, and the resulting set comes back sorted.
  EXPECT_EQ(ep.server->setSubscriptions({" vesk.fs.changed ", "a", "a", ""}),
            (std::vector<std::string>{"a", "vesk.fs.changed"}));
  ep.server->SendEvent("vesk.fs.changed", Value::MakeMap({{"p", "<x>"}}));
  ep.server->SendEvent("a", std::nullopt);
  ep.server->SendEvent("vesk.zezi.event", Value::MakeMap({}));
  // The event's topic is not trimmed, so " a" matches no subscription; with the unsubscribed topic
  // before it, only two of the four events are written.
  ep.server->SendEvent(" a", std::nullopt);  // matched untrimmed
  std::vector<std::string> lines = ep.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The id is a fresh ULID: compare around it.
  const std::string idKey = R"("id":")";
  for (std::string& l : lines) {
    size_t at = l.find(idKey);
    ASSERT_NE(at, std::string::npos) << l;
    EXPECT_EQ(l.substr(at + idKey.size() + 26, 1), "\"") << l;
    l.erase(at + idKey.size(), 26);
  }
  // "data" sorts before "id", and its text is escaped as response text is.
  EXPECT_EQ(lines[0], R"({"data":{"p":"\u003cx\u003e"},"id":"","topic":"vesk.fs.changed",)"
                      R"("ts":"2026-01-02T03:04:05.5Z","type":"evt","v":1})"
                      "\n");
  // An event without a payload has no "data" key at all, not a null one.
  EXPECT_EQ(lines[1], R"({"id":"","topic":"a","ts":"2026-01-02T03:04:05.5Z","type":"evt","v":1})"
                      "\n");

  // Removal trims too, so " a" removes "a"; an unknown topic is ignored.
  EXPECT_EQ(ep.server->removeSubscriptions({"nope", " a"}),
            (std::vector<std::string>{"vesk.fs.changed"}));
  EXPECT_EQ(ep.server->addSubscriptions({"b"}), (std::vector<std::string>{"b", "vesk.fs.changed"}));
  // A set made only of blanks empties the subscriptions.
  EXPECT_EQ(ep.server->setSubscriptions({"  "}), std::vector<std::string>{});
  EXPECT_FALSE(ep.server->isTopicSubscribed("b"));
}

// Two events emitted by another thread while a request is handled reach that
// endpoint after the response, in order; another endpoint gets them at once.
TEST(EventTest, HeldBackUntilTheResponseIsWritten) {
  // Run with a successful and with an error response: the hold-back must end after either kind.
  for (bool failing : {false, true}) {
    Endpoint busy;
    Endpoint idle;
    busy.server->setSubscriptions({"t"});
    idle.server->setSubscriptions({"t"});
    // "handling" lets the worker emit only once the request is in flight; "emitted" keeps the
    // handler from returning until both events have been sent.
    std::latch handling(1);
    std::latch emitted(1);
    daemonIPCHandlers h;
    h.Ping = [&]() -> MethodResult {
      handling.count_down();
      emitted.wait();
      if (failing) return daemonIPCError{"IO_ERROR", "boom"};
      return Value::MakeMap({{"pong", true}});
    };
    std::thread reader([&] { busy.server->handleLine(h, R"({"id":1,"method":"vesk.ping"})"); });
    handling.wait();
    std::thread worker([&] {
      for (int i = 1; i <= 2; ++i) {
        Value payload = Value::MakeMap({{"i", i}});
        busy.server->SendEvent("t", payload);
        idle.server->SendEvent("t", payload);
      }
    });
    // The busy endpoint holds both events while its request is unanswered; the idle one, with no
    // request in flight, wrote them at once.
    worker.join();
    EXPECT_EQ(busy.sink->Lines().size(), 0u);
    ASSERT_EQ(idle.sink->Lines().size(), 2u);
    emitted.count_down();
    reader.join();
    std::vector<std::string> lines = busy.sink->Lines();
    ASSERT_EQ(lines.size(), 3u);
    // An error response starts with its "error" key, so its id follows a comma; a success response
    // starts with the id.
    EXPECT_EQ(lines[0].find(R"("id":1,"ok":)") != std::string::npos ||
                  lines[0].find(R"(,"id":1,"ok":false)") != std::string::npos,
              true)
        << lines[0];
    EXPECT_NE(lines[1].find(R"({"data":{"i":1})"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(R"({"data":{"i":2})"), std::string::npos) << lines[2];
    // Once the request is over, events go out at once again.
    busy.server->SendEvent("t", std::nullopt);
    EXPECT_EQ(busy.sink->Lines().size(), 4u);
  }
}

TEST(ServeTest, Framing) {
  const std::string ping = R"({"id":1,"method":"vesk.ping"})";
  const std::string pong = R"({"id":1,"ok":true,"result":{"pong":true},"type":"res","v":1})"
                           "\n";
  const daemonIPCHandlers handlers = testHandlers();
  auto serve = [&](const std::string& input) {
    Endpoint ep;
    base::LineReader reader = base::LineReader::FromString(input);
    std::stop_source stop;
    ep.server->Serve(reader, stop.get_token(), handlers);
    return ep.sink->All();
  };
  // 65,535 bytes before the line feed are read; 65,536 end the reader.
  std::string longest = ping + std::string(65535 - ping.size(), ' ');
  EXPECT_EQ(serve(longest + "\n" + ping + "\n"), pong + pong);
  std::string tooLong = ping + std::string(65536 - ping.size(), ' ');
  // A line one byte longer ends the reader: neither it nor the ping after it is answered, only the
  // first ping.
  EXPECT_EQ(serve(ping + "\n" + tooLong + "\n" + ping + "\n"), pong);
  // CRLF, white space around the request, blank lines, a last line without LF.
  EXPECT_EQ(serve(" \t" + ping + "\r\n\n   \n\r\n\t\n" + ping), pong + pong);
  // Non-ASCII white space counts as blank too: the line is skipped, not answered as invalid JSON.
  EXPECT_EQ(serve("\u00a0\u3000\n"), "");
}

// The daemon's stop reaches the request being handled: a handler that reads
// long (a log) checks the token and ends.
TEST(ServeTest, TheDaemonsStopStopsTheRequestInFlight) {
  Endpoint ep;
  std::stop_source daemon;
  std::vector<bool> seen;
  daemonIPCHandlers h = testHandlers();
  h.Ping = [&] {
    // HandlerStop is not requested when the handler starts; the daemon's stop, requested
    // mid-request, must reach it at once while Serve runs.
    seen.push_back(ep.server->HandlerStop().stop_requested());
    daemon.request_stop();  // the daemon stops while this request is handled
    seen.push_back(ep.server->HandlerStop().stop_requested());
    return Value::MakeMap({{"pong", true}});
  };
  base::LineReader reader = base::LineReader::FromString("{\"method\":\"vesk.ping\"}\n");
  ep.server->Serve(reader, daemon.get_token(), h);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(ServeTest, NoLineIsHandledOnceStopped) {
  Endpoint ep;
  base::LineReader reader = base::LineReader::FromString("{\"method\":\"vesk.ping\"}\n");
  std::stop_source stop;
  // A stop requested before Serve starts means even a ready, valid line is never handled and
  // nothing is written.
  stop.request_stop();
  ep.server->Serve(reader, stop.get_token(), testHandlers());
  EXPECT_EQ(ep.sink->All(), "");
}

}  // namespace
}  // namespace vesk::ipc
