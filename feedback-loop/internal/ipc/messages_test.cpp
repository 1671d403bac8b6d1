#include "internal/ipc/messages.h"

#include <gtest/gtest.h>

namespace vesk::ipc {
namespace {

TEST(MessagesTest, EventLogLines) {
  Value stats = Value::MakeRecord({{"total", 3}, {"succeeded", 2}, {"partial", 1}, {"failed", 0}});
  Value payload = Value::MakeMap({
      {"nested", Value::MakeMap({{"b", Value::MakeList({1, "x y", true})}, {"a", Value()}})},
      {"million", 1000000},
      {"millionFloat", 1e6},
      {"small", 0.00001},
      {"tenThousandth", 0.0001},
      {"big", 1e21},
      {"almostBig", 1e20},
      {"half", 2.5},
      {"stats", stats},
      {"targets", Value::StringList(std::nullopt)},
      {"ids", Value::StringList(std::vector<std::string>{"s1", "s2"})},
  });
  EXPECT_EQ(FormatEventLogLine("vesk.analysis.completed", payload),
            "[daemon] vesk.analysis.completed: map[almostBig:100000000000000000000 big:1e+21 "
            "half:2.5 ids:[s1 s2] million:1000000 millionFloat:1000000 nested:map[a:<nil> "
            "b:[1 x y true]] small:1e-05 stats:{3 2 1 0} targets:<nil> tenThousandth:0.0001]\n");
  EXPECT_EQ(FormatEventLogLine("daemon.stopped", std::nullopt), "[daemon] daemon.stopped: map[]\n");
  // A relayed log line keeps its decoded numbers and nesting.
  Value relayed(nlohmann::json::parse(R"({"z":{"n":1000000,"f":0.5,"e":1e-7,"l":[]},"a":null})"));
  EXPECT_EQ(FormatEventLogLine("vesk.zezi.event", relayed),
            "[daemon] vesk.zezi.event: map[a:<nil> z:map[e:1e-07 f:0.5 l:[] n:1000000]]\n");
  // A relayed record whose text would act on the terminal shows it escaped.
  Value hostile(nlohmann::json::parse(R"({"title":"\u001b]0;owned\u0007\u009b2J\u202e"})"));
  EXPECT_EQ(FormatEventLogLine("vesk.zezi.event", hostile),
            R"([daemon] vesk.zezi.event: map[title:\x1b]0;owned\x07\u009b2J\u202e])" "\n");
  // A line feed in it stays on the line, so no line reads as the daemon's own.
  Value forged(nlohmann::json::parse(R"({"note":"x\n[daemon] daemon.stopped: map[]\r"})"));
  EXPECT_EQ(FormatEventLogLine("vesk.zezi.event", forged),
            R"([daemon] vesk.zezi.event: map[note:x\x0a[daemon] daemon.stopped: map[]\x0d])" "\n");
  // The JSON form of the same payload: maps in byte order, the record in its own.
  EXPECT_EQ(Value::MakeMap({{"stats", stats}, {"a", Value::StringList(std::nullopt)}}).Encode(),
            R"({"a":null,"stats":{"total":3,"succeeded":2,"partial":1,"failed":0}})");
}

TEST(MessagesTest, DaemonErrorLines) {
  EXPECT_EQ(FormatDaemonError(false, "ipc accept error: too many open files"),
            "Error: ipc accept error: too many open files\n");
  EXPECT_EQ(FormatDaemonError(false, "tool said \x1b[2J"), "Error: tool said \\x1b[2J\n");
  EXPECT_EQ(FormatDaemonError(false, "failed: s1\nError: forged"),
            "Error: failed: s1\\x0aError: forged\n");
  EXPECT_EQ(FormatDaemonError(true, "analysis invocation failed: <x>"),
            R"({"command":"daemon","errors":["analysis invocation failed: \u003cx\u003e"],)"
            R"("ok":false})"
            "\n");
}

}  // namespace
}  // namespace vesk::ipc
