// Deeply nested request lines through the daemon's whole request path (the
// envelope, the handler table, the job queue and a graph write), handled on a
// thread whose stack is far smaller than a reader thread's: a line at the
// depth limit is answered as any other, one level deeper is not JSON the
// daemon reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "internal/daemon/testing/line_harness.h"
#include "internal/ipc/server.h"

namespace vesk::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An eighth of the smallest stack a reader thread gets (1 MiB, on a system
// run with `ulimit -s 1024`; 8 MiB is usual): handling a line at the limit
// must fit in it, sanitizers included, which no walk taking a stack frame
// per level does.
constexpr size_t kSmallStack = 128 << 10;

// onSmallStack: runs fn on a thread with a stack of `size` bytes and waits.
void onSmallStack(size_t size, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// nested: a value `levels` objects and arrays deep, alternating (an object
// outermost), ending in 1.
std::string nested(size_t levels) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      open += "{\"k\":";
      close.insert(0, "}");
    } else {
      open += "[";
      close.insert(0, "]");
    }
  }
  return open + "1" + close;
}

TEST(RequestDepthTest, ALineAtTheLimitIsAnsweredAndOnePastItIsNotRead) {
  constexpr size_t kLimit = ipc::kMaxRequestDepth;
  struct Case {
    const char* name;
    // The line with a value nested `levels` deep where the method walks it.
    std::function<std::string(size_t levels)> line;
    size_t envelope;  // levels of the line around that value
    const char* answer;
  };
  const Case cases[] = {
      {"an id echoed in the response",
       [](size_t n) { return R"({"method":"vesk.ping","id":)" + nested(n) + "}"; }, 1,
       R"("ok":true,"result":{)"},
      {"params copied into a waited job",
       [](size_t n) {
         return R"({"id":1,"method":"vesk.analyze","params":{"projectPath":"{{root}}","wait":true,"deep":)" +
                nested(n) + "}}";
       },
       2, R"("exitCode":0)"},
      {"a graph write's data encoded for the tool",
       [](size_t n) {
         return R"({"id":2,"method":"vesk.graph.write","params":{"projectPath":"{{root}}","entityType":"scene","data":)" +
                nested(n) + "}}";
       },
       2, R"("ok":true,"result":)"},
  };
  testing::LineHarness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string atLimit, pastLimit;
    onSmallStack(kSmallStack, [&] {
      h.Feed(c.line(kLimit - c.envelope));
      atLimit = h.LastResponse();
      h.Feed(c.line(kLimit - c.envelope + 1));
      pastLimit = h.LastResponse();
    });
    EXPECT_THAT(atLimit, HasSubstr(c.answer));
    EXPECT_EQ(pastLimit,
              R"({"error":{"code":"INVALID_REQUEST","message":"invalid JSON request"},"id":null,"ok":false,"type":"res","v":1})"
              "\n");
  }
}

}  // namespace
}  // namespace vesk::daemon
